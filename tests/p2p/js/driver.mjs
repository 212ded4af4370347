// The js-libp2p test peer. Run as `node driver.mjs <mode> [args...]`; it speaks JSON lines:
// one request a line on stdin, one reply a line on stdout. Every mode prints one line first
// (a node mode its peer id and listen addresses), and ends when stdin closes or on {"op":"stop"}.
// Each mode is one function in `modes`; later modes are added beside the existing ones.
import { createInterface } from 'node:readline'

// The QUIC package is written for Node 22; this is the one part of it that Node 20 lacks.
if (!Promise.withResolvers) {
  Promise.withResolvers = () => { let resolve, reject; const promise = new Promise((a, b) => { resolve = a; reject = b }); return { promise, resolve, reject } }
}

const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))
const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n')

// Runs `handle` for each request line; a thrown error becomes {"error": text}.
async function serve (handle, onStop = async () => {}) {
  const rl = createInterface({ input: process.stdin, crlfDelay: Infinity })
  for await (const line of rl) {
    if (!line.trim()) continue
    let req
    try { req = JSON.parse(line) } catch (e) { send({ error: 'bad request line: ' + e.message }); continue }
    if (req.op === 'stop') break
    try { send(await handle(req)) } catch (e) { send({ error: String(e && e.message ? e.message : e) }) }
  }
  await onStop()
}

// Tries `fn`; an error becomes {"error": text} in the result list, so a batch keeps going.
const attempt = (fn) => { try { return fn() } catch (e) { return { error: String(e.message || e) } } }

async function codecMode () {
  const { multiaddr } = await import('@multiformats/multiaddr')
  const { peerIdFromString, peerIdFromPublicKey, peerIdFromPrivateKey } = await import('@libp2p/peer-id')
  const keys = await import('@libp2p/crypto/keys')
  const describeId = (id) => ({ id: id.toString(), cid: id.toCID().toString(), bytes: hex(id.toMultihash().bytes) })
  const ops = {
    // Multiaddr texts → their bytes and the text js writes back.
    maddrText: (r) => r.items.map((t) => attempt(() => { const m = multiaddr(t); return { bytes: hex(m.bytes), text: m.toString() } })),
    // Multiaddr bytes (hex) → the text and the bytes js writes back.
    maddrBytes: (r) => r.items.map((b) => attempt(() => { const m = multiaddr(unhex(b)); return { text: m.toString(), bytes: hex(m.bytes) } })),
    peerId: (r) => r.items.map((t) => attempt(() => describeId(peerIdFromString(t)))),
    // Public-key protobufs (hex) → the peer id js derives.
    publicKey: (r) => r.items.map((b) => attempt(() => describeId(peerIdFromPublicKey(keys.publicKeyFromProtobuf(unhex(b)))))),
    // Private-key protobufs (hex) → the peer id and a signature of `message` (hex).
    privateKey: async (r) => Promise.all(r.items.map(async (b) => {
      try {
        const k = keys.privateKeyFromProtobuf(unhex(b))
        return { ...describeId(peerIdFromPrivateKey(k)), sig: hex(await k.sign(unhex(r.message || ''))) }
      } catch (e) { return { error: String(e.message || e) } }
    })),
    // Fresh keys of one type (`param`: RSA bits): their public and private
    // protobufs, peer ids and a signature of `message` (hex).
    generate: async (r) => {
      const out = []
      for (let i = 0; i < r.count; i++) {
        const k = await keys.generateKeyPair(r.type, r.param ?? undefined)
        out.push({ pub: hex(keys.publicKeyToProtobuf(k.publicKey)), priv: hex(keys.privateKeyToProtobuf(k)), ...describeId(peerIdFromPublicKey(k.publicKey)), sig: hex(await k.sign(unhex(r.message || ''))) })
      }
      return out
    },
    // Checks an Ed25519 signature (hex) of `message` under a public-key protobuf.
    verify: async (r) => keys.publicKeyFromProtobuf(unhex(r.pub)).verify(unhex(r.message), unhex(r.sig)),
    // A pairing code: unpadded URL-safe base64 of the record's JSON.
    pairing: (r) => JSON.parse(Buffer.from(r.code, 'base64url').toString('utf8')),
    // The js side of the codec benchmark: the same work, timed after a warm-up.
    bench: (r) => {
      const maddrs = () => { for (const t of r.maddrs) multiaddr(multiaddr(t).bytes).toString() }
      // What ParsePairingCode does: decode, read the record, check the id, each address and
      // its id, drop repeats and sort.
      const codes = () => {
        for (let i = 0; i < r.codes; i++) {
          const rec = JSON.parse(Buffer.from(r.code, 'base64url').toString('utf8'))
          const id = peerIdFromString(rec.peer_id)
          const seen = new Set()
          for (const a of rec.addrs) {
            const m = multiaddr(a)
            const parts = m.getComponents()
            if (!peerIdFromString(parts[parts.length - 1].value).equals(id)) throw new Error('id')
            seen.add(a)
          }
          Array.from(seen).sort()
        }
      }
      const timeOf = (fn) => { fn(); const t0 = process.hrtime.bigint(); for (let i = 0; i < r.reps; i++) fn(); return Number(process.hrtime.bigint() - t0) / 1e9 / r.reps }
      return { maddrSec: timeOf(maddrs), codeSec: timeOf(codes) }
    }
  }
  send({ ready: 'codec' })
  await serve(async (req) => {
    const fn = ops[req.op]
    if (!fn) throw new Error('unknown op ' + req.op)
    return { result: await fn(req) }
  })
}

// A libp2p node over QUIC v1 with identify and ping, on 127.0.0.1, holding the private key
// given as a protobuf in hex (argv[3]); it prints its peer id and listen addresses.
async function keyNodeMode (privHex) {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const keys = await import('@libp2p/crypto/keys')
  const node = await createLibp2p({
    privateKey: keys.privateKeyFromProtobuf(unhex(privHex)),
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: { identify: identify(), ping: ping() }
  })
  await node.start()
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  await serve(async (req) => {
    if (req.op === 'addrs') return { addrs: node.getMultiaddrs().map(String) }
    throw new Error('unknown op ' + req.op)
  }, () => node.stop())
}

// A libp2p node over QUIC v1 with identify and ping on 127.0.0.1 and a fresh key; it prints
// its peer id and listen addresses, pings or dials a protocol on an address it is given and
// lists the peers it is connected to.
async function quicMode () {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: { identify: identify(), ping: ping() }
  })
  await node.start()
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  const ops = {
    ping: async (r) => ({ rtt: await node.services.ping.ping(multiaddr(r.addr)) }),
    dialProtocol: async (r) => {
      const s = await node.dialProtocol(multiaddr(r.addr), r.protocol)
      await s.close()
      return { protocol: r.protocol }
    },
    peers: async () => node.getConnections().map((c) => c.remotePeer.toString())
  }
  await serve(async (req) => {
    const fn = ops[req.op]
    if (!fn) throw new Error('unknown op ' + req.op)
    return { result: await fn(req) }
  }, () => node.stop())
}

// A libp2p node over QUIC v1 on 127.0.0.1 for transfer measurements (the reference figures
// of bench/p2p-quic). It reads every stream of "/th-bench/1.0.0" to its end and answers with
// the byte count; {"op":"send","addr":..,"bytes":n} sends n bytes to another such node on one
// stream and reports the seconds until the count came back; {"op":"cpu"} gives the CPU
// seconds the process has used.
async function quicBenchMode () {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const proto = '/th-bench/1.0.0'
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()]
  })
  await node.start()
  await node.handle(proto, async (stream) => {
    let n = 0
    for await (const buf of stream) n += buf.byteLength
    stream.send(new TextEncoder().encode(String(n)))
    await stream.close()
  })
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  const ops = {
    send: async (r) => {
      const s = await node.dialProtocol(multiaddr(r.addr), proto)
      const chunk = new Uint8Array(1 << 20).fill(113)
      const t0 = performance.now()
      for (let left = r.bytes; left > 0; left -= chunk.length) {
        if (!s.send(left >= chunk.length ? chunk : chunk.subarray(0, left))) await s.onDrain()
      }
      await s.close()
      let reply = ''
      for await (const buf of s) reply += new TextDecoder().decode(buf.subarray ? buf.subarray() : buf)
      return { bytes: Number(reply), seconds: (performance.now() - t0) / 1000 }
    },
    cpu: async () => { const u = process.cpuUsage(); return (u.user + u.system) / 1e6 }
  }
  await serve(async (req) => {
    const fn = ops[req.op]
    if (!fn) throw new Error('unknown op ' + req.op)
    return { result: await fn(req) }
  }, () => node.stop())
}

// An echo of everything a stream brings, then its end.
async function echoStream (stream) {
  for await (const buf of stream) {
    if (!stream.send(buf)) await stream.onDrain()
  }
  await stream.close()
}

// The whole of a stream's bytes as text, up to its end.
async function readAll (stream) {
  let text = ''
  for await (const buf of stream) text += Buffer.from(buf.subarray ? buf.subarray() : buf).toString('utf8')
  return text
}

// What a peer's identify taught this node: its agent, protocols and addresses.
async function peerInfo (node, id) {
  const { peerIdFromString } = await import('@libp2p/peer-id')
  const p = await node.peerStore.get(peerIdFromString(id))
  const agent = p.metadata.get('AgentVersion')
  return {
    agent: agent ? new TextDecoder().decode(agent) : '',
    protocols: p.protocols,
    addrs: p.addresses.map((a) => a.multiaddr.toString())
  }
}

// Sends `size` bytes on a fresh echo stream to `addr` and checks what comes back.
async function echoOver (node, addr, size) {
  const { multiaddr } = await import('@multiformats/multiaddr')
  const stream = await node.dialProtocol(multiaddr(addr), '/velda-test/echo/1.0.0', { runOnLimitedConnection: true })
  const data = new Uint8Array(size)
  for (let i = 0; i < size; i++) data[i] = (i * 31 + 7) & 0xff
  const reading = (async () => {
    const parts = []
    let n = 0
    for await (const buf of stream) { const b = buf.subarray(); parts.push(b); n += b.length }
    return Buffer.concat(parts, n)
  })()
  for (let off = 0; off < size; off += 65536) {
    if (!stream.send(data.subarray(off, Math.min(size, off + 65536)))) await stream.onDrain()
  }
  await stream.close()
  const back = await reading
  return { bytes: back.length, same: Buffer.compare(back, Buffer.from(data)) === 0 }
}

const connList = (node) => node.getConnections().map((c) => ({ peer: c.remotePeer.toString(), addr: c.remoteAddr.toString(), limited: c.limits != null }))

// A circuit relay v2 server on QUIC v1 at 127.0.0.1 (or the listen address `listen`). `limits`: "default", "none", "64k"
// (a data limit of 64 KiB per relayed connection), "refuse" (no reservations at all) or
// "short" (reservations of `ttlMs`, 20 s unless given, no limits). {"op":"hangUp","peer":id}
// closes every connection of that peer; {"op":"reserves","peer":id} answers how many RESERVE
// requests that peer has sent; "halt" and "resume" stop the relay and start it again on the
// same port with the same key. With `ws` (a websockets listen address such as
// "/ip4/10.77.0.1/tcp/0/ws") it listens there too, with Noise and yamux, for browsers.
async function relayMode (limits = 'default', listen = '/ip4/127.0.0.1/udp/0/quic-v1', ttlMs = '20000', ws = '') {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const transports = [quic()]
  const upgrade = {}
  if (ws) {
    const { webSockets } = await import('@libp2p/websockets')
    transports.push(webSockets())
    upgrade.connectionEncrypters = [(await import('@chainsafe/libp2p-noise')).noise()]
    upgrade.streamMuxers = [(await import('@chainsafe/libp2p-yamux')).yamux()]
  }
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')
  const reservations = { maxReservations: 64 }
  if (limits === 'none') reservations.applyDefaultLimit = false
  if (limits === '64k') reservations.defaultDataLimit = 65536n
  if (limits === 'refuse') reservations.maxReservations = 0
  if (limits === 'short') { reservations.reservationTtl = Number(ttlMs); reservations.applyDefaultLimit = false }
  // One key for the driver's life, so that a restart keeps the relay's id.
  const keys = await import('@libp2p/crypto/keys')
  const privateKey = await keys.generateKeyPair('Ed25519')
  // Every RESERVE request that reaches the reservation store, counted per peer.
  const reserves = {}
  // The makers' connection reports: each body as it came, when and on which connection;
  // {"op":"reports"} lists them. {"op":"refuseReports","on":true} turns the protocol away at
  // negotiation, counting each attempt ({"op":"refusedReports"}).
  const connectionReport = '/velda-core/connection-report/1.0.0'
  const reports = []
  let refuseReports = false
  let refusedReports = 0
  class ReportOffer extends Array {
    includes (p) {
      if (p === connectionReport && refuseReports) { refusedReports++; return false }
      return super.includes(p)
    }
  }
  const start = async (listen) => {
    const n = await createLibp2p({
      privateKey,
      addresses: { listen },
      transports,
      ...upgrade,
      // Tests reconnect to the relay many times a second; the stack's default refuses a host's
      // sixth connection within a second.
      connectionManager: { inboundConnectionThreshold: 10000 },
      services: { identify: identify(), ping: ping(), relay: circuitRelayServer({ reservations, maxInboundHopStreams: 256, maxOutboundStopStreams: 256 }) }
    })
    await n.start()
    await n.handle(connectionReport, async (stream, connection) => {
      const conn = connection ?? stream.connection
      reports.push({ body: await readAll(stream), at: Date.now(), conn: conn ? conn.id + ' ' + conn.remoteAddr.toString() : '' })
      try { await stream.close() } catch (e) { }
    }, { runOnLimitedConnection: true })
    n.addEventListener('connection:open', (evt) => {
      const c = evt.detail
      const registrar = c.components.registrar
      const own = { getProtocols: () => ReportOffer.from(registrar.getProtocols()) }
      c.components = new Proxy(c.components, { get: (t, k) => k === 'registrar' ? new Proxy(registrar, { get: (r, name) => own[name] ?? (typeof r[name] === 'function' ? r[name].bind(r) : r[name]) }) : t[k] })
    })
    const store = n.services.relay.reservationStore
    const reserve = store.reserve.bind(store)
    store.reserve = (peer, addr, ...rest) => { reserves[peer.toString()] = (reserves[peer.toString()] ?? 0) + 1; return reserve(peer, addr, ...rest) }
    return n
  }
  listen = listen || '/ip4/127.0.0.1/udp/0/quic-v1'
  let node = await start(ws ? [listen, ws] : [listen])
  let stopped = false
  // A restart listens on the port the first start was given.
  const port = node.getMultiaddrs().map(String).find((a) => a.includes('/quic-v1')).match(/\/udp\/(\d+)\//)[1]
  const listenAddr = [listen.replace(/\/udp\/\d+\//, `/udp/${port}/`)]
  const wsAddr = node.getMultiaddrs().map(String).find((a) => a.includes('/ws'))
  if (wsAddr) listenAddr.push(wsAddr.replace(/\/p2p\/.*$/, ''))
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  await serve(async (req) => {
    if (req.op === 'addrs') return { addrs: node.getMultiaddrs().map(String) }
    if (req.op === 'reserves') return { result: reserves[req.peer] ?? 0 }
    if (req.op === 'reports') return { result: reports }
    if (req.op === 'refuseReports') { refuseReports = !!req.on; return { result: true } }
    if (req.op === 'refusedReports') return { result: refusedReports }
    if (req.op === 'conns') return { result: connList(node) }
    if (req.op === 'hangUp') {
      const { peerIdFromString } = await import('@libp2p/peer-id')
      await node.hangUp(peerIdFromString(req.peer))
      return { result: true }
    }
    // {"op":"halt"} stops the relay (its reservations gone); {"op":"resume"} starts it again
    // on the same port with the same key.
    if (req.op === 'halt') { if (!stopped) { await node.stop(); stopped = true } return { result: true } }
    if (req.op === 'resume') { if (stopped) { node = await start(listenAddr); stopped = false } return { result: node.getMultiaddrs().map(String) } }
    throw new Error('unknown op ' + req.op)
  }, () => stopped ? undefined : node.stop())
}

// A peer that reaches others through the relay `relayAddr` and listens there ("/p2p-circuit",
// a reservation of its own); `security` is "tls" or "noise", with yamux. It serves identify,
// ping and an echo protocol that runs on limited connections.
async function clientMode (relayAddr, security = 'tls') {
  const started = performance.now()
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
  const { yamux } = await import('@chainsafe/libp2p-yamux')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const enc = security === 'noise' ? (await import('@chainsafe/libp2p-noise')).noise() : (await import('@libp2p/tls')).tls()
  const node = await createLibp2p({
    addresses: { listen: relayAddr ? [relayAddr + '/p2p-circuit'] : [] },
    transports: [quic(), circuitRelayTransport()],
    connectionEncrypters: [enc],
    streamMuxers: [yamux()],
    services: { identify: identify({ runOnLimitedConnection: true }), ping: ping({ runOnLimitedConnection: true }) }
  })
  await node.handle('/velda-test/echo/1.0.0', echoStream, { runOnLimitedConnection: true })
  await node.start()
  if (relayAddr) {
    const until = Date.now() + 30000
    while (!node.getMultiaddrs().some((a) => a.toString().includes('/p2p-circuit')) && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 5))
  }
  // circuitMs: from this mode's start to its circuit address (relay given).
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String), circuitMs: performance.now() - started })
  const ops = {
    ping: async (r) => ({ rtt: await node.services.ping.ping(multiaddr(r.addr), { runOnLimitedConnection: true }) }),
    echo: async (r) => echoOver(node, r.addr, r.size),
    peerInfo: async (r) => peerInfo(node, r.peer),
    conns: async () => connList(node),
    // Times `size` bytes one way on an echo-less sink stream to `addr`.
    sink: async (r) => {
      const stream = await node.dialProtocol(multiaddr(r.addr), '/velda-test/sink/1.0.0', { runOnLimitedConnection: true })
      const chunk = new Uint8Array(65536)
      const t0 = process.hrtime.bigint()
      for (let off = 0; off < r.size; off += chunk.length) { if (!stream.send(chunk)) await stream.onDrain() }
      await stream.close()
      return { sec: Number(process.hrtime.bigint() - t0) / 1e9 }
    }
  }
  await node.handle('/velda-test/sink/1.0.0', async (stream) => { for await (const _ of stream) { } await stream.close() }, { runOnLimitedConnection: true })
  await serve(async (req) => {
    if (req.op === 'addrs') return { addrs: node.getMultiaddrs().map(String) }
    const fn = ops[req.op]
    if (!fn) throw new Error('unknown op ' + req.op)
    return { result: await fn(req) }
  }, () => node.stop())
}


// A phone: a node with a key of its own on QUIC v1 at 127.0.0.1 (and through the relay
// `relayAddr` when given, with a reservation of its own), TLS and yamux. It serves identify,
// ping and the echo protocol, the echo on relayed connections only when `limited` is "allow"
// (with "refuse" a relayed echo attempt is answered "na" and counted). It prints its pairing
// code, pairs by ours, and sends manual-protocol requests.
async function phoneMode (relayAddr = '', limited = 'allow', also = '') {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
  const { yamux } = await import('@chainsafe/libp2p-yamux')
  const { tls } = await import('@libp2p/tls')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const { peerIdFromString } = await import('@libp2p/peer-id')
  const echo = '/velda-test/echo/1.0.0'
  const manual = '/velda-core/manual/v1'
  const listen = ['/ip4/127.0.0.1/udp/0/quic-v1']
  if (also) listen.push(also)
  if (relayAddr) listen.push(relayAddr + '/p2p-circuit')
  const node = await createLibp2p({
    addresses: { listen },
    transports: [quic(), circuitRelayTransport()],
    connectionEncrypters: [tls()],
    streamMuxers: [yamux()],
    services: { identify: identify({ runOnLimitedConnection: true }), ping: ping({ runOnLimitedConnection: true }) }
  })
  await node.handle(echo, echoStream, { runOnLimitedConnection: limited === 'allow' })
  const counts = { refusedEcho: 0, opened: {}, relayedOpened: {} }
  // On a relayed connection with "refuse" the echo protocol is not offered at all, so the
  // dialler learns it at negotiation; each such attempt is counted.
  class Offer extends Array {
    includes (p) {
      if (p === echo) { counts.refusedEcho++; return false }
      return super.includes(p)
    }
  }
  node.addEventListener('connection:open', (evt) => {
    const c = evt.detail
    const peer = c.remotePeer.toString()
    counts.opened[peer] = (counts.opened[peer] || 0) + 1
    if (c.limits == null && !c.remoteAddr.toString().includes('/p2p-circuit')) return
    counts.relayedOpened[peer] = (counts.relayedOpened[peer] || 0) + 1
    if (limited !== 'refuse') return
    const registrar = c.components.registrar
    const own = { getProtocols: () => Offer.from(registrar.getProtocols()) }
    c.components = new Proxy(c.components, { get: (t, k) => k === 'registrar' ? new Proxy(registrar, { get: (r, n) => own[n] ?? (typeof r[n] === 'function' ? r[n].bind(r) : r[n]) }) : t[k] })
  })
  await node.start()
  if (relayAddr) {
    const until = Date.now() + 30000
    while (!node.getMultiaddrs().some((a) => a.toString().includes('/p2p-circuit')) && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50))
  }
  const id = node.peerId.toString()
  // The pairing code: unpadded URL-safe base64 of {"version","peer_id","addrs"}. `only`
  // keeps the addresses holding that text; `extra` adds made-up private addresses.
  const codeOf = (only = '', extra = 0) => {
    const addrs = node.getMultiaddrs().map(String).filter((a) => a.includes(only))
    for (let i = 0; i < extra; i++) addrs.push(`/ip4/10.9.${i >> 8}.${i & 255}/udp/4001/quic-v1/p2p/${id}`)
    return Buffer.from(JSON.stringify({ version: 1, peer_id: id, addrs })).toString('base64url')
  }
  const openManual = async (r) => {
    if (r.addr) return node.dialProtocol(multiaddr(r.addr), manual, { runOnLimitedConnection: true })
    return node.dialProtocol(peerIdFromString(r.peer), manual, { runOnLimitedConnection: true })
  }
  const ops = {
    code: async (r) => codeOf(r.only, r.extra),
    // Pairing by our code: dial its addresses until one answers.
    pair: async (r) => {
      const rec = JSON.parse(Buffer.from(r.code, 'base64url').toString('utf8'))
      let last
      for (const a of rec.addrs) {
        try { await node.dial(multiaddr(a), { runOnLimitedConnection: true }); return rec.peer_id } catch (e) { last = e }
      }
      throw last || new Error('no address')
    },
    // One manual request: `line` (repeated `repeat` times) is written, then the reply line,
    // "reset" when the stream was aborted, "" when it closed without a reply.
    manual: async (r) => {
      let s
      try { s = await openManual(r) } catch (e) { return 'reset' }
      const reading = (async () => {
        let text = ''
        try {
          for await (const buf of s) {
            text += Buffer.from(buf.subarray()).toString('utf8')
            if (text.includes('\n')) break
          }
        } catch (e) { return 'reset' }
        return s.status === 'aborted' || s.status === 'reset' ? 'reset' : text
      })()
      // Once our side has ended the stream, no drain may come: sending stops there rather
      // than wait on one for ever.
      let ended = false
      const replied = reading.then((v) => { ended = true; return v })
      try {
        const chunk = new TextEncoder().encode(r.line)
        for (let i = 0; i < (r.repeat || 1) && !ended; i++) { if (!s.send(chunk)) await Promise.race([s.onDrain(), replied]) }
      } catch (e) { }
      const got = await replied
      try { await s.close() } catch (e) { }
      return got
    },
    conns: async () => connList(node),
    // `n` round trips, each on a fresh stream of `protocol` to `addr`: `line` out, one line
    // back. The seconds they took.
    rounds: async (r) => {
      const data = new TextEncoder().encode(r.line)
      const t0 = process.hrtime.bigint()
      for (let i = 0; i < r.n; i++) {
        const s = await node.dialProtocol(multiaddr(r.addr), r.protocol, { runOnLimitedConnection: true })
        s.send(data)
        let text = ''
        for await (const buf of s) { text += Buffer.from(buf.subarray()).toString('utf8'); if (text.includes('\n')) break }
        if (!text.includes('\n')) throw new Error('no reply line')
        await s.close()
      }
      return { sec: Number(process.hrtime.bigint() - t0) / 1e9 }
    },
    hangUp: async (r) => { await node.hangUp(peerIdFromString(r.peer)); return true },
    counts: async () => counts
  }
  // The connectivity protocol: by default the phone's own record; the test may give the
  // bytes to answer ("body"), hold them back until {"op":"release"} ("hold", every held
  // request at once) or reset the
  // stream ("reset"). Each request is counted.
  const connectivity = '/velda-core/connectivity/1.0.0'
  const serving = { mode: 'own', body: '', served: 0, held: [] }
  const ownRecord = () => JSON.stringify({ version: 1, peer_id: id, addrs: node.getMultiaddrs().map(String).filter((a) => a.includes('/quic-v1')).sort() }) + '\n'
  await node.handle(connectivity, async (stream) => {
    serving.served++
    if (serving.mode === 'reset') { stream.abort(new Error('reset by the test')); return }
    if (serving.mode === 'hold') await new Promise((resolve) => { serving.held.push(resolve) })
    const data = new TextEncoder().encode(serving.mode === 'own' ? ownRecord() : serving.body)
    try {
      for (let off = 0; off < data.length; off += 65536) { if (!stream.send(data.subarray(off, off + 65536))) await stream.onDrain() }
      await stream.close()
    } catch (e) { }
  }, { runOnLimitedConnection: true })
  ops.connectivity = async (r) => { serving.mode = r.mode; serving.body = r.body ?? ''; return true }
  ops.release = async () => { const held = serving.held.splice(0); for (const go of held) go(); return held.length }
  ops.served = async () => serving.served
  // Starts listening on one more address (a phone that moved): the addresses now.
  ops.listen = async (r) => { await node.components.transportManager.listen([multiaddr(r.addr)]); return node.getMultiaddrs().map(String) }
  // `n` requests of the connectivity protocol to `addr`, each on a fresh stream, each reply
  // read to its end and decoded; the seconds they took.
  ops.fetchRecord = async (r) => {
    const t0 = process.hrtime.bigint()
    let rec
    for (let i = 0; i < r.n; i++) {
      const s = await node.dialProtocol(multiaddr(r.addr), connectivity, { runOnLimitedConnection: true })
      rec = JSON.parse(await readAll(s))
      try { await s.close() } catch (e) { }
    }
    return { sec: Number(process.hrtime.bigint() - t0) / 1e9, peer: rec && rec.peer_id }
  }
  // An invite presented as the companion app does: the node of the link's pairing code `oc`
  // dialled by its addresses, {"secret","code"} (our own code unless `code` is given) sent on
  // the invite protocol, the reply read to its end and decoded.
  ops.invite = async (r) => {
    const rec = JSON.parse(Buffer.from(r.oc, 'base64url').toString('utf8'))
    let s, last
    for (const a of rec.addrs) {
      try { s = await node.dialProtocol(multiaddr(a), '/tarnhold/invite/1.0.0', { runOnLimitedConnection: true }); break } catch (e) { last = e }
    }
    if (!s) throw last || new Error('no address')
    const reading = readAll(s)
    s.send(new TextEncoder().encode(JSON.stringify({ secret: r.secret, code: r.code ?? codeOf() })))
    await s.close()
    const text = await reading
    return { text, reply: JSON.parse(text) }
  }
  // The tunnel after an invite, as the forward-client mode has it but from this phone's own
  // node: a loopback port forwarding to `target` for `service`; its port.
  const forwards = []
  ops.forward = async (r) => {
    const f = await forwardPort(node, r.target, r.service)
    forwards.push(f.server)
    return f.server.address().port
  }
  send({ peerId: id, addrs: node.getMultiaddrs().map(String), code: codeOf() })
  await serve(async (req) => {
    const fn = ops[req.op]
    if (!fn) throw new Error('unknown op ' + req.op)
    return { result: await fn(req) }
  }, async () => { for (const f of forwards) f.close(); await node.stop() })
}

// A peer with hole punching (@libp2p/dcutr) behind a NAT: QUIC on `listen`, `announce` as its
// public address, a reservation on the relay `relayAddr`; TLS and yamux for relayed connections.
// With `direct` "tcp" the listen and announced addresses are TCP ones (the relay stays QUIC).
async function punchMode (relayAddr, listen, announce, direct = 'quic') {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const { dcutr } = await import('@libp2p/dcutr')
  const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
  const { yamux } = await import('@chainsafe/libp2p-yamux')
  const { tls } = await import('@libp2p/tls')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const node = await createLibp2p({
    addresses: { listen: [listen, relayAddr + '/p2p-circuit'], announce: [announce, relayAddr + '/p2p-circuit'] },
    transports: [quic(), ...(direct === 'tcp' ? [(await import('@libp2p/tcp')).tcp()] : []), circuitRelayTransport()],
    connectionEncrypters: [tls()],
    streamMuxers: [yamux()],
    services: { identify: identify({ runOnLimitedConnection: true }), ping: ping({ runOnLimitedConnection: true }), dcutr: dcutr() }
  })
  await node.start()
  const until = Date.now() + 30000
  while (!node.getMultiaddrs().some((a) => a.toString().includes('/p2p-circuit')) && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 50))
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  await serve(async (req) => {
    if (req.op === 'conns') return { result: connList(node) }
    if (req.op === 'dial') { await node.dial(multiaddr(req.addr), { runOnLimitedConnection: true }); return { result: true } }
    throw new Error('unknown op ' + req.op)
  }, () => node.stop())
}

// An AutoNAT v1 requester: a node on QUIC at `listen` that sends one DIAL request, framed and
// encoded with @libp2p/autonat's own message codec, to the service at `r.addr` naming the
// addresses `r.addrs` (its own listen addresses when none are given), and answers the reply's
// status, text and address.
async function autonatAskMode (listen) {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const { Message } = await import(new URL('../../../node_modules/@libp2p/autonat/dist/src/pb/index.js', import.meta.url))
  const lp = await import('it-length-prefixed')
  const node = await createLibp2p({ addresses: { listen: [listen] }, transports: [quic()], services: { identify: identify() } })
  await node.start()
  // The listen addresses themselves: js announces public ones only once they are confirmed.
  const listening = () => node.components.transportManager.getAddrs().map(String)
  send({ peerId: node.peerId.toString(), addrs: listening() })
  const ask = async (r) => {
    const addrs = (r.addrs && r.addrs.length ? r.addrs : listening()).map((a) => multiaddr(a).bytes)
    const s = await node.dialProtocol(multiaddr(r.addr), '/libp2p/autonat/1.0.0')
    const req = Message.encode({ type: Message.MessageType.DIAL, dial: { peer: { id: node.peerId.toMultihash().bytes, addrs } } })
    s.send(lp.encode.single(req).subarray())
    const parts = []
    for await (const buf of lp.decode(s)) { parts.push(buf.subarray()); break }
    try { await s.close() } catch (e) { }
    if (!parts.length) throw new Error('no reply')
    const resp = Message.decode(parts[0]).dialResponse ?? {}
    return { status: resp.status ?? '', text: resp.statusText ?? '', addr: resp.addr ? multiaddr(resp.addr).toString() : '' }
  }
  await serve(async (req) => {
    if (req.op === 'ask') return { result: await ask(req) }
    throw new Error('unknown op ' + req.op)
  }, () => node.stop())
}

// The makers' relay: the relay server of `relay` mode (default limits) on `listen`, plus the
// identification server ("/identification/1.0.0": the base64 of the text of the asking
// connection's remote address) and the address exchange ("/address-exchange/1.0.1": it keeps
// each publisher's last candidates and neighbours, pushes "<candidate>/p2p/<publisher>" keys to
// each listed neighbour that is connected and the neighbour's last candidates back to the
// publisher). {"op":"ident","mode":"observed"|"error"|"text","text":…} sets how identification
// answers ("text": that multiaddr text as "data"); {"op":"push","peer":id,"body":…,
// "protocol":…} sends a raw body; {"op":"log"} lists the publications and the identification
// queries so far, each with the asking peer and a time in ms.
async function makersMode (listen = '/ip4/127.0.0.1/udp/0/quic-v1') {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const { ping } = await import('@libp2p/ping')
  const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')
  const { peerIdFromString } = await import('@libp2p/peer-id')
  // Every round of the hole-punching benchmark leaves four reservations until they expire,
  // so this relay keeps many more than the others.
  const node = await createLibp2p({
    addresses: { listen: [listen] },
    transports: [quic()],
    services: { identify: identify(), ping: ping(), relay: circuitRelayServer({ reservations: { maxReservations: 1024 }, maxInboundHopStreams: 256, maxOutboundStopStreams: 256 }) }
  })
  const readAll = async (stream, limit) => {
    const parts = []
    let n = 0
    for await (const buf of stream) { const b = buf.subarray(); parts.push(b); n += b.length; if (n > limit) break }
    return Buffer.concat(parts, n).toString('utf8')
  }
  const writeAll = async (stream, text) => {
    if (!stream.send(new TextEncoder().encode(text))) await stream.onDrain()
    await stream.close()
  }
  const ident = { mode: 'observed', text: '' }
  const published = {}
  const log = { publications: [], queries: [] }
  await node.handle('/identification/1.0.0', async (stream, connection) => {
    const peer = connection.remotePeer.toString()
    try { await readAll(stream, 4096) } catch (e) { }
    log.queries.push({ peer, at: Date.now() })
    let reply
    if (ident.mode === 'error') reply = { type: 'GetPublicMultiAddress', error: ident.text || 'identification failed' }
    else {
      const text = ident.mode === 'text' ? ident.text : connection.remoteAddr.toString()
      reply = { type: 'GetPublicMultiAddress', data: Buffer.from(text).toString('base64') }
    }
    try { await writeAll(stream, JSON.stringify(reply) + '\n') } catch (e) { }
  })
  const pushTo = async (peer, body, protocol = '/address-exchange/1.0.1') => {
    const stream = await node.dialProtocol(peerIdFromString(peer), protocol)
    const reading = (async () => { try { for await (const _ of stream) { } return stream.status === 'reset' || stream.status === 'aborted' ? 'reset' : 'closed' } catch (e) { return 'reset' } })()
    try { await writeAll(stream, body) } catch (e) { return 'reset' }
    return reading
  }
  const keysOf = (addrs, id) => Object.fromEntries(addrs.map((a) => [`${a}/p2p/${id}`, true]))
  const connected = (peer) => node.getConnections().some((c) => c.remotePeer.toString() === peer && c.status === 'open')
  await node.handle('/address-exchange/1.0.1', async (stream, connection) => {
    const peer = connection.remotePeer.toString()
    let req
    try { req = JSON.parse(await readAll(stream, 65536)) } catch (e) { stream.abort(new Error('bad publication')); return }
    try { await stream.close() } catch (e) { }
    const addrs = Object.keys(req.addrs || {})
    const neighbours = Object.keys(req.neighborPeerId || {})
    published[peer] = addrs
    log.publications.push({ peer, addrs, neighbours, at: Date.now() })
    for (const n of neighbours) {
      if (!connected(n)) continue
      if (addrs.length) pushTo(n, JSON.stringify(keysOf(addrs, peer))).catch(() => {})
      if (published[n]?.length) pushTo(peer, JSON.stringify(keysOf(published[n], n))).catch(() => {})
    }
  })
  await node.start()
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
  await serve(async (req) => {
    if (req.op === 'ident') { ident.mode = req.mode; ident.text = req.text || ''; return { result: true } }
    if (req.op === 'push') return { result: await pushTo(req.peer, req.body, req.protocol) }
    if (req.op === 'log') return { result: log }
    if (req.op === 'conns') return { result: connList(node) }
    throw new Error('unknown op ' + req.op)
  }, () => node.stop())
}

// The forwarder's control frame: a 4-byte big-endian length, then compact JSON; sent as two
// writes, header then body.
const forwardTcp = '/velda-core/forward/tcp/1.0.0'
function sendFrame (stream, obj) {
  const body = Buffer.from(JSON.stringify(obj))
  const head = Buffer.alloc(4)
  head.writeUInt32BE(body.length)
  stream.send(head)
  return stream.send(body)
}
// Reads a stream by exact counts for the exchange, then hands out the rest as it comes.
function byteReader (stream) {
  const it = stream[Symbol.asyncIterator]()
  const bytes = (v) => Buffer.from(v.subarray ? v.subarray() : v)
  let buf = Buffer.alloc(0)
  return {
    exact: async (n) => {
      while (buf.length < n) {
        const { value, done } = await it.next()
        if (done) throw new Error(buf.length ? 'unexpected EOF' : 'EOF')
        buf = Buffer.concat([buf, bytes(value)])
      }
      const out = buf.subarray(0, n)
      buf = buf.subarray(n)
      return out
    },
    rest: async function * () {
      if (buf.length) { const b = buf; buf = Buffer.alloc(0); yield b }
      for (;;) {
        const { value, done } = await it.next()
        if (done) return
        yield bytes(value)
      }
    }
  }
}
async function readFrame (rd) {
  const n = (await rd.exact(4)).readUInt32BE(0)
  if (n === 0 || n > 4096) throw new Error('invalid control frame size ' + n)
  return JSON.parse((await rd.exact(n)).toString('utf8'))
}
// Copies a TCP socket and a stream both ways; each direction half-closes the other end when
// its source ends. Resolves when both directions are over.
function relay (sock, stream, rd) {
  const up = new Promise((resolve) => {
    sock.on('data', (d) => {
      try {
        if (!stream.send(d)) { sock.pause(); stream.onDrain().then(() => sock.resume(), () => sock.destroy()) }
      } catch (e) { sock.destroy() }
    })
    sock.on('end', () => { stream.close().catch(() => {}).finally(resolve) })
    sock.on('error', () => { stream.abort(new Error('local connection failed')); resolve() })
    sock.on('close', resolve)
  })
  const down = (async () => {
    try {
      for await (const chunk of rd.rest()) {
        if (!sock.write(chunk)) await new Promise((resolve) => sock.once('drain', resolve))
      }
      sock.end()
    } catch (e) { sock.destroy() }
  })()
  return Promise.all([up, down])
}
// `relayed`: it also dials through relays ("/p2p-circuit" addresses), with TLS and yamux on
// those connections as our nodes use them.
const quicNode = async ({ relayed = false } = {}) => {
  const { createLibp2p } = await import('libp2p')
  const { quic } = await import('@chainsafe/libp2p-quic')
  const { identify } = await import('@libp2p/identify')
  const config = {
    addresses: { listen: ['/ip4/127.0.0.1/udp/0/quic-v1'] },
    transports: [quic()],
    services: { identify: identify({ runOnLimitedConnection: relayed }) }
  }
  if (relayed) {
    config.transports.push((await import('@libp2p/circuit-relay-v2')).circuitRelayTransport())
    config.connectionEncrypters = [(await import('@libp2p/tls')).tls()]
    config.streamMuxers = [(await import('@chainsafe/libp2p-yamux')).yamux()]
  }
  const node = await createLibp2p(config)
  await node.start()
  return node
}
const pairingCode = (node) => Buffer.from(JSON.stringify({ version: 1, peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })).toString('base64url')

// A loopback TCP port on `node` whose every connection becomes one stream of the TCP forward
// protocol to `target` (a multiaddr with /p2p/), asking for `service`. A refused exchange
// aborts the stream and drops the connection. Resolves to the server and its counts:
// connections relayed and refused.
async function forwardPort (node, target, service) {
  const net = await import('node:net')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const counts = { relayed: 0, refused: 0 }
  const server = net.createServer({ allowHalfOpen: true, noDelay: true }, async (sock) => {
    sock.pause()
    let stream
    try {
      stream = await node.dialProtocol(multiaddr(target), forwardTcp, { runOnLimitedConnection: true })
      const rd = byteReader(stream)
      sendFrame(stream, { version: 1, type: 'open', service_id: service })
      const answer = await readFrame(rd)
      if (answer.type !== 'ok') throw new Error('refused')
      counts.relayed++
      sock.resume()
      await relay(sock, stream, rd)
    } catch (e) {
      counts.refused++
      if (stream) stream.abort(new Error('forward refused'))
      sock.destroy()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  return { server, counts }
}

// The forwarding side as the companion app speaks it: a node of its own and one forward port
// (see forwardPort). {"op":"counts"}: connections relayed and refused.
async function forwardClientMode (target, service) {
  const node = await quicNode()
  const { server, counts } = await forwardPort(node, target, service)
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String), code: pairingCode(node), port: server.address().port })
  await serve(async (req) => {
    if (req.op === 'counts') return { result: counts }
    if (req.op === 'cpu') { const u = process.cpuUsage(); return { result: (u.user + u.system) / 1e6 } }
    throw new Error('unknown op ' + req.op)
  }, async () => { server.close(); await node.stop() })
}

// The serving side: answers every open request on the TCP forward protocol by connecting to
// the loopback `target` ("127.0.0.1:port"); "service unavailable" when that fails.
async function forwardServerMode (target) {
  const net = await import('node:net')
  const node = await quicNode()
  const [host, port] = [target.slice(0, target.lastIndexOf(':')), Number(target.slice(target.lastIndexOf(':') + 1))]
  await node.handle(forwardTcp, async (stream) => {
    const rd = byteReader(stream)
    let req
    try { req = await readFrame(rd) } catch (e) { req = {} }
    if (req.version !== 1 || req.type !== 'open') {
      sendFrame(stream, { version: 1, type: 'error', error: 'invalid request' })
      await stream.close().catch(() => {})
      return
    }
    const sock = net.connect({ host, port, allowHalfOpen: true, noDelay: true })
    sock.pause()
    try {
      await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject) })
    } catch (e) {
      sendFrame(stream, { version: 1, type: 'error', error: 'service unavailable' })
      await stream.close().catch(() => {})
      return
    }
    sendFrame(stream, { version: 1, type: 'ok' })
    sock.resume()
    await relay(sock, stream, rd)
  }, { runOnLimitedConnection: true })
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String), code: pairingCode(node) })
  await serve(async (req) => {
    if (req.op === 'cpu') { const u = process.cpuUsage(); return { result: (u.user + u.system) / 1e6 } }
    throw new Error('unknown op ' + req.op)
  }, () => node.stop())
}

// The UDP forwarding side of the companion app, framed mode only (js-libp2p's QUIC has no
// datagrams): a loopback UDP port whose every client address becomes a flow with one stream
// of the UDP forward protocol to `target` (through the relay it names when it has
// "/p2p-circuit"), asking for `service`; each datagram is a 2-byte
// big-endian length and the payload. Datagrams that come while the stream opens wait, at most
// 128 of them. {"op":"counts"}: flows opened and refused.
async function udpForwardClientMode (target, service) {
  const dgram = await import('node:dgram')
  const { multiaddr } = await import('@multiformats/multiaddr')
  const node = await quicNode({ relayed: target.includes('/p2p-circuit') })
  const counts = { flows: 0, refused: 0 }
  const sock = dgram.createSocket('udp4')
  const flows = new Map()
  const frame = (payload) => { const h = Buffer.alloc(2); h.writeUInt16BE(payload.length); return [h, payload] }
  const open = async (key, rinfo) => {
    const flow = { queue: [], stream: null }
    flows.set(key, flow)
    try {
      const stream = await node.dialProtocol(multiaddr(target), '/velda-core/forward/udp/1.0.0', { runOnLimitedConnection: true })
      const rd = byteReader(stream)
      sendFrame(stream, { version: 1, type: 'open', service_id: service, mode: 'framed' })
      const answer = await readFrame(rd)
      if (answer.type !== 'ok') throw new Error('refused')
      counts.flows++
      flow.stream = stream
      for (const p of flow.queue.splice(0)) for (const part of frame(p)) stream.send(part)
      for (;;) {
        const n = (await rd.exact(2)).readUInt16BE(0)
        if (n === 0) break
        sock.send(await rd.exact(n), rinfo.port, rinfo.address)
      }
    } catch (e) {
      if (!flow.stream) counts.refused++
    }
    flows.delete(key)
    if (flow.stream) await flow.stream.close().catch(() => {})
  }
  sock.on('message', (msg, rinfo) => {
    if (msg.length === 0 || msg.length > 65507) return
    const key = rinfo.address + ':' + rinfo.port
    let flow = flows.get(key)
    if (!flow) { open(key, rinfo); flow = flows.get(key) }
    if (flow.stream) { for (const part of frame(msg)) flow.stream.send(part) } else if (flow.queue.length < 128) flow.queue.push(msg)
  })
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve))
  send({ peerId: node.peerId.toString(), addrs: node.getMultiaddrs().map(String), code: pairingCode(node), port: sock.address().port })
  await serve(async (req) => {
    if (req.op === 'counts') return { result: counts }
    throw new Error('unknown op ' + req.op)
  }, async () => { sock.close(); await node.stop() })
}

const modes = { 'autonat-ask': autonatAskMode, codec: codecMode, 'key-node': keyNodeMode, quic: quicMode, 'quic-bench': quicBenchMode, relay: relayMode, client: clientMode, phone: phoneMode, punch: punchMode, makers: makersMode, 'forward-client': forwardClientMode, 'forward-server': forwardServerMode, 'udp-forward-client': udpForwardClientMode }
const [mode, ...args] = process.argv.slice(2)
if (!modes[mode]) {
  process.stderr.write(`usage: driver.mjs ${Object.keys(modes).join('|')} [args]\n`)
  process.exit(2)
}
modes[mode](...args).then(() => process.exit(0), (e) => { process.stderr.write(String(e && e.stack ? e.stack : e) + '\n'); process.exit(1) })
