'use strict';
// Time from the tap on a folder of 3,000 entries to its drawn listing (the first screens painted;
// the rest follows a batch per frame, and the time until all 3,000 are in is printed beside it),
// in headless Chromium with the CPU slowed 4x, against the time the same page takes to fetch the
// folder's JSON alone (TH_RATE sets the slow-down). Usage: scripts/netns-run node bench/page/files.js [runs]
const fs = require('node:fs');
const path = require('node:path');
const { household, signedIn } = require('../../tests/web/household_fixture');

const RATE = Number(process.env.TH_RATE || 4);
const N = 3000;

(async () => {
  const runs = Number(process.argv[2]) || 5;
  const { srv, dirs } = await household((st, d) => {
    const big = path.join(d.mom, 'Big');
    fs.mkdirSync(big, { recursive: true });
    for (let i = 0; i < N; i++) fs.writeFileSync(path.join(big, `file ${i}.${['txt', 'pdf', 'zip', 'mp3'][i % 4]}`), 'x'.repeat(i % 97));
  });
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  try {
    const page = br.page;
    const cdp = await br.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });
    const listUrl = '/rapi/list?path=' + encodeURIComponent(path.join(dirs.mom, 'Big'));
    const tap = [], all = [], fetchMs = [];
    for (let i = 0; i < runs; i++) {
      await page.click('#tabbar [data-tab="tBrowse"]');
      while (await page.isVisible('#brBack')) await page.click('#brBack');
      await page.waitForSelector('#brRoots');
      await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
      await page.waitForSelector('#brList');
      const row = page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: /^Big$/ }) }).first();
      await row.waitFor();
      const ms = await row.evaluate((el) => new Promise((resolve) => {
        const t0 = performance.now();
        let first = 0;
        const done = () => {
          if (!first && document.querySelector('#brList .ent') && document.querySelector('#brEnd')) {
            requestAnimationFrame(() => { first = performance.now() - t0; });
          }
          if (first && document.querySelector('#brBody[data-drawn="3000"]')) return resolve([first, performance.now() - t0]);
          setTimeout(done, 5);
        };
        el.click();
        done();
      }));
      tap.push(ms[0]);
      all.push(ms[1]);
      fetchMs.push(await page.evaluate(async (u) => {
        const t0 = performance.now();
        const r = await fetch(u, { credentials: 'same-origin' });
        await r.json();
        return performance.now() - t0;
      }, listUrl));
    }
    const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const a = med(tap), b = med(fetchMs);
    console.log(`${N}-entry folder: tap to drawn listing ${a.toFixed(0)} ms (best ${Math.min(...tap).toFixed(0)}; all ${N} entries in after ` +
      `${med(all).toFixed(0)} ms), CPU slowed ${RATE}x; ` +
      `fetching its JSON alone ${b.toFixed(0)} ms, ratio ${(a / Math.max(b, 0.1)).toFixed(1)}; target under 1000 ms`);
    if (a >= 1000) { console.log('  goal missed: folder listing under 1000 ms'); process.exitCode = 1; }
  } finally {
    await br.close();
    await srv.stop();
  }
// The shared Chromium closes when the test runner ends, which a script run alone never reaches.
})().then(() => process.exit(), (e) => { console.error(e); process.exit(1); });
