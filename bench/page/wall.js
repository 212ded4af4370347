'use strict';
// Time from the tap on a folder of 50,000 photos to the first 600 tiles of its photo wall drawn
// and painted, in headless Chromium with the CPU slowed 4x, against the time the same page takes
// to download the wall's reply alone (TH_RATE sets the slow-down). The photos are hard links to
// one small JPEG, so the folder costs no disk. The server's walk is warmed once before timing.
// Usage: scripts/netns-run node bench/page/wall.js [runs]
// With TH_TRACE=<file>, one more tap is traced into that file and its time is split (trace.js).
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { household, call, signedIn } = require('../../tests/web/household_fixture');
const { traced, split } = require('./trace');

const RATE = Number(process.env.TH_RATE || 4);
const N = 50000;

(async () => {
  const runs = Number(process.argv[2]) || 5;
  const { srv, dirs } = await household((st, d) => {
    const one = path.join(d.home, 'one.jpg'), big = path.join(d.mom, 'Big');
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=teal:s=96x64', '-frames:v', '1', one]);
    fs.mkdirSync(big);
    for (let i = 0; i < N; i++) fs.linkSync(one, path.join(big, 'p' + String(i).padStart(5, '0') + '.jpg'));
  });
  const big = path.join(dirs.mom, 'Big');
  await call(srv, 'dOwn', '/rapi/me/show', { path: big, show: 'photo' });
  const albumUrl = '/rapi/album?path=' + encodeURIComponent(big) + '&types=photo';
  await call(srv, 'dOwn', albumUrl);
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  try {
    const page = br.page;
    const cdp = await br.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });
    // Back to the folder's parent, then a tap on it; answers the time until 600 tiles are drawn
    // and the next frame has come, between the marks wall-tap and wall-drawn.
    const tapOnce = async () => {
      await page.click('#tabbar [data-tab="tBrowse"]');
      while (await page.isVisible('#brBack')) await page.click('#brBack');
      await page.waitForSelector('#brRoots');
      await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
      const row = page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: /^Big$/ }) }).first();
      await row.waitFor();
      return row.evaluate((el) => new Promise((resolve) => {
        const t0 = performance.now();
        const done = () => {
          if (document.querySelector('#wall[data-drawn="600"]')) {
            return requestAnimationFrame(() => {
              performance.mark('wall-drawn');
              resolve(performance.now() - t0);
            });
          }
          setTimeout(done, 5);
        };
        performance.mark('wall-tap');
        el.click();
        done();
      }));
    };
    const tap = [], fetchMs = [];
    for (let i = 0; i < runs; i++) {
      tap.push(await tapOnce());
      // The wall reads the rest of its reply after its first tiles; the download is timed alone.
      await page.waitForSelector(`#wall[data-list="${N}"]`, { timeout: 60000 });
      fetchMs.push(await page.evaluate(async (u) => {
        const t0 = performance.now();
        const r = await fetch(u, { credentials: 'same-origin' });
        await r.text();
        return performance.now() - t0;
      }, albumUrl));
    }
    if (process.env.TH_TRACE) {
      const events = await traced(cdp, tapOnce, process.env.TH_TRACE);
      split(events, 'wall-tap', 'wall-drawn', '/rapi/album');
    }
    const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const a = med(tap), b = med(fetchMs);
    console.log(`${N}-photo wall: tap to the first 600 tiles ${a.toFixed(0)} ms (best ${Math.min(...tap).toFixed(0)}), CPU slowed ${RATE}x; ` +
      `downloading its reply alone ${b.toFixed(0)} ms, ratio ${(a / Math.max(b, 0.1)).toFixed(1)}; target under 1000 ms`);
    if (a >= 1000) { console.log('  goal missed: first 600 tiles under 1000 ms'); process.exitCode = 1; }
    console.log(`taps: ${tap.map((x) => x.toFixed(0)).join(' ')} ms; downloads: ${fetchMs.map((x) => x.toFixed(0)).join(' ')} ms`);
  } finally {
    await br.close();
    await srv.stop();
  }
// The shared Chromium closes when the test runner ends, which a script run alone never reaches.
})().then(() => process.exit(), (e) => { console.error(e); process.exit(1); });
