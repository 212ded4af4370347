'use strict';
// The photo viewer against the real server, with photos made at test time: the small and the
// sharp picture, the neighbours, the place line, version tags, the recent strip, keys and touch.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, eachLook, expectToast, shotDir } = require('./household_fixture');
const { toRoots } = require('./files_fixture');
const { jpeg, openWall, recorder, waitFor, until } = require('./media_fixture');

const TAIPEI = [25.0375, 121.5637], KYOTO = [35.0116, 135.7681];

// The wall's tile of the photo with this file name.
function tile(page, name) {
  return page.locator(`#wall .wt[style*="%2F${encodeURIComponent(name)}&"]`);
}

test('the photo viewer', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    const days = path.join(d.mom, 'Days');
    jpeg(path.join(days, 'a1.jpg'), { taken: '2024:05:01 10:00:00', gps: TAIPEI, color: 'blue' });
    jpeg(path.join(days, 'a2.jpg'), { taken: '2024:05:01 09:00:00', gps: KYOTO, color: 'green' });
    jpeg(path.join(days, 'b1.jpg'), { taken: '2024:04:30 12:00:00' });
    jpeg(path.join(days, 'c1.jpg'), { taken: '2024:04:29 12:00:00' });
    jpeg(path.join(days, 'c2.jpg'), { taken: '2024:04:28 12:00:00' });
    jpeg(path.join(d.mom, '相片', 'r1.jpg'), { taken: '2024:02:01 10:00:00' });
    jpeg(path.join(d.mom, '相片', 'r2.jpg'), { taken: '2024:02:02 10:00:00' });
    jpeg(path.join(d.mom, 'Swap', 'a.jpg'), { color: 'red' });
    jpeg(path.join(d.mom, 'Swap', 'b.jpg'), { color: 'yellow' });
  });
  t.after(() => srv.stop());
  for (const name of ['Days', 'Swap']) await call(srv, 'dOwn', '/rapi/me/show', { path: path.join(dirs.mom, name), show: 'photo' });
  const own = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  t.after(() => own.close());
  const page = own.page;
  const thumbs = recorder(page, '/rapi/thumb');

  await t.test('the viewer: the small picture, then the sharp one; neighbours ahead; keys', async () => {
    await openWall(page, 'mom', 'Days');
    let release;
    const held = new Promise((r) => { release = r; });
    const match = (u) => u.pathname === '/rapi/thumb' && u.searchParams.get('size') === '2048' && u.searchParams.get('path').endsWith('/a2.jpg');
    await page.route(match, async (route) => { await held; await route.continue(); });
    const from = thumbs.length;
    await tile(page, 'a2.jpg').click();
    await page.waitForSelector('#viewer:not([hidden])');
    assert.strictEqual(await page.getAttribute('#vImg', 'data-size'), '320');
    assert.match(await page.getAttribute('#vImg', 'src'), /size=320&.*a2\.jpg/);
    const ahead = (name) => thumbs.slice(from).some((u) => u.searchParams.get('size') === '2048' && u.searchParams.get('path').endsWith('/' + name));
    await until(() => ahead('a1.jpg') && ahead('b1.jpg'), "the neighbours' sharp pictures");
    release();
    await page.waitForSelector('#vImg[data-size="2048"]');
    assert.match(await page.getAttribute('#vImg', 'src'), /size=2048&.*a2\.jpg/);
    await page.unroute(match);
    const pos = () => page.textContent('#vCap').then((s) => s.split('　')[0]);
    const at = await pos();
    await page.keyboard.press('ArrowRight');
    assert.notStrictEqual(await pos(), at);
    await page.keyboard.press('ArrowLeft');
    assert.strictEqual(await pos(), at);
    await page.keyboard.press(' ');
    assert.notStrictEqual(await pos(), at);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
    assert.strictEqual(await page.getAttribute('#vImg', 'src'), null);
  });

  await t.test('from the keyboard: Tab reaches folder entries and wall tiles, Enter opens them, the viewer keeps and gives back the focus', async () => {
    const focused = (fn) => page.evaluate(fn);
    const tabTo = async (what, test) => {
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press('Tab');
        if (await focused(test)) return;
      }
      assert.fail('Tab never reached ' + what);
    };
    await toRoots(page);
    await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
    await page.waitForSelector('#brList .ent');
    await tabTo('the folder Days', () => { const e = document.activeElement; return !!e && e.matches('#brList .ent') && e.querySelector('.nm').textContent === 'Days'; });
    await page.keyboard.press('Enter');
    await page.waitForSelector('#wall[data-drawn]');
    await tabTo('a wall tile', () => !!document.activeElement && document.activeElement.matches('#wall .wt'));
    const from = await focused(() => document.activeElement.getAttribute('data-wi'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#viewer:not([hidden])');
    const inViewer = () => document.getElementById('viewer').contains(document.activeElement);
    assert.ok(await focused(inViewer), 'the viewer takes the focus');
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      assert.ok(await focused(inViewer), key + ' left the viewer for ' + await focused(() => document.activeElement.outerHTML.slice(0, 80)));
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
    assert.strictEqual(await focused(() => document.activeElement.getAttribute('data-wi')), from, 'the focus goes back to the tile');
  });

  await t.test('what opens over the viewer shows above it and has the keys; the lock screen closes the viewer', async () => {
    // Whether the middle of what the selector names is drawn on top of everything else (a toast
    // lets taps through, so it takes them while it is looked at).
    const onTop = (sel) => page.waitForFunction((s) => {
      const el = document.querySelector(s), r = el && el.getBoundingClientRect();
      if (!r || !r.width) return false;
      const was = el.style.pointerEvents;
      el.style.pointerEvents = 'auto';
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      el.style.pointerEvents = was;
      return !!at && el.contains(at);
    }, sel, { timeout: 10000 });
    const inside = (sel) => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel);
    await tile(page, 'a1.jpg').click();
    await page.waitForSelector('#viewer:not([hidden])');
    // The ⓘ panel: above the photo, Tab stays in it, and Escape closes it alone.
    await page.click('#vInfo');
    await page.waitForSelector('#backdrop.on #cpName');
    await onTop('#sheet');
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      assert.ok(await inside('#sheet'), 'Tab stays in the panel');
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#backdrop:not(.on)', { state: 'attached' });
    assert.ok(await page.isVisible('#viewer'), 'the viewer stays open under the panel it opened');
    assert.ok(await inside('#viewer'), 'the focus goes back to the viewer');
    // A toast is read above the photo.
    await page.evaluate(() => window.toast('大圖載不出來，先顯示小圖', true));
    await onTop('#toast');
    // The lock screen never shows with the photo above it.
    await page.evaluate(() => window.pinShow('appLocked'));
    await page.waitForSelector('#viewer', { state: 'hidden' });
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
    await openWall(page, 'mom', 'Days');
  });

  await t.test('a sharp picture that cannot be made leaves the small one with the toast', async () => {
    const match = (u) => u.pathname === '/rapi/thumb' && u.searchParams.get('size') === '2048' && u.searchParams.get('path').endsWith('/b1.jpg');
    await page.route(match, (route) => route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"E:noThumb:"}' }));
    await tile(page, 'b1.jpg').click();
    await expectToast(page, '大圖載不出來，先顯示小圖');
    assert.strictEqual(await page.getAttribute('#vImg', 'data-size'), '320');
    assert.ok(await page.$eval('#vImg', (im) => im.complete && im.naturalWidth > 0));
    await page.keyboard.press('Escape');
    await page.unroute(match);
  });

  await t.test('the place line of photos taken in Taipei and in Kyoto, in each language', async () => {
    const want = {
      'zh-TW': ['📍 台北市・台灣', '📍 京都市・日本'],
      en: ['📍 Taipei City, Taiwan', '📍 Kyoto, Japan'],
      ja: ['📍 台北市・台灣', '📍 京都市・日本'],
    };
    for (const lang of ['en', 'ja', 'zh-TW']) {
      await call(srv, 'dOwn', '/rapi/me/lang', { pref: lang, detected: lang });
      await page.evaluate((l) => localStorage.setItem('thLangPref', l), lang);
      await page.reload();
      await page.waitForSelector('#tabbar:not([hidden])');
      await openWall(page, 'mom', 'Days');
      const got = [];
      for (const name of ['a1.jpg', 'a2.jpg']) {
        await tile(page, name).click();
        await page.waitForSelector('#vPlace:not([hidden])');
        got.push(await page.textContent('#vPlace'));
        await page.keyboard.press('Escape');
      }
      assert.deepStrictEqual(got, want[lang], lang);
    }
  });

  await t.test('a photo replaced under the same name shows its new thumbnail at once', async () => {
    await openWall(page, 'mom', 'Swap');
    const urls = () => page.$$eval('#wall .wt', (ts) => ts.map((x) => decodeURIComponent(x.style.backgroundImage)).sort());
    const before = await urls();
    const a = path.join(dirs.mom, 'Swap', 'a.jpg'), tmp = path.join(dirs.home, 'new.jpg');
    jpeg(tmp, { color: 'white', size: '120x80' });
    fs.renameSync(tmp, a);
    const fresh = page.waitForResponse((r) => r.url().includes('/rapi/thumb') && r.url().includes('a.jpg'));
    await page.click('#brBack');
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: 'Swap' }) }).click();
    await page.waitForSelector('#wall[data-drawn]');
    const after = await urls();
    assert.notStrictEqual(after[0], before[0], 'a.jpg has a new version tag');
    assert.strictEqual(after[1], before[1], 'b.jpg keeps its address');
    assert.strictEqual((await fresh).status(), 200);
  });

  await t.test('the recent-photos strip opens the viewer on its photos', async () => {
    await toRoots(page);
    await page.waitForSelector('#brRecent .rthumb');
    const n = await page.locator('#brRecent .rthumb').count();
    assert.strictEqual(n, 2);
    assert.match(await page.getAttribute('#brRecent .rthumb img', 'src'), /&m=/);
    await page.click('#brRecent .rthumb');
    await page.waitForSelector('#viewer:not([hidden])');
    assert.ok((await page.textContent('#vCap')).startsWith('1 / ' + n));
    await page.keyboard.press('Escape');
  });

  await t.test('screenshots of the wall and the viewer in each language and width', async () => {
    const dir = shotDir();
    await eachLook(srv, 'dOwn', page, async (lang, w) => {
      await openWall(page, 'mom', 'Days');
      await page.screenshot({ path: path.join(dir, `wall-${lang}-${w}.png`) });
      await tile(page, 'a1.jpg').click();
      await page.waitForSelector('#vImg[data-size="2048"]');
      await page.screenshot({ path: path.join(dir, `viewer-${lang}-${w}.png`) });
      await page.keyboard.press('Escape');
    });
    await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'zh-TW', detected: 'zh-TW' });
    await page.evaluate(() => localStorage.setItem('thLangPref', 'zh-TW'));
  });

  await t.test('swipes and quarter taps on a touch screen', async () => {
    const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
    try {
      const p = br.page;
      await openWall(p, 'mom', 'Days');
      await p.locator('#wall .wt').nth(2).tap();
      await p.waitForSelector('#viewer:not([hidden])');
      const pos = () => p.textContent('#vCap').then((s) => Number(s.split(' / ')[0]));
      assert.strictEqual(await pos(), 3);
      const cdp = await br.context.newCDPSession(p);
      const swipe = async (x0, y0, x1, y1) => {
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: x0, y: y0 }] });
        for (let k = 1; k <= 5; k++)
          await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: x0 + (x1 - x0) * k / 5, y: y0 + (y1 - y0) * k / 5 }] });
        await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      };
      await swipe(300, 400, 150, 410);
      await waitFor(p, () => document.querySelector('#vCap').textContent.startsWith('4 /'));
      await swipe(100, 400, 250, 400);
      await waitFor(p, () => document.querySelector('#vCap').textContent.startsWith('3 /'));
      await p.touchscreen.tap(40, 300);
      await waitFor(p, () => document.querySelector('#vCap').textContent.startsWith('2 /'));
      await p.touchscreen.tap(360, 300);
      await waitFor(p, () => document.querySelector('#vCap').textContent.startsWith('3 /'));
      await p.touchscreen.tap(195, 300);
      await waitFor(p, () => document.querySelector('#viewer').classList.contains('bare'));
      await p.touchscreen.tap(195, 300);
      await waitFor(p, () => !document.querySelector('#viewer').classList.contains('bare'));
      await swipe(200, 300, 205, 480);
      await p.waitForSelector('#viewer', { state: 'hidden' });
      // A press of 480 ms on a tile opens its menu.
      const box = await p.locator('#wall .wt').first().boundingBox();
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: box.x + 20, y: box.y + 20 }] });
      await p.waitForSelector('#backdrop.on #emActs');
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      assert.ok(await p.isHidden('#viewer'));
    } finally { await br.close(); }
  });

});
