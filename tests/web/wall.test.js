'use strict';
// The photo wall and the photo viewer against the real server, with photos made at test time:
// chunks, day headings, badges, stale replies, escaping, video tiles, the viewer's pictures,
// caption, place line, keys and touch, and the hand-overs to the companion app.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, dev, eachLook, expectToast, shotDir, PIN } = require('./household_fixture');
const { toRoots } = require('./files_fixture');
const { jpeg, video, grabGate, openWall, recorder, waitFor, until, stopClock, pollLog, nextPoll, quietFor, readyOn } = require('./media_fixture');

const TAIPEI = [25.0375, 121.5637], KYOTO = [35.0116, 135.7681];
const BIG = 50000;

// The wall's tile of the photo with this file name.
function tile(page, name) {
  return page.locator(`#wall .wt[style*="%2F${encodeURIComponent(name)}&"]`);
}

test('the photo wall and the photo viewer', async (t) => {
  let gate;
  const { srv, dirs } = await household((st, d) => {
    st.devices.push(dev('dApp', 'iPhone App', 'admin', { app: true }));
    gate = grabGate(path.join(d.home, 'data'), '/Clips/');
    const base = path.join(d.home, 'one.jpg');
    jpeg(base, { taken: '2024:06:01 08:00:00' });
    fs.mkdirSync(path.join(d.mom, 'Big'));
    for (let i = 0; i < BIG; i++) fs.linkSync(base, path.join(d.mom, 'Big', 'p' + String(i).padStart(5, '0') + '.jpg'));
    const days = path.join(d.mom, 'Days');
    jpeg(path.join(days, 'a1.jpg'), { taken: '2024:05:01 10:00:00', gps: TAIPEI, color: 'blue' });
    jpeg(path.join(days, 'a2.jpg'), { taken: '2024:05:01 09:00:00', gps: KYOTO, color: 'green' });
    jpeg(path.join(days, 'b1.jpg'), { taken: '2024:04:30 12:00:00' });
    jpeg(path.join(days, 'IMG_20240301_101500.jpg'));
    jpeg(path.join(days, 'plain.jpg'));
    fs.copyFileSync(path.join(days, 'plain.jpg'), path.join(days, 'X.DNG'));
    jpeg(path.join(d.mom, "Kim's (2024)", 'k.jpg'));
    jpeg(path.join(d.mom, '相片', 'r1.jpg'), { taken: '2024:02:01 10:00:00' });
    jpeg(path.join(d.mom, '相片', 'r2.jpg'), { taken: '2024:02:02 10:00:00' });
    jpeg(path.join(d.mom, 'Slow', 's.jpg'));
    jpeg(path.join(d.mom, 'Swap', 'a.jpg'), { color: 'red' });
    jpeg(path.join(d.mom, 'Swap', 'b.jpg'), { color: 'yellow' });
    video(path.join(d.mom, 'Clips', 'v1.mp4'), { secs: 2 });
    video(path.join(d.mom, 'Clips', 'v2.mp4'), { secs: 2 });
  });
  t.after(async () => { gate.open(); await srv.stop(); });
  const walls = { Big: 'photo', Days: 'photo', "Kim's (2024)": 'photo', Slow: 'photo', Swap: 'photo', Clips: 'video' };
  for (const [name, show] of Object.entries(walls)) await call(srv, 'dOwn', '/rapi/me/show', { path: path.join(dirs.mom, name), show });
  const own = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  t.after(() => own.close());
  const page = own.page;
  const thumbs = recorder(page, '/rapi/thumb');

  await t.test('a folder of 50,000 photos draws 600 tiles, and 600 more as the end comes near', async () => {
    await openWall(page, 'mom', 'Big');
    await waitFor(page, () => document.querySelector('#wall').getAttribute('data-drawn') === '600');
    assert.strictEqual(await page.textContent('#wallCount'), BIG + ' 張照片');
    assert.strictEqual(await page.locator('#wall .wt').count(), 600);
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await waitFor(page, () => document.querySelector('#wall').getAttribute('data-drawn') === '1200');
    assert.strictEqual(await page.locator('#wall .wt').count(), 1200);
    assert.strictEqual(await page.locator('#wall .wday').count(), 1, 'one day, one heading across both chunks');
    assert.strictEqual(await page.locator('#wall .wgrid').count(), 1);
  });

  await t.test('day headings, the RAW badge, and the caption notes of photos without a capture time', async () => {
    // The search index keeps no word of where a capture time came from, so a photo it already
    // holds would read as the camera's: a new modification time makes the wall read the name.
    const named = path.join(dirs.mom, 'Days', 'IMG_20240301_101500.jpg');
    fs.utimesSync(named, new Date(), new Date(Date.now() + 3000));
    await openWall(page, 'mom', 'Days');
    const days = await page.$$eval('#wall .wday', (hs) => hs.map((h) => [h.getAttribute('data-day'), h.textContent]));
    const text = Object.fromEntries(days);
    assert.match(text['2024-05-01'], /2024年5月1日.*週三/);
    assert.match(text['2024-04-30'], /2024年4月30日.*週二/);
    assert.match(text['2024-03-01'], /2024年3月1日/);
    const raw = await page.$$eval('#wall .wt', (ts) => ts.filter((x) => x.querySelector('.rawb')).map((x) => x.querySelector('.rawb').textContent));
    assert.deepStrictEqual(raw, ['RAW']);
    assert.strictEqual(await page.textContent('#wallCount'), '6 張照片');
    const cases = [
      ['IMG_20240301_101500.jpg', '2024/03/01 10:15（依檔名）'],
      ['plain.jpg', '（照片沒有拍攝時間，以檔案時間代替）'],
      ['X.DNG', 'RAW（DNG）　X.DNG'],
      ['a2.jpg', '2024/05/01 09:00'],
    ];
    for (const [name, want] of cases) {
      await tile(page, name).click();
      await page.waitForSelector('#viewer:not([hidden])');
      const cap = await page.textContent('#vCap');
      assert.ok(cap.includes(want), cap + ' should hold ' + want);
      assert.match(cap, /^\d \/ 6　/);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#viewer', { state: 'hidden' });
    }
  });

  await t.test('a reply that arrives after the user opened another folder changes nothing', async () => {
    let release;
    const held = new Promise((r) => { release = r; });
    const slow = (u) => u.pathname === '/rapi/album' && (u.searchParams.get('path') || '').endsWith('/Slow');
    await page.route(slow, async (route) => {
      await held;
      await route.continue();
    });
    const asked = page.waitForRequest((r) => r.url().includes('/rapi/album') && r.url().includes('Slow'));
    await toRoots(page);
    await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: 'Slow' }) }).click();
    await asked;
    await page.click('#brBack');
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: 'Days' }) }).click();
    await page.waitForSelector('#wall[data-drawn="6"]');
    const late = page.waitForResponse((r) => r.url().includes('/rapi/album') && r.url().includes('Slow'));
    release();
    await late;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    assert.strictEqual(await page.textContent('#brTitle'), 'Days');
    assert.strictEqual(await page.getAttribute('#wall', 'data-drawn'), '6');
    await page.unroute(slow);
  });

  await t.test("a folder whose name holds an apostrophe and parentheses shows its thumbnails", async () => {
    await openWall(page, 'mom', "Kim's (2024)");
    const bg = await page.$eval('#wall .wt', (el) => getComputedStyle(el).backgroundImage);
    assert.match(bg, /%27s%20%282024%29/);
    const url = /url\("([^"]+)"\)/.exec(bg)[1];
    const size = await page.evaluate((u) => new Promise((res) => { const i = new Image(); i.onload = () => res(i.naturalWidth); i.onerror = () => res(0); i.src = u; }), url);
    assert.ok(size > 0, 'the thumbnail loads');
  });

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

  await t.test('video tiles fill as their thumbnails are made; polling stops after 30 rounds', async () => {
    const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
    try {
      const p = br.page;
      await stopClock(p);
      const polls = pollLog(p, '/rapi/vstate');
      await openWall(p, 'mom', 'Clips');
      assert.strictEqual(await p.textContent('#wallCount'), '2 個項目');
      await until(() => polls.length === 1, 'the first state request');
      assert.deepStrictEqual(polls[0].map((x) => path.basename(x)).sort(), ['v1.mp4', 'v2.mp4']);
      gate.release(1);
      // One video's picture is made; the other stays held and so pending.
      await readyOn(srv, ['v1.mp4', 'v2.mp4'].map((n) => path.join(dirs.mom, 'Clips', n)), 1);
      assert.ok(await nextPoll(p, polls) >= 4000, 'a state request every 4 s');
      await p.waitForSelector('#wall .wt[data-vt="1"]');
      assert.match(await p.$eval('#wall .wt[data-vt="1"]', (el) => el.style.backgroundImage), /\/rapi\/vthumb\?c=2&path=/);
      while (polls.length < 31) assert.ok(await nextPoll(p, polls) >= 4000);
      assert.strictEqual(polls[30].length, 1, 'only the pending video is asked again');
      await quietFor(p, 20000);
      assert.strictEqual(polls.length, 31, 'no more than 30 repeats');
      assert.strictEqual(await p.locator('#wall .wt[data-vt="1"]').count(), 1);
    } finally { await br.close(); }
  });

  await t.test('inside the app with its own wall: folders and photos are handed to the app', async () => {
    await call(srv, 'dApp', '/rapi/pin/unlock', { code: PIN });
    for (const [name, show] of Object.entries(walls)) await call(srv, 'dApp', '/rapi/me/show', { path: path.join(dirs.mom, name), show });
    const ua = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 TarnholdApp/1.0 TarnholdBuild/120';
    const br = await signedIn(srv, 'dApp', { userAgent: ua, viewport: { width: 390, height: 844 } });
    try {
      const p = br.page;
      await br.context.addInitScript(() => {
        window.__sent = [];
        window.webkit = { messageHandlers: { thapp: { postMessage: (m) => window.__sent.push(JSON.parse(JSON.stringify(m))) } } };
      });
      await p.reload();
      await p.waitForSelector('#tabbar:not([hidden])');
      await p.evaluate(() => window.thNative('state', { native: true }));
      const albums = recorder(p, '/rapi/album');
      await toRoots(p);
      const before = albums.length;
      await p.locator('#brRoots .row', { hasText: 'mom' }).first().click();
      await p.locator('#brList .ent').filter({ has: p.locator('.nm', { hasText: 'Days' }) }).click();
      await p.waitForSelector('#wallNative');
      const sent = () => p.evaluate(() => window.__sent);
      const al = (await sent()).find((m) => m.t === 'nativeAlbum');
      assert.ok(al, JSON.stringify(await sent()));
      assert.strictEqual(al.path, path.join(dirs.mom, 'Days'));
      assert.deepStrictEqual([al.title, al.lang, al.kinds, al.show, al.all], ['Days', 'zh-TW', ['photo'], 'photo', false]);
      assert.ok(!albums.slice(before).some((u) => u.searchParams.get('path').endsWith('/Days')), 'the page does not ask for the wall');
      await toRoots(p);
      await p.waitForSelector('#brRecent .rthumb');
      await p.click('#brRecent .rthumb');
      await waitFor(p, () => window.__sent.some((m) => m.t === 'nativeView'));
      const v = (await sent()).find((m) => m.t === 'nativeView');
      assert.strictEqual(v.index, 0);
      assert.strictEqual(v.lang, 'zh-TW');
      assert.ok(v.items.length >= 1 && v.items[0].path && v.items[0].name && 'date' in v.items[0]);
      assert.strictEqual(await p.$('#viewer:not([hidden])'), null);
    } finally { await br.close(); }
  });
});
