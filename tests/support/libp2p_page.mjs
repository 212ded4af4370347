// The browser peer of the WebRTC tests: a js-libp2p node in the page (websockets to the relay,
// the circuit relay client, WebRTC with Chromium's own RTCPeerConnection, Noise, yamux,
// identify and ping). Bundled for the browser at build time; tests/support/libp2p_browser.js
// loads it and calls window.peer(command) for each command of the test, and the page reports
// through window.emit.
import { createLibp2p } from 'libp2p'
import { webSockets } from '@libp2p/websockets'
import { webRTC } from '@libp2p/webrtc'
import { circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

// What the browser's peer connections went through, for the text of a failed dial.
const trail = []
const note = (what) => trail.push(`${Math.round(performance.now())} ${what}`)
{
  const setLocal = RTCPeerConnection.prototype.setLocalDescription
  RTCPeerConnection.prototype.setLocalDescription = function (...a) {
    if (!this.__noted) {
      this.__noted = true
      this.addEventListener('iceconnectionstatechange', () => note('ice ' + this.iceConnectionState))
      this.addEventListener('connectionstatechange', () => note('pc ' + this.connectionState))
    }
    return setLocal.apply(this, a)
  }
  const createChannel = RTCPeerConnection.prototype.createDataChannel
  RTCPeerConnection.prototype.createDataChannel = function (...a) {
    const ch = createChannel.apply(this, a)
    if (a[0] === 'init') for (const e of ['open', 'closing', 'close']) ch.addEventListener(e, () => note('init ' + e))
    return ch
  }
}

const echo = '/velda-test/echo/1.0.0'
const download = '/velda-test/download/1.0.0'
let node = null
let conn = null

// The download protocol: the asker writes the byte count as text and closes its side; the
// other side answers with that many bytes and closes.
async function serveDownload (stream) {
  let text = ''
  for await (const buf of stream) text += new TextDecoder().decode(bytesOf(buf))
  let left = Number(text)
  const chunk = new Uint8Array(65536).fill(7)
  while (left > 0) {
    const n = Math.min(left, chunk.length)
    if (!stream.send(chunk.subarray(0, n))) await stream.onDrain()
    left -= n
  }
  await stream.close()
}

const bytesOf = (buf) => buf.subarray ? buf.subarray() : buf

// Writes `data` in chunks and reads back as many bytes; the stream is closed after.
async function roundTrip (stream, data) {
  const reading = (async () => {
    const got = new Uint8Array(data.length)
    let n = 0
    for await (const buf of stream) {
      const b = bytesOf(buf)
      got.set(b.subarray(0, Math.min(b.length, data.length - n)), n)
      n += b.length
      if (n >= data.length) break
    }
    return got.subarray(0, n)
  })()
  for (let off = 0; off < data.length; off += 16384) {
    if (!stream.send(data.subarray(off, Math.min(data.length, off + 16384)))) await stream.onDrain()
  }
  const got = await reading
  await stream.close()
  return got
}

const ops = {
  // A fresh node: `ice` the RTCIceServer list, `relay` true for iceTransportPolicy "relay".
  // Only a page that holds a (fake) microphone offers its host addresses as candidates;
  // without one the browser's checks reach us as peer-reflexive.
  // With `listen` (a relay's websockets address) the page also takes WebRTC connections that
  // come through that relay; the reply then has its dial address there.
  async start (c) {
    if (node) await node.stop()
    if (!window.__media) window.__media = await navigator.mediaDevices.getUserMedia({ audio: true })
    node = await createLibp2p({
      addresses: { listen: c.listen ? [c.listen + '/p2p-circuit', '/webrtc'] : [] },
      transports: [
        webSockets(),
        webRTC({ rtcConfiguration: { iceServers: c.ice || [], iceTransportPolicy: c.relay ? 'relay' : 'all' } }),
        circuitRelayTransport()
      ],
      connectionEncrypters: [noise()],
      streamMuxers: [yamux()],
      // The relay is on a private address of the test's namespace, which a browser's default
      // gater refuses to dial.
      connectionGater: { denyDialMultiaddr: () => false },
      // A dial that the test holds up ends by our side's doing, not the page's own timer (nor
      // its 6 s for one address, which a loaded machine can use up).
      connectionManager: { dialTimeout: 120000, addressDialTimeout: 60000 },
      services: { identify: identify(), ping: ping() }
    })
    await node.handle(echo, async (stream) => {
      for await (const buf of stream) {
        if (!stream.send(bytesOf(buf))) await stream.onDrain()
      }
      await stream.close()
    })
    await node.handle(download, serveDownload)
    let addr = ''
    for (const until = Date.now() + 30000; c.listen && !addr && Date.now() < until;) {
      addr = node.getMultiaddrs().map(String).find((a) => a.includes('/p2p-circuit/webrtc')) || ''
      if (!addr) await new Promise((resolve) => setTimeout(resolve, 20))
    }
    return { peerId: node.peerId.toString(), addr }
  },
  // Dials `addr` (the relay's websockets address with "/p2p-circuit/webrtc/p2p/<peer>").
  async dial (c) {
    const t0 = performance.now()
    trail.length = 0
    note('dial')
    const steps = []
    try {
      conn = await node.dial(multiaddr(c.addr), { signal: AbortSignal.timeout(c.ms || 30000), onProgress: (e) => steps.push(`${Math.round(performance.now() - t0)} ms ${e.type}`) })
    } catch (e) {
      note('failed')
      throw new Error(`${e.message} (after ${steps.join(', ')}; ${trail.join(', ')})`)
    }
    return { remote: conn.remoteAddr.toString(), ms: performance.now() - t0, limited: conn.limits != null }
  },
  // `n` ping round trips over the WebRTC connection on one stream, in milliseconds (the first
  // includes the protocol's negotiation).
  async ping (c) {
    const s = await conn.newStream('/ipfs/ping/1.0.0')
    const it = s[Symbol.asyncIterator]()
    const out = []
    let pending = new Uint8Array(0)
    for (let i = 0; i < (c.n || 1); i++) {
      const data = crypto.getRandomValues(new Uint8Array(32))
      const t0 = performance.now()
      if (!s.send(data)) await s.onDrain()
      while (pending.length < 32) {
        const r = await it.next()
        if (r.done) throw new Error('ping: the stream ended')
        const b = bytesOf(r.value)
        const m = new Uint8Array(pending.length + b.length)
        m.set(pending)
        m.set(b, pending.length)
        pending = m
      }
      out.push(performance.now() - t0)
      if (pending.subarray(0, 32).some((b, j) => b !== data[j])) throw new Error('ping: wrong reply')
      pending = pending.subarray(32)
    }
    await s.close()
    return { rtts: out }
  },
  async identify () {
    const r = await node.services.identify.identify(conn)
    return { agent: r.agentVersion || '', protocols: r.protocols }
  },
  // `n` bytes through our echo protocol and back: true when they came back unchanged.
  async echo (c) {
    const s = await conn.newStream(c.protocol || echo)
    const data = crypto.getRandomValues(new Uint8Array(Math.min(c.n, 65536))).subarray(0, c.n)
    const got = await roundTrip(s, data)
    return { same: got.length === data.length && got.every((b, j) => b === data[j]) }
  },
  // `n` bytes asked for over the download protocol: the milliseconds until the last one came.
  async download (c) {
    const t0 = performance.now()
    const s = await conn.newStream(download)
    s.send(new TextEncoder().encode(String(c.n)))
    await s.close()
    let got = 0
    for await (const buf of s) got += bytesOf(buf).length
    if (got !== c.n) throw new Error(`download: ${got} of ${c.n} bytes`)
    return { ms: performance.now() - t0 }
  },
  // `n` streams one after the other, each a 32-byte round trip through the echo protocol.
  async rounds (c) {
    const t0 = performance.now()
    const data = new Uint8Array(32).fill(9)
    for (let i = 0; i < c.n; i++) {
      const got = await roundTrip(await conn.newStream(echo), data)
      if (got.length !== 32) throw new Error('rounds: a short reply')
    }
    return { ms: performance.now() - t0 }
  },
  async conns () {
    return { conns: node.getConnections().map((x) => ({ addr: x.remoteAddr.toString(), limited: x.limits != null, status: x.status })) }
  },
  async close () {
    if (conn) await conn.close()
    conn = null
    return {}
  }
}

window.peer = async (c) => {
  const f = ops[c.op]
  if (!f) throw new Error('unknown op ' + c.op)
  return f(c)
}
