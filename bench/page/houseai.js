'use strict';
// Time from the tap on Manage › AI to the drawn household AI page, and the cost of one redraw of
// its status text, measured inside the page, against the drawing of the Manage home in the same
// run, in headless Chromium with the CPU slowed 4x (TH_RATE sets the slow-down). The replies are
// a busy household's: 30 devices, 40 people, three waiting folders. Goals: the page at most twice
// the Manage home and under 1.0 s, a status redraw under 16 ms.
//
// Both pages are timed alike: from the tap until what the page shows is in place and every
// request the tap started has been answered and drawn, then one frame. The Manage home asks for
// its warnings, join requests, plan and the AI summary; its list alone is drawn before any of
// them comes back, so timing it to the list alone would set a page's requests against none.
// Usage: scripts/netns-run node bench/page/houseai.js [runs]
const { household, signedIn } = require('../../tests/web/household_fixture');

const RATE = Number(process.env.TH_RATE || 4);
const now = Math.floor(Date.now() / 1000);
const ST = {
  hasKey: true, keyTail: 'WXYZ', on: true, docs: true, capUsd: 20, model: 'claude-haiku-5-5', month: '2026-12', spent: 4.2,
  done: 812, pending: 340, counts: { indexed: 52000, inScope: 40000, done: 39660, retry: 12, refused: 3,
    where: [{ dir: '/base/a', n: 200 }, { dir: '/base/b', n: 100 }, { dir: '/base/c', n: 40 }] },
  index: { roots: ['/base'], walked: 52000, err: '', busy: false, neverRan: false, end: now - 600 }, err: '', exposure: [],
  members: Array.from({ length: 40 }, (_, i) => ({ name: 'P' + i, consent: i % 2 === 0, hasFolder: true, dirs: i % 3 })),
  live: { note: 'working', at: now }, devices: Array.from({ length: 30 }, (_, i) => ({ id: 'd' + i, name: 'Dev ' + i, kind: 'iphone', model: 'fm', n: i * 10, last: now - i * 60 })),
};
const NA = { support: true, why: '', detail: '', hw: { ram: 16e9, cpu: 'x', level: 'ok' }, on: false, model: '2b', label: 'Qwen3-VL-2B', auto: true,
  models: [{ id: '2b', label: 'Qwen3-VL-2B', size: 2e9, ok: true }], need: 2e9, used: 0, state: 'off', left: 340, claudeOn: true };

(async () => {
  const runs = Number(process.argv[2]) || 5;
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  try {
    const page = br.page;
    await page.route(/\/rapi\/admin\/(houseai|nasai)$/, (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify(route.request().url().endsWith('nasai') ? NA : ST) }));
    const cdp = await br.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });
    // The page's requests in flight, counted where the page makes them: one ends once the page
    // has read its reply and done what it does with it (the reply's handlers run before a timer).
    await page.evaluate(() => {
      const f = window.fetch, text = Response.prototype.text;
      const end = () => { window.__lastReply = performance.now(); setTimeout(() => { window.__inFlight--; }, 0); };
      window.__inFlight = 0;
      window.fetch = function () {
        window.__inFlight++;
        return f.apply(this, arguments).then((r) => { r.__counted = true; return r; }, (e) => { end(); throw e; });
      };
      Response.prototype.text = function () {
        const p = text.call(this);
        if (this.__counted) { this.__counted = false; p.then(end, end); }
        return p;
      };
    });
    const home = [], ai = [], redraw = [], homeDraw = [], aiDraw = [];
    const tap = (sel, done) => page.evaluate(([s, fn]) => new Promise((resolve) => {
      const test = new Function('return (' + fn + ')()');
      performance.mark('tap');
      window.__lastReply = performance.now();
      const poll = () => {
        if (test() && window.__inFlight === 0) {
          return requestAnimationFrame(() => {
            performance.mark('drawn');
            resolve([performance.measure('m', 'tap', 'drawn').duration, performance.now() - window.__lastReply]);
          });
        }
        setTimeout(poll, 5);
      };
      document.querySelector(s).click();
      poll();
    }), [sel, done.toString()]);
    for (let i = 0; i < runs; i++) {
      await page.click('#btnMe');
      const h = await tap('#btnAdmin', () => !!document.querySelector('#admCats [data-cat="ai"]'));
      const a = await tap('#admCats [data-cat="ai"]', () => !!document.querySelector('#aiStat [data-l="3"]'));
      home.push(h[0]);
      homeDraw.push(h[1]);
      ai.push(a[0]);
      aiDraw.push(a[1]);
      // One status redraw: what the 5 s poll does with a reply in hand.
      redraw.push(await page.evaluate(() => {
        const el = document.querySelector('#aiStat');
        const html = el.innerHTML;
        const t0 = performance.now();
        el.innerHTML = '';
        el.innerHTML = html;
        void el.offsetHeight;
        return performance.now() - t0;
      }));
      await page.click('#admBack');
    }
    const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const h = med(home), a = med(ai), r = med(redraw), ratio = a / Math.max(h, 0.1);
    console.log(`CPU slowed ${RATE}x: Manage › AI drawn in ${a.toFixed(0)} ms (best ${Math.min(...ai).toFixed(0)}); Manage home ${h.toFixed(0)} ms; ` +
      `ratio ${ratio.toFixed(2)}; status redraw ${r.toFixed(1)} ms; goals: ratio at most 2, page under 1000 ms, redraw under 16 ms`);
    // Where the time goes: from the last reply to the drawn frame, each page's own drawing.
    console.log(`  after the last reply: AI page ${med(aiDraw).toFixed(0)} ms, Manage home ${med(homeDraw).toFixed(0)} ms`);
    if (ratio > 2 || a >= 1000 || r >= 16) { console.log('  goal missed'); process.exitCode = 1; }
  } finally {
    await br.close();
    await srv.stop();
  }
})().then(() => process.exit(), (e) => { console.error(e); process.exit(1); });
