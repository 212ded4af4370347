'use strict';
// Time from navigation to the first screen a person can use (the first-run or join form), in
// headless Chromium with the CPU slowed 4×, against the time the same page's HTML alone takes
// to arrive (TH_RATE sets the slow-down). Usage: scripts/netns-run node bench/page/page.js [runs]  (TH_BIN picks the binary)
const { startServer, openBrowser } = require('../../tests/web/harness');

async function once(base) {
  const br = await openBrowser({ viewport: { width: 390, height: 844 } });
  try {
    const cdp = await br.context.newCDPSession(br.page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });
    const t0 = Date.now();
    await br.page.goto(base + '/', { waitUntil: 'commit' });
    await br.page.waitForSelector('#frBox:not([hidden]), #joinBox:not([hidden])');
    const screen = Date.now() - t0;
    const html = await br.page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      return n.responseEnd - n.startTime;
    });
    return { screen, html };
  } finally {
    await br.close();
  }
}

const RATE = Number(process.env.TH_RATE || 4);

(async () => {
  const runs = Number(process.argv[2]) || 5;
  const srv = await startServer();
  try {
    const all = [];
    for (let i = 0; i < runs; i++) all.push(await once(srv.base));
    const med = (k) => all.map((r) => r[k]).sort((a, b) => a - b)[Math.floor(all.length / 2)];
    const s = med('screen'), h = med('html');
    console.log(`first screen ${s} ms (CPU slowed ${RATE}x), raw HTML ${h.toFixed(1)} ms, ratio ${(s / Math.max(h, 0.1)).toFixed(1)}`);
  } finally {
    await srv.stop();
  }
})().catch((e) => { console.error(e); process.exit(1); });
