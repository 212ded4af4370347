'use strict';
// Time from navigation to the first screen a person can use (the first-run or join form), in
// headless Chromium with the CPU slowed 4×, against the time the same page's HTML alone takes
// to arrive (TH_RATE sets the slow-down). Usage: scripts/netns-run node bench/page/page.js [runs]  (TH_BIN picks the binary)
//
// The page marks the moment itself (performance.mark('th-screen')); that in-page time, counted
// from navigation start, is the main number. The wall time seen from here is printed beside it.
// The bench waits through plain DevTools evaluations in the page's own world, so no driver
// script is injected into the page while it loads.
// With TH_TRACE=<file>, one more load is traced into that file and its time up to the first
// screen is split (trace.js).
const { startServer, openBrowser } = require('../../tests/web/harness');
const { traced, split } = require('./trace');

const RATE = Number(process.env.TH_RATE || 4);
const PROBE = `(() => {
  const m = performance.getEntriesByName('th-screen')[0];
  if (!m) return null;
  const n = performance.getEntriesByType('navigation')[0];
  // The page's scripts of their own that had come by the first screen (the string tables, the views).
  const own = performance.getEntriesByType('resource').filter((r) => new URL(r.name).pathname.startsWith('/app/') && r.responseEnd <= m.startTime);
  return { screen: m.startTime, html: n.responseEnd - n.startTime, bytes: n.transferSize, size: n.decodedBodySize,
    own: own.reduce((a, r) => a + r.transferSize, 0), ownSize: own.reduce((a, r) => a + r.decodedBodySize, 0) };
})()`;

async function once(base, traceFile) {
  const br = await openBrowser({ viewport: { width: 390, height: 844 } });
  try {
    const cdp = await br.context.newCDPSession(br.page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });
    let out = null;
    const load = async () => {
      const t0 = Date.now();
      await cdp.send('Page.navigate', { url: base + '/' });
      const until = t0 + 30000;
      while (Date.now() < until) {
        let r = null;
        try {
          r = (await cdp.send('Runtime.evaluate', { expression: PROBE, returnByValue: true })).result.value;
        } catch (e) { /* the document is being replaced */ }
        if (r) { out = { ...r, wall: Date.now() - t0 }; return; }
        await new Promise((res) => setTimeout(res, 15));
      }
      throw new Error('no first screen within 30 s');
    };
    if (!traceFile) await load();
    else split(await traced(cdp, load, traceFile), 'navigationStart', 'th-screen', base);
    return out;
  } finally {
    await br.close();
  }
}

(async () => {
  const runs = Number(process.argv[2]) || 5;
  const srv = await startServer();
  try {
    const all = [];
    for (let i = 0; i < runs; i++) all.push(await once(srv.base));
    const med = (k) => all.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(all.length / 2)];
    const s = med('screen'), h = med('html');
    const best = Math.min(...all.map((r) => r.screen));
    console.log(`first screen ${s.toFixed(0)} ms in page (best ${best.toFixed(0)}), ${med('wall')} ms wall (CPU slowed ${RATE}x); ` +
      `raw HTML ${h.toFixed(1)} ms, ratio ${(s / Math.max(h, 0.1)).toFixed(1)}; ` +
      `HTML ${(med('bytes') / 1024).toFixed(0)} KB sent, ${(med('size') / 1024).toFixed(0)} KB decoded, ` +
      `its own scripts in by then ${(med('own') / 1024).toFixed(0)} KB sent, ${(med('ownSize') / 1024).toFixed(0)} KB decoded; target under 1000 ms`);
    if (s >= 1000) { console.log('  goal missed: first screen under 1000 ms'); process.exitCode = 1; }
    if (process.env.TH_TRACE) await once(srv.base, process.env.TH_TRACE);
  } finally {
    await srv.stop();
  }
// The shared Chromium closes when the test runner ends, which a script run alone never reaches.
})().then(() => process.exit(), (e) => { console.error(e); process.exit(1); });
