'use strict';
// A scripted mDNS responder for the smart-home page test, run inside a device namespace of the
// test's own LAN: every query that arrives on 5353 is answered, to its sender, with the PTR, SRV,
// TXT and A records of the services given as JSON on the command line:
//   [{"type": "_hap._tcp", "name": "Lamp", "host": "lamp", "ip": "10.77.0.60", "port": 80, "txt": ["sf=1"]}]
// Its first line on standard output is {"ready": true}; then one {"query": from} line per query.
const dgram = require('node:dgram');

const services = JSON.parse(process.argv[2]);

// A name from its text, or from its labels (an instance label may hold a dot).
function name(text) {
  const labels = Array.isArray(text) ? text : text.replace(/\.$/, '').split('.');
  const parts = labels.map((l) => {
    const b = Buffer.from(l);
    return Buffer.concat([Buffer.from([b.length]), b]);
  });
  return Buffer.concat([...parts, Buffer.from([0])]);
}
function record(owner, type, data) {
  const head = Buffer.alloc(10);
  head.writeUInt16BE(type, 0);
  head.writeUInt16BE(1, 2);
  head.writeUInt32BE(120, 4);
  head.writeUInt16BE(data.length, 8);
  return Buffer.concat([name(owner), head, data]);
}
function answer() {
  const recs = [];
  for (const s of services) {
    const inst = [s.name, ...(s.type + '.local').split('.')];
    const host = s.host + '.local';
    const srv = Buffer.alloc(6);
    srv.writeUInt16BE(s.port || 80, 4);
    recs.push(record(s.type + '.local', 12, name(inst)));
    recs.push(record(inst, 33, Buffer.concat([srv, name(host)])));
    recs.push(record(inst, 16, Buffer.concat((s.txt || []).map((t) => {
      const b = Buffer.from(t);
      return Buffer.concat([Buffer.from([b.length]), b]);
    }))));
    recs.push(record(host, 1, Buffer.from(s.ip.split('.').map(Number))));
  }
  const head = Buffer.alloc(12);
  head.writeUInt16BE(0x8400, 2);
  head.writeUInt16BE(recs.length, 6);
  return Buffer.concat([head, ...recs]);
}

const sock = dgram.createSocket({ type: 'udp4', reuseAddr: true });
sock.on('message', (msg, from) => {
  if (msg.length < 12 || (msg[2] & 0x80)) return;  // answers are not questions
  process.stdout.write(JSON.stringify({ query: from.address }) + '\n');
  sock.send(answer(), from.port, from.address);
});
sock.bind(5353, () => {
  sock.addMembership('224.0.0.251');
  process.stdout.write(JSON.stringify({ ready: true }) + '\n');
});
