'use strict';
// The search pane of the Files tab against the real server and its index: what was understood,
// marked terms, "load more", rows that open the photo viewer or the document sheet, and the
// repeat while the first index is built (on the page's own clock).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { household, call, signedIn } = require('./household_fixture');
const { put, toFiles } = require('./files_fixture');

test('the search pane', async (t) => {
  const { srv } = await household((st, d) => {
    fs.mkdirSync(path.join(d.mom, 'Trips'), { recursive: true });
    const r = spawnSync('convert', ['-size', '40x30', 'xc:green', path.join(d.mom, 'Trips', '京都旅行.jpg')]);
    if (r.status !== 0) put(path.join(d.mom, 'Trips', '京都旅行.jpg'), 100);
    fs.mkdirSync(path.join(d.mom, 'Docs'), { recursive: true });
    fs.writeFileSync(path.join(d.mom, 'Docs', '保險合約.txt'), '第一條 保險合約的內容');
    // Copied today: one dated by its name, one by nothing but its file time.
    put(path.join(d.mom, 'Clips', 'VID_20240916_140000.mp4'), 64);
    put(path.join(d.mom, 'Clips', 'clip.mp4'), 64);
    // Each a minute apart: the ranking leaves the order of equal scores open, which would let
    // rows move between two pages.
    for (let i = 1; i <= 230; i++) {
      const p = path.join(d.mom, 'Notes', `note-${String(i).padStart(3, '0')}.txt`);
      put(p, 1);
      const when = Math.floor(Date.now() / 1000) - 86400 - i * 60;
      fs.utimesSync(p, when, when);
    }
  });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  let calls = 0, forced = 0;
  await page.route('**/rapi/search?**', async (route) => {
    calls++;
    const resp = await route.fetch();
    const j = await resp.json();
    if (forced > 0) { forced--; j.indexing = true; }
    await route.fulfill({ response: resp, json: j });
  });
  const search = async (text) => {
    await page.fill('#askQ', text);
    await page.click('#askGo');
    await page.waitForSelector('#askN');
  };
  const rowNames = () => page.$$eval('#askList .askrow .nm', (els) => els.map((e) => e.textContent));

  await t.test('the round button opens the pane in place of the folder, with the focus in the field', async () => {
    await toFiles(page);
    await page.click('#brFind');
    await page.waitForSelector('#brSearch:not([hidden]) #askQ');
    assert.ok(await page.isHidden('#brBody'));
    assert.ok(await page.isHidden('#brFind'));
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'askQ');
    assert.strictEqual(await page.getAttribute('#askQ', 'placeholder'), '例：去年京都的照片、保險合約、發票 2024');
    assert.strictEqual(await page.textContent('#askHint'), '可以搜日期、種類、地點、檔名或內容。');
  });

  await t.test('what was understood shows as chips, the terms are marked, and an image opens the viewer', async () => {
    await search('京都 照片');
    assert.strictEqual(await page.textContent('#askN'), '找到 1 個 · 理解為：照片京都');
    assert.deepStrictEqual(await page.$$eval('#askChips .chip', (c) => c.map((x) => x.textContent)), ['照片', '京都']);
    assert.deepStrictEqual(await rowNames(), ['京都旅行.jpg']);
    assert.strictEqual(await page.textContent('#askList .askrow mark'), '京都');
    assert.match(await page.textContent('#askList .askrow .muted'), /^mom\/Trips · \d+ B · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    // The picture keeps to its own box: the name and the folder line start after it.
    for (const [width, height] of [[390, 844], [1280, 800]]) {
      await page.setViewportSize({ width, height });
      const [pic, name, line] = await page.$eval('#askList .askrow', (row) => ['.ico img', '.nm', '.tx .muted'].map((q) => row.querySelector(q).getBoundingClientRect().toJSON()));
      for (const r of [name, line]) assert.ok(r.left >= pic.right, `${width}: text at ${r.left}, picture ends at ${pic.right}`);
    }
    await page.setViewportSize({ width: 1280, height: 720 });
    // The viewer is another view's: a spy stands in front of it (or for it, when it is absent).
    await page.evaluate(() => {
      const real = window.hooks.photoView;
      window.hooks.photoView = (items, it, opts) => {
        window.viewed = { n: items.length, name: it.name };
        if (real) real(items, it, opts);
      };
    });
    await page.click('#askList .askrow');
    await page.waitForFunction(() => window.viewed);
    assert.deepStrictEqual(await page.evaluate(() => window.viewed), { n: 1, name: '京都旅行.jpg' });
    await page.keyboard.press('Escape');
  });

  await t.test('a video is dated by the date in its name, not by when it was copied', async () => {
    await search('2024 影片');
    assert.deepStrictEqual(await rowNames(), ['VID_20240916_140000.mp4']);
    await search('今年的影片');
    assert.deepStrictEqual(await rowNames(), ['clip.mp4']);
  });

  await t.test('a document row opens the document sheet with its text', async () => {
    await page.evaluate(() => { if (document.querySelector('#backdrop.on')) window.closeSheet(); });
    await search('保險合約');
    assert.deepStrictEqual(await rowNames(), ['保險合約.txt']);
    await page.click('#askList .askrow');
    await page.waitForSelector('#backdrop.on #sheet #pvText');
    await page.waitForFunction(() => document.querySelector('#pvText').textContent === '第一條 保險合約的內容');
    await page.evaluate(() => window.closeSheet());
  });

  await t.test('載入更多 appends the next page until every row is shown', async () => {
    await search('note');
    assert.strictEqual(await page.textContent('#askN'), '找到 230 個 · 理解為：note');
    assert.strictEqual((await rowNames()).length, 200);
    assert.strictEqual(await page.textContent('#askMore'), '載入更多（還有 30 個）');
    await page.click('#askMore');
    await page.waitForFunction(() => document.querySelectorAll('#askList .askrow').length === 230);
    assert.strictEqual(await page.textContent('#askMoreBox'), '');
    const names = await rowNames();
    assert.strictEqual(new Set(names).size, 230, 'no row twice');
  });

  await t.test('nothing found; the cancel button brings the folder back', async () => {
    await search('沒有這種東西xyz');
    assert.strictEqual(await page.textContent('#askNone'), '找不到符合的檔案');
    await page.click('#askX');
    assert.ok(await page.isHidden('#brSearch'));
    assert.ok(await page.isVisible('#brBody'));
    assert.ok(await page.isVisible('#brFind'));
  });

  await t.test('while indexing, the note shows and the search runs again after 8 s, until the tab is left', async () => {
    await page.clock.install();
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
    await toFiles(page);
    await page.click('#brFind');
    await page.waitForSelector('#askQ');
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    forced = 1;
    calls = 0;
    await search('note');
    assert.strictEqual(await page.textContent('#askIdx'), '第一次建立索引中，結果可能還不完整…');
    await page.clock.runFor(7000);
    assert.strictEqual(calls, 1);
    await page.clock.runFor(1500);
    await page.waitForSelector('#askIdx', { state: 'detached' });
    assert.strictEqual(calls, 2);
    await page.clock.runFor(20000);
    assert.strictEqual(await page.evaluate(() => document.querySelectorAll('#askList .askrow').length), 200);
    assert.strictEqual(calls, 2, 'no repeat once the index is built');
    // Leaving the tab ends the repeats.
    forced = 1;
    await search('note-1');
    await page.waitForSelector('#askIdx');
    const n = calls;
    await page.click('#tabbar [data-tab]:not([data-tab="tBrowse"])');
    await page.clock.runFor(20000);
    assert.strictEqual(calls, n);
    await page.clock.resume();
  });

  await t.test('the chips name the kinds in the page language', async () => {
    await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'en', detected: 'en' });
    await page.evaluate(() => localStorage.setItem('thLangPref', 'en'));
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
    await toFiles(page);
    await page.click('#brFind');
    await search('京都 照片');
    assert.deepStrictEqual(await page.$$eval('#askChips .chip', (c) => c.map((x) => x.textContent)), ['Photos', '京都']);
    assert.strictEqual(await page.textContent('#askN'), '1 found · Understood as: Photos京都');
  });

  assert.deepStrictEqual(br.errors, []);
});
