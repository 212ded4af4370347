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

const echo = '/velda-test/echo/1.0.0'
let node = null
let conn = null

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
  async start (c) {
    if (node) await node.stop()
    if (!window.__media) window.__media = await navigator.mediaDevices.getUserMedia({ audio: true })
    node = await createLibp2p({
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
      // A dial that the test holds up ends by our side's doing, not the page's own timer.
      connectionManager: { dialTimeout: 120000 },
      services: { identify: identify(), ping: ping() }
    })
    await node.handle(echo, async (stream) => {
      for await (const buf of stream) {
        if (!stream.send(bytesOf(buf))) await stream.onDrain()
      }
      await stream.close()
    })
    return { peerId: node.peerId.toString() }
  },
  // Dials `addr` (the relay's websockets address with "/p2p-circuit/webrtc/p2p/<peer>").
  async dial (c) {
    const t0 = performance.now()
    conn = await node.dial(multiaddr(c.addr), { signal: AbortSignal.timeout(c.ms || 30000) })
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
