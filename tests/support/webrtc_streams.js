// A browser end for the data-channel stream tests: the system's headless Chromium makes the
// offer and speaks the stream messages by hand on every channel (an unsigned varint length,
// then the protobuf fields flag = 1, message = 2, errorCode = 3). It talks to the test over one
// TCP connection of JSON lines (host and port in argv).
'use strict';
const net = require('node:net');
const { chromium } = require('playwright-core');

const [host, port] = process.argv.slice(2);
const sock = net.connect(Number(port), host);
const emit = (ev) => sock.write(JSON.stringify(ev) + '\n');

function page() {
  const FIN = 0, STOP_SENDING = 1, RESET = 2, FIN_ACK = 3;
  const varint = (n) => {
    const out = [];
    while (n >= 0x80) { out.push((n % 0x80) | 0x80); n = Math.floor(n / 0x80); }
    out.push(n);
    return out;
  };
  const encode = (m) => {
    const parts = [];
    if (m.flag !== undefined) parts.push(Uint8Array.from([0x08, ...varint(m.flag)]));
    if (m.message !== undefined) parts.push(Uint8Array.from([0x12, ...varint(m.message.length)]), m.message);
    if (m.errorCode !== undefined) parts.push(Uint8Array.from([0x18, ...varint(m.errorCode)]));
    const len = parts.reduce((a, p) => a + p.length, 0);
    const body = new Uint8Array(len);
    let at = 0;
    for (const p of parts) { body.set(p, at); at += p.length; }
    return body;
  };
  // The stream's bytes in order, whatever the channel messages' borders.
  const parser = (onMsg) => {
    let buf = new Uint8Array(0);
    return (chunk) => {
      const c = new Uint8Array(chunk);
      const nb = new Uint8Array(buf.length + c.length);
      nb.set(buf); nb.set(c, buf.length); buf = nb;
      for (;;) {
        let len = 0, mul = 1, i = 0;
        for (; i < buf.length && i < 5; i++) { len += (buf[i] & 0x7f) * mul; mul *= 0x80; if (!(buf[i] & 0x80)) break; }
        if (i >= buf.length || i === 5) return;
        const start = i + 1;
        if (buf.length < start + len) return;
        const body = buf.subarray(start, start + len);
        buf = buf.slice(start + len);
        const m = {};
        for (let j = 0; j < body.length;) {
          const key = body[j++];
          let v = 0, vm = 1;
          for (;;) { const b = body[j++]; v += (b & 0x7f) * vm; vm *= 0x80; if (!(b & 0x80)) break; }
          if (key === 0x08) m.flag = v;
          else if (key === 0x18) m.errorCode = v;
          else if (key === 0x12) { m.message = body.slice(j, j + v); j += v; }
        }
        onMsg(m);
      }
    };
  };
  const pattern = (seed, off, n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (seed * 31 + (off + i) * 7) & 255; return b; };
  let pc = null;
  let closes = 0;
  let ourMode = 'echo';
  const send = (dc, m) => { const b = encode(m); dc.send(Uint8Array.from(varint(b.length))); dc.send(b); };

  // Channels we open: send `size` bytes of the pattern and FIN, check what comes back.
  const sender = (dc, size, seed) => {
    let got = 0, bad = false, finSent = false;
    dc.onopen = () => {
      for (let off = 0; off < size; off += 16377) send(dc, { message: pattern(seed, off, Math.min(16377, size - off)) });
      send(dc, { flag: FIN });
      finSent = true;
    };
    dc.onmessage = (e) => feed(e.data);
    const feed = parser((m) => {
      if (m.message) {
        const want = pattern(seed, got, m.message.length);
        for (let i = 0; i < want.length; i++) if (want[i] !== m.message[i]) { bad = true; break; }
        got += m.message.length;
      }
      if (m.flag === FIN) {
        send(dc, { flag: FIN_ACK });
        window.emit({ ev: 'done', label: dc.label, got, ok: !bad && got === size && finSent });
      }
    });
    dc.onclose = () => { closes++; window.emit({ ev: 'close', label: dc.label, id: dc.id }); };
  };
  // Channels the server opens, handled by the mode of the moment: echo (the payloads back, then
  // FIN_ACK and FIN on the server's FIN), silent (nothing ever), abort (closed at once) or raw
  // (every channel message back as it came, no framing).
  const serve = (dc) => {
    const mode = ourMode;
    let finRcvd = false;
    dc.binaryType = 'arraybuffer';
    dc.onclose = () => { closes++; window.emit({ ev: 'close', label: dc.label, id: dc.id }); };
    if (mode === 'abort') { dc.close(); return; }
    if (mode === 'raw') {
      // Echoes held below 4 MiB in the browser's send queue, which refuses beyond 16 MiB.
      const q = [];
      const pump = () => { while (q.length && dc.bufferedAmount < (4 << 20)) dc.send(q.shift()); };
      dc.bufferedAmountLowThreshold = 1 << 20;
      dc.onbufferedamountlow = pump;
      dc.onmessage = (e) => { q.push(e.data); pump(); };
      return;
    }
    const feed = parser((m) => {
      if (mode === 'silent') return;
      if (m.message && !finRcvd) send(dc, { message: m.message });
      if (m.flag === FIN && !finRcvd) { finRcvd = true; send(dc, { flag: FIN_ACK }); send(dc, { flag: FIN }); }
    });
    dc.onmessage = (e) => feed(e.data);
    window.emit({ ev: 'dc', id: dc.id, mode });
  };

  window.cmd = async (c) => {
    if (c.op === 'offer') {
      // A page that holds a (fake) microphone shows its host addresses as candidates.
      if (c.media && !window.__media) window.__media = await navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => null);
      pc = new RTCPeerConnection({ iceServers: [] });
      pc.onicecandidate = (e) => window.emit({ ev: 'cand', c: e.candidate ? e.candidate.toJSON() : null });
      pc.onconnectionstatechange = () => window.emit({ ev: 'state', s: pc.connectionState });
      pc.ondatachannel = (e) => serve(e.channel);
      // A channel agreed out of band makes the data section and carries nothing.
      pc.createDataChannel('init', { negotiated: true, id: 1001 });
      await pc.setLocalDescription(await pc.createOffer());
      window.emit({ ev: 'offer', sdp: pc.localDescription.sdp });
    } else if (c.op === 'answer') {
      await pc.setRemoteDescription({ type: 'answer', sdp: c.sdp });
    } else if (c.op === 'cand') {
      await pc.addIceCandidate(c.c);
    } else if (c.op === 'mode') {
      ourMode = c.mode;
    } else if (c.op === 'open') {
      for (let i = 0; i < c.n; i++) {
        const dc = pc.createDataChannel('s' + i);
        dc.binaryType = 'arraybuffer';
        if (c.size !== undefined) sender(dc, c.size, i + 1);
        else dc.onclose = () => { closes++; window.emit({ ev: 'close', label: dc.label, id: dc.id }); };
      }
      window.emit({ ev: 'opened', n: c.n });
    } else if (c.op === 'init') {
      // An in-band channel labelled "init", as some browsers' stacks open to start the
      // association: a few messages, then closed.
      const dc = pc.createDataChannel('init');
      dc.onopen = () => { for (let i = 0; i < 3; i++) dc.send(new Uint8Array(2000)); dc.close(); };
      dc.onclose = () => window.emit({ ev: 'close', label: 'init', id: dc.id });
    } else if (c.op === 'closes') {
      window.emit({ ev: 'closes', n: closes });
    } else if (c.op === 'close') {
      pc.close();
      window.emit({ ev: 'closed' });
    }
  };
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.TH_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  const pg = await (await browser.newContext()).newPage();
  await pg.exposeFunction('emit', emit);
  await pg.route('http://localhost/', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>streams</title>' }));
  await pg.goto('http://localhost/');
  await pg.evaluate(page);
  let buf = '';
  sock.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      pg.evaluate((c) => window.cmd(c), JSON.parse(line)).catch((e) => emit({ ev: 'error', text: String(e) }));
    }
  });
  sock.on('close', async () => { await browser.close(); process.exit(0); });
  emit({ ev: 'ready' });
}
main().catch((e) => { emit({ ev: 'error', text: String(e) }); process.exit(1); });
