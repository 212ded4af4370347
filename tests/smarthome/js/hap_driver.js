'use strict';
// A HomeKit controller for the tests, built on hap-controller, spoken to in JSON lines: one
// request a line on standard input ({"op": ..., ...}), one reply a line on standard output
// ({"ok": true, "ms": time taken, ...} or {"error": text}, with "code": the protocol's error
// code or HTTP status when there is one). The first line it writes is {"ready": true}.
// Controllers are kept by name; each holds its long-term keys and the accessory's, as
// pair-setup left them or as a "use" request hands them over. With
// "persistent": true a controller keeps one verified connection for its requests; without,
// each request verifies a connection of its own, as hap-controller does by default.
//
//   discover      {timeoutMs, id?, sf?, c?}   the first "_hap._tcp" service that matches
//   pair-setup    {name, address, port, code, persistent?} pairs; replies the pairing data
//   setup-m1      {address, port}             a bare first pair-setup message: state, tlvError, retryDelay
//   use           {name, address, port, pairing, persistent?}
//   identity      {}                          a fresh controller id and key pair (for add-pairing)
//   pair-verify   {name}                      one verified connection, then closed
//   accessories   {name}
//   get           {name, ids: ["aid.iid"]}
//   put           {name, values: {"aid.iid": value}}
//   put-many      {name, id: "aid.iid", n}   n writes of a boolean, alternating, one after another
//   subscribe     {name, ids}
//   events        {name, count, timeoutMs}   the events received so far, waiting for `count`
//   add-pairing   {name, id, ltpk, admin}    ids and keys in hex
//   remove-pairing {name, id}
//   list-pairings {name}
//   close         {name}
const readline = require('readline');
const crypto = require('crypto');
const hap = require('hap-controller');
const HttpConnection = require('hap-controller/lib/transport/ip/http-connection').default;
const { encodeObject, decodeBuffer } = require('hap-controller/lib/model/tlv');

const clients = new Map(); // name -> {client, events: []}
const waiters = [];

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function client(name) {
  const c = clients.get(name);
  if (!c) throw new Error(`no controller named ${name}`);
  return c;
}

function makeClient(name, address, port, pairing, persistent) {
  const old = clients.get(name);
  if (old) old.client.close().catch(() => {});
  const c = new hap.HttpClient('test', address, port, pairing || undefined, { usePersistentConnections: !!persistent });
  const entry = { client: c, events: [] };
  c.on('event', (ev) => {
    entry.events.push(ev);
    for (const w of waiters.splice(0)) w();
  });
  clients.set(name, entry);
  return entry;
}

function asList(v) {
  if (v === undefined) return [];
  return Array.isArray(v) ? v : [v];
}

function discover(req) {
  const timeoutMs = req.timeoutMs || 20000;
  return new Promise((resolve, reject) => {
    const d = new hap.IPDiscovery();
    const matches = (s) =>
      (req.id === undefined || s.id === req.id) &&
      (req.sf === undefined || s.sf === req.sf) &&
      (req.c === undefined || s['c#'] === req.c);
    const done = (s) => {
      clearTimeout(timer);
      d.stop();
      resolve({ ok: true, service: s });
    };
    const timer = setTimeout(() => {
      d.stop();
      reject(new Error(`no matching _hap._tcp service within ${timeoutMs} ms; seen: ${JSON.stringify(d.list())}`));
    }, timeoutMs);
    for (const ev of ['serviceUp', 'serviceChanged'])
      d.on(ev, (s) => {
        if (matches(s)) done(s);
      });
    d.start();
  });
}

async function setupM1(req) {
  const conn = new HttpConnection(req.address, req.port);
  try {
    const m1 = encodeObject(new Map([[6, Buffer.from([1])], [0, Buffer.from([0])]]));
    const r = await conn.post('/pair-setup', m1, 'application/pairing+tlv8');
    const t = decodeBuffer(r.body);
    const delay = t.get(8);
    return {
      ok: true,
      state: t.has(6) ? t.get(6)[0] : null,
      tlvError: t.has(7) ? t.get(7)[0] : null,
      retryDelay: delay ? delay.readUIntLE(0, delay.length) : null,
    };
  } finally {
    conn.close();
  }
}

function identity() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const pub = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const seed = privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32);
  // The controller's secret key as libsodium keeps it: the seed, then the public key.
  return {
    ok: true,
    id: Buffer.from(crypto.randomUUID()).toString('hex'),
    ltpk: pub.toString('hex'),
    ltsk: Buffer.concat([seed, pub]).toString('hex'),
  };
}

async function handle(req) {
  switch (req.op) {
    case 'discover':
      return discover(req);
    case 'pair-setup': {
      const e = makeClient(req.name, req.address, req.port, null, req.persistent);
      await e.client.pairSetup(req.code);
      return { ok: true, pairing: e.client.getLongTermData() };
    }
    case 'setup-m1':
      return setupM1(req);
    case 'use':
      makeClient(req.name, req.address, req.port, req.pairing, req.persistent);
      return { ok: true };
    case 'identity':
      return identity();
    case 'pair-verify': {
      const c = client(req.name).client;
      const conn = new HttpConnection(c.address, c.port);
      try {
        await c._pairVerify(conn);
      } finally {
        conn.close();
      }
      return { ok: true };
    }
    case 'accessories':
      return { ok: true, result: await client(req.name).client.getAccessories() };
    case 'get':
      return { ok: true, result: await client(req.name).client.getCharacteristics(req.ids) };
    case 'put':
      return { ok: true, result: await client(req.name).client.setCharacteristics(req.values) };
    case 'put-many': {
      const c = client(req.name).client;
      for (let i = 0; i < req.n; i++) {
        const r = await c.setCharacteristics({ [req.id]: i % 2 === 0 });
        for (const ch of (r && r.characteristics) || [])
          if (ch.status) throw new Error(`write ${i} answered ${ch.status}`);
      }
      return { ok: true };
    }
    case 'subscribe':
      return { ok: true, result: await client(req.name).client.subscribeCharacteristics(req.ids) };
    case 'events': {
      const e = client(req.name);
      const until = Date.now() + (req.timeoutMs || 10000);
      while (e.events.length < (req.count || 1) && Date.now() < until) {
        await new Promise((r) => {
          waiters.push(r);
          setTimeout(r, Math.max(1, until - Date.now()));
        });
      }
      return { ok: true, events: e.events.splice(0) };
    }
    case 'add-pairing':
      // Ids travel as hex, as the pairing data holds them.
      await client(req.name).client.addPairing(Buffer.from(req.id, 'hex'), Buffer.from(req.ltpk, 'hex'), !!req.admin);
      return { ok: true };
    case 'remove-pairing':
      await client(req.name).client.removePairing(req.id);
      return { ok: true };
    case 'list-pairings': {
      const t = await client(req.name).client.listPairings();
      const ids = asList(t.get(1)), keys = asList(t.get(3)), perms = asList(t.get(11));
      return {
        ok: true,
        pairings: ids.map((id, i) => ({
          id: id.toString('hex'),
          ltpk: keys[i] ? keys[i].toString('hex') : '',
          admin: perms[i] ? perms[i][0] === 1 : false,
        })),
      };
    }
    case 'close': {
      const e = clients.get(req.name);
      if (e) await e.client.close();
      clients.delete(req.name);
      return { ok: true };
    }
    default:
      throw new Error(`unknown op ${req.op}`);
  }
}

// Requests run one after another, in the order they came.
let chain = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  chain = chain.then(async () => {
    let req;
    try {
      req = JSON.parse(line);
      const t0 = process.hrtime.bigint();
      const reply = await handle(req);
      reply.ms = Number(process.hrtime.bigint() - t0) / 1e6;
      out(reply);
    } catch (e) {
      const reply = { error: String((e && e.message) || e) };
      if (e && typeof e.statusCode === 'number') reply.code = e.statusCode;
      out(reply);
    }
  });
}).on('close', () => chain.then(() => process.exit(0)));
process.on('unhandledRejection', (e) => process.stderr.write(`unhandled: ${e && e.stack}\n`));
out({ ready: true });
