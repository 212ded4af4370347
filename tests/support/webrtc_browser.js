// A browser end for the WebRTC stack's tests: the system's headless Chromium makes offers
// with RTCPeerConnection, opens channels that echo every message and reports what it sees.
// It talks to the test in JSON lines: commands on standard input, events on standard output.
'use strict';
const { chromium } = require('playwright-core');

const emit = (ev) => process.stdout.write(JSON.stringify(ev) + '\n');

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.TH_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  const page = await (await browser.newContext()).newPage();
  await page.exposeFunction('emit', emit);
  // A page of localhost (a secure context, so media may be asked for), served by the route.
  await page.route('http://localhost/', (r) => r.fulfill({ contentType: 'text/html', body: '<!doctype html><title>peer</title>' }));
  await page.goto('http://localhost/');
  await page.evaluate(() => {
    const chans = {};
    let pc = null;
    const watch = (dc) => {
      chans[dc.label] = dc;
      dc.binaryType = 'arraybuffer';
      dc.onopen = () => window.emit({ ev: 'open', label: dc.label, id: dc.id });
      dc.onclose = () => window.emit({ ev: 'close', label: dc.label });
      dc.onmessage = (m) => { if (dc.readyState === 'open') dc.send(m.data); };
    };
    // Sends `n` bytes in messages of `msg` bytes and waits for all of them to come back, with
    // at most 1 MiB buffered and `win` bytes unanswered; resolves with the milliseconds taken.
    const pump = (dc, n, msg, win) => new Promise((resolve, reject) => {
      const chunk = new Uint8Array(msg);
      for (let i = 0; i < msg; i++) chunk[i] = i * 7;
      let sent = 0, got = 0;
      const t0 = performance.now();
      const fill = () => {
        while (sent < n && dc.bufferedAmount < (1 << 20) && sent - got < win) {
          const k = Math.min(msg, n - sent);
          dc.send(k === msg ? chunk : chunk.subarray(0, k));
          sent += k;
        }
      };
      dc.bufferedAmountLowThreshold = 512 << 10;
      dc.onbufferedamountlow = fill;
      dc.onmessage = (m) => {
        got += m.data.byteLength;
        if (got < n) return fill();
        dc.onmessage = null;
        dc.onbufferedamountlow = null;
        resolve(performance.now() - t0);
      };
      dc.onclose = () => reject(new Error('the channel closed after ' + got + ' bytes'));
      fill();
    });
    window.cmd = async (c) => {
      if (c.op === 'offer') {
        // A page that holds a (fake) microphone may show its host addresses as candidates.
        if (!window.__media) window.__media = navigator.mediaDevices ? await navigator.mediaDevices.getUserMedia({ audio: true }).catch(() => null) : null;
        if (pc) pc.close();  // an earlier case's connection sends nothing more
        pc = new RTCPeerConnection({ iceServers: c.ice || [], iceTransportPolicy: c.relay ? 'relay' : 'all' });
        pc.onicecandidate = (e) => window.emit({ ev: 'cand', c: e.candidate ? e.candidate.toJSON() : null });
        pc.onconnectionstatechange = () => window.emit({ ev: 'state', s: pc.connectionState });
        pc.ondatachannel = (e) => { watch(e.channel); window.emit({ ev: 'dc', label: e.channel.label, id: e.channel.id }); };
        for (const l of c.labels) watch(pc.createDataChannel(l));
        await pc.setLocalDescription(await pc.createOffer());
        window.emit({ ev: 'offer', sdp: pc.localDescription.sdp });
      } else if (c.op === 'answer') {
        await pc.setRemoteDescription({ type: 'answer', sdp: c.sdp });
      } else if (c.op === 'cand') {
        if (c.c) await pc.addIceCandidate(c.c);
      } else if (c.op === 'pump') {
        window.emit({ ev: 'pumped', ms: await pump(chans[c.label], c.n, c.msg, c.win) });
      } else if (c.op === 'local') {
        // The same transfer between two connections of this page, one echoing.
        const a = new RTCPeerConnection(), b = new RTCPeerConnection();
        a.onicecandidate = (e) => { if (e.candidate) b.addIceCandidate(e.candidate); };
        b.onicecandidate = (e) => { if (e.candidate) a.addIceCandidate(e.candidate); };
        b.ondatachannel = (e) => {
          const d = e.channel;
          d.binaryType = 'arraybuffer';
          d.onmessage = (m) => d.send(m.data);
        };
        const dc = a.createDataChannel('local');
        dc.binaryType = 'arraybuffer';
        const open = new Promise((r) => { dc.onopen = r; });
        await a.setLocalDescription(await a.createOffer());
        await b.setRemoteDescription(a.localDescription);
        await b.setLocalDescription(await b.createAnswer());
        await a.setRemoteDescription(b.localDescription);
        await open;
        const ms = await pump(dc, c.n, c.msg, c.win);
        a.close();
        b.close();
        window.emit({ ev: 'pumped', ms });
      } else if (c.op === 'close') {
        chans[c.label].close();
      } else if (c.op === 'pair') {
        const stats = await pc.getStats();
        let pair = null;
        stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
        const l = pair && stats.get(pair.localCandidateId), r = pair && stats.get(pair.remoteCandidateId);
        window.emit({ ev: 'pair', local: l ? l.candidateType : '', remote: r ? r.candidateType : '' });
      }
    };
  });
  let buf = '';
  process.stdin.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      page.evaluate((c) => window.cmd(c), JSON.parse(line)).catch((e) => emit({ ev: 'error', text: String(e) }));
    }
  });
  process.stdin.on('end', async () => { await browser.close(); process.exit(0); });
  emit({ ev: 'ready' });
}
main().catch((e) => { emit({ ev: 'error', text: String(e) }); process.exit(1); });
