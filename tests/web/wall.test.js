'use strict';
// The photo wall against the real server, with photos made at test time: chunks, day headings,
// badges and caption notes, stale replies, escaping, video tiles, and the hand-overs to the
// companion app.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, dev, PIN, clickSheet } = require('./household_fixture');
const { toRoots } = require('./files_fixture');
const { jpeg, video, grabGate, openWall, recorder, waitFor, until, stopClock, pollLog, nextPoll, quietFor, readyOn } = require('./media_fixture');

const BIG = 50000;

// The wall's tile of the photo with this file name.
function tile(page, name) {
  return page.locator(`#wall .wt[style*="%2F${encodeURIComponent(name)}&"]`);
}

test('the photo wall', async (t) => {
  let gate;
  const { srv, dirs } = await household((st, d) => {
    st.devices.push(dev('dApp', 'iPhone App', 'admin', { app: true }));
    gate = grabGate(path.join(d.home, 'data'), '/Clips/');
    const base = path.join(d.home, 'one.jpg');
    jpeg(base, { taken: '2024:06:01 08:00:00' });
    fs.mkdirSync(path.join(d.mom, 'Big'));
    for (let i = 0; i < BIG; i++) fs.linkSync(base, path.join(d.mom, 'Big', 'p' + String(i).padStart(5, '0') + '.jpg'));
    const days = path.join(d.mom, 'Days');
    jpeg(path.join(days, 'a1.jpg'), { taken: '2024:05:01 10:00:00', color: 'blue' });
    jpeg(path.join(days, 'a2.jpg'), { taken: '2024:05:01 09:00:00', color: 'green' });
    jpeg(path.join(days, 'b1.jpg'), { taken: '2024:04:30 12:00:00' });
    // The search index keeps no word of where a capture time came from, so a photo it holds
    // reads as the camera's; it passes over names beginning with "#", and the wall reads this
    // one's name itself.
    jpeg(path.join(days, '#IMG_20240301_101500.jpg'));
    jpeg(path.join(days, 'plain.jpg'));
    fs.copyFileSync(path.join(days, 'plain.jpg'), path.join(days, 'X.DNG'));
    jpeg(path.join(d.mom, "Kim's (2024)", 'k.jpg'));
    jpeg(path.join(d.mom, '相片', 'r1.jpg'), { taken: '2024:02:01 10:00:00' });
    jpeg(path.join(d.mom, '相片', 'r2.jpg'), { taken: '2024:02:02 10:00:00' });
    jpeg(path.join(d.mom, 'Slow', 's.jpg'));
    video(path.join(d.mom, 'Clips', 'v1.mp4'), { secs: 2 });
    video(path.join(d.mom, 'Clips', 'v2.mp4'), { secs: 2 });
  });
  t.after(async () => { gate.open(); await srv.stop(); });
  const walls = { Big: 'photo', Days: 'photo', "Kim's (2024)": 'photo', Slow: 'photo', Clips: 'video' };
  for (const [name, show] of Object.entries(walls)) await call(srv, 'dOwn', '/rapi/me/show', { path: path.join(dirs.mom, name), show });
  const own = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  t.after(() => own.close());
  const page = own.page;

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

  // The page's fetch hands the Big wall's reply over in two parts: its first `first` bytes at
  // once, the rest when the test calls __rest() (or a failure at __cut()).
  const holdBig = (first) => page.evaluate((n) => {
    const real = window.__fetch0 = window.__fetch0 || window.fetch;
    window.fetch = async (u, o) => {
      const r = await real(u, o);
      if (!String(u).startsWith('/rapi/album') || !String(u).includes('Big')) return r;
      const all = new Uint8Array(await r.arrayBuffer());
      const held = new Promise((go, stop) => { window.__rest = go; window.__cut = () => stop(new Error('cut')); });
      window.__held = true;
      const body = new ReadableStream({
        async start(c) {
          c.enqueue(all.slice(0, n));
          try { await held; c.enqueue(all.slice(n)); c.close(); } catch (e) { c.error(e); }
          window.__held = false;
        },
      });
      return new Response(body, { status: r.status, headers: r.headers });
    };
  }, first);
  const unhold = () => page.evaluate(() => { window.fetch = window.__fetch0; });
  const drawn = () => page.getAttribute('#wall', 'data-drawn');

  await t.test('the first chunk is drawn from the start of the reply, the rest of the wall once the reply is in', async () => {
    await holdBig(300000);
    try {
      await openWall(page, 'mom', 'Big');
      await waitFor(page, () => document.querySelector('#wall').getAttribute('data-drawn') === '600');
      assert.strictEqual(await page.evaluate(() => window.__held), true, 'drawn before the reply has ended');
      assert.strictEqual(await page.textContent('#wallCount'), BIG + ' 張照片');
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      assert.strictEqual(await drawn(), '600', 'nothing past the start of the reply');
      assert.strictEqual(await page.getAttribute('#wall', 'data-list'), '600');
      await page.evaluate(() => window.__rest());
      await waitFor(page, () => document.querySelector('#wall').getAttribute('data-drawn') === '1200');
      assert.strictEqual(await page.getAttribute('#wall', 'data-list'), String(BIG));
      await page.locator('#wall .wt').first().click();
      await page.waitForSelector('#viewer:not([hidden])');
      assert.match(await page.textContent('#vCap'), new RegExp('^1 / ' + BIG + '　'), 'the viewer pages through the whole list');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#viewer', { state: 'hidden' });

      await openWall(page, 'mom', 'Big');
      await waitFor(page, () => document.querySelector('#wall').getAttribute('data-drawn') === '600');
      await page.evaluate(() => window.__cut());
      await page.waitForSelector('#brErr');
      assert.strictEqual(await page.locator('#wall').count(), 0, 'a reply cut short leaves no half wall');
    } finally {
      await unhold();
    }
  });

  await t.test('day headings, the RAW badge, and the caption notes of photos without a capture time', async () => {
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
      ['#IMG_20240301_101500.jpg', '2024/03/01 10:15（依檔名）'],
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

  await t.test('a finished upload draws the wall again with the new photo', async () => {
    const tmp = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'thwall-'));
    try {
      jpeg(path.join(tmp, 'new.jpg'), { taken: '2024:06:02 10:00:00' });
      await openWall(page, 'mom', "Kim's (2024)");
      assert.strictEqual(await page.textContent('#wallCount'), '1 張照片');
      await page.waitForSelector('#brUp:not([hidden])');
      await page.click('#brUp');
      const [fc] = await Promise.all([page.waitForEvent('filechooser'), clickSheet(page, '#upFiles')]);
      await fc.setFiles([path.join(tmp, 'new.jpg')]);
      await waitFor(page, () => (document.querySelector('#wallCount') || {}).textContent === '2 張照片');
      assert.strictEqual(await tile(page, 'new.jpg').count(), 1);
    } finally { fs.rmSync(tmp, { recursive: true, force: true }); }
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
