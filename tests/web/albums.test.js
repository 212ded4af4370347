'use strict';
// Albums in the Files tab against the real server: phone albums synced by the test through the
// app's routes, person-made albums made, filled, shared, emptied and deleted through the page by
// the owner and by a member, with photos and videos made at test time.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, eachLook, expectToast, shotDir, sha, now, dev } = require('./household_fixture');
const { toRoots } = require('./files_fixture');
const { jpeg, video, recorder, waitFor, until } = require('./media_fixture');

const KEY = 'phone-backup-key';
const MAY = Math.floor(Date.UTC(2024, 4, 15, 12) / 1000);
const PHONE_TITLE = '海邊 <u>2023</u>', OWN_TITLE = 'Trip <i>2024</i>', KIM = 'Kim <u>K</u>';

// One request of the phone's app, proved by its backup key.
async function phone(srv, p, body) {
  const r = await fetch(srv.base + p, {
    method: 'POST',
    headers: { Cookie: 'th=dPhone.s-dPhone', 'Content-Type': 'application/json', 'X-TH': '1', 'X-TH-Backup': KEY, 'User-Agent': 'TarnholdApp/1.0' },
    body: JSON.stringify(body),
  });
  const j = await r.json();
  assert.strictEqual(r.status, 200, p + ': ' + JSON.stringify(j));
  return j;
}
async function ok(srv, id, p, body) {
  const r = await call(srv, id, p, body);
  assert.strictEqual(r.status, 200, p + ': ' + JSON.stringify(r.body));
  return r.body;
}

async function openHome(page) {
  await toRoots(page);
  await page.click('#brRoots [data-card="albums"]');
  await page.waitForSelector('#albHome');
}
function albTile(page, title) {
  return page.locator('#albHome .tile.alb').filter({ has: page.locator('.nm', { hasText: title }) });
}
async function openAlbum(page, title) {
  await openHome(page);
  await albTile(page, title).click();
  await page.waitForSelector('#albOne');
}
// No title or name of the server became markup, and nothing it carried ran.
async function noMarkup(page) {
  const bad = await page.evaluate(() => ({
    tags: document.querySelectorAll('#brBody u, #brBody i, #sheet u, #sheet i, #brTitle *').length,
    ran: !!window.__xss,
  }));
  assert.deepStrictEqual(bad, { tags: 0, ran: false });
}
async function bell(page, text) {
  await page.click('#bell');
  await page.waitForSelector('#sheet .ntrow');
  const row = page.locator('#sheet .ntrow', { hasText: text }).first();
  const icon = await row.locator('.ico').textContent();
  await row.click();
  return icon;
}

test('albums', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    // Kim's folder lies inside the owner's root, and the owner may see it: her photos show on
    // the owner's walls but are not the owner's to put into albums.
    const kimDir = path.join(d.mom, 'Kim');
    st.users[0].name = KIM;
    st.users[0].folder = kimDir;
    st.devices.find((x) => x.id === 'dKim').folder = kimDir;
    st.policy = { adminSees: true };
    st.devices.push(dev('dPhone', 'Mom iPhone', 'admin', { app: true, bkKey: sha(KEY) }));
    st.shares.push({ id: 'sh1', path: path.join(d.mom, 'Pics'), from: '@owner', to: 'uk', perm: 'ro', created: now() });
    const month = path.join(d.mom, '照片', 'iPhone 備份', '2024-05');
    for (const n of ['IMG_0001.jpg', 'IMG_0002.jpg', 'IMG_0003.jpg', 'IMG_0005.jpg']) jpeg(path.join(month, n), { color: 'blue' });
    fs.writeFileSync(path.join(month, 'IMG_0004.AAE'), '<plist/>');
    jpeg(path.join(d.mom, 'Pics', 'p1.jpg'), { color: 'green' });
    jpeg(path.join(d.mom, 'Pics', 'p2.jpg'), { color: 'yellow' });
    video(path.join(d.mom, 'Pics', 'v1.mp4'), { secs: 2 });
    jpeg(path.join(kimDir, 'Photos', 'k1.jpg'), { color: 'white' });
  });
  t.after(() => srv.stop());
  const month = path.join(dirs.mom, '照片', 'iPhone 備份', '2024-05');

  // The phone: two albums of the folder Trips, a cloud shared album, and the matches.
  await phone(srv, '/rapi/app/albums', {
    name: 'Mom iPhone',
    albums: [
      { id: 'A1', title: PHONE_TITLE, folder: ['Trips'], kind: 'user', items: ['a1', 'a2', 'a4', 'a5', 'a6', 'a7'] },
      { id: 'A2', title: 'Kyoto', folder: ['Trips', '2024'], kind: 'user', items: ['a3'] },
      { id: 'S1', title: 'Cloud <u>fam</u>', kind: 'shared', items: ['s1', 's2'] },
    ],
  });
  const item = (id, name) => ({ id, name, time: MAY, size: 0 });
  const map = await phone(srv, '/rapi/app/albums/map', {
    items: [item('a1', 'IMG_0001.jpg'), item('a2', 'IMG_0002.jpg'), item('a3', 'IMG_0003.jpg'), item('a4', 'IMG_0004.AAE'),
      item('a5', 'IMG_0005.jpg'), item('a6', 'IMG_0006.jpg')],
  });
  assert.strictEqual(map.found, 5);
  fs.rmSync(path.join(month, 'IMG_0005.jpg'));

  const own = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  t.after(() => own.close());
  const page = own.page;

  await t.test('the phone albums by their folders, and the cloud shared album', async () => {
    await openHome(page);
    const top = page.locator('#albPhone > .tile');
    assert.strictEqual(await top.count(), 1, 'one folder tile at the top level');
    assert.strictEqual(await top.locator('.nm').textContent(), 'Trips');
    assert.strictEqual(await top.locator('.sz').textContent(), '2 本相簿');
    assert.strictEqual(await top.locator('.quad img').count(), 2, 'the covers of both albums');
    assert.strictEqual(await page.textContent('#albCloud .tile .atag'), '非原檔');
    assert.strictEqual(await page.textContent('#albCloud .tile .nm'), 'Cloud <u>fam</u>');
    assert.ok(await page.isVisible('#albOwnHint'));
    assert.match(await page.textContent('#albSync'), /^上次同步：/);
    await top.click();
    await page.waitForSelector('#albHome[data-level="Trips"]');
    assert.strictEqual(await page.textContent('#brTitle'), 'Trips');
    const inside = await page.$$eval('#albPhone > .tile', (ts) => ts.map((x) => [x.className.split(' ')[1], x.querySelector('.nm').textContent]));
    assert.deepStrictEqual(inside, [['afold', '2024'], ['alb', PHONE_TITLE]]);
    await noMarkup(page);
    await page.click('#albPhone .afold');
    await page.waitForSelector('#albHome[data-level="Trips/2024"]');
    assert.deepStrictEqual(await page.$$eval('#albPhone .nm', (x) => x.map((e) => e.textContent)), ['Kyoto']);
  });

  await t.test('the download switch: a failed request turns back, a good one makes the tile read 不下載', async () => {
    await openHome(page);
    await page.click('#albPickDl');
    const sw = '#albDl input[data-dl="0"]';
    assert.ok(await page.isChecked(sw));
    assert.match(await page.textContent('#albDl .muted'), /^2 張 · 已下載 0 張$/);
    const route = '**/rapi/albums/shareddl';
    await page.route(route, (r) => r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"E:albumGone:"}' }));
    await page.click(sw);
    await expectToast(page, '這本相簿已經不存在，或不再分享給你');
    await waitFor(page, (s) => document.querySelector(s).checked, sw);
    await page.unroute(route);
    const sent = page.waitForResponse((r) => r.url().includes('/rapi/albums/shareddl'));
    await page.click(sw);
    assert.deepStrictEqual((await sent).request().postDataJSON(), { src: 'dPhone', id: 'S1', on: false });
    await page.click('#sheet [data-sclose]');
    await waitFor(page, () => (document.querySelector('#albCloud .atag') || {}).textContent === '不下載');
    await ok(srv, 'dOwn', '/rapi/albums/shareddl', { src: 'dPhone', id: 'S1', on: true });
  });

  await t.test('a phone album: the note, what is not backed up and why, moved files and other formats', async () => {
    await openHome(page);
    await page.click('#albPhone .afold');
    await albTile(page, PHONE_TITLE).click();
    await page.waitForSelector('#albOne');
    assert.strictEqual(await page.textContent('#brTitle'), PHONE_TITLE);
    assert.strictEqual(await page.textContent('#albNote'), 'Trips › ' + PHONE_TITLE + ' · 5 張');
    const lines = (sel) => page.$$eval(sel + ' b, ' + sel + ' p', (x) => x.map((e) => e.textContent));
    assert.deepStrictEqual(await lines('#albMissing'), ['還有 2 張還沒備份',
      '已經備份完的話，是對照不到檔案：備份裡沒有這個檔案 1 張；手機還沒送來 1 張', '例如：IMG_0006.jpg 2024-05']);
    assert.strictEqual(await page.textContent('#albMoved b'), '1 張找不到原本的檔案');
    assert.strictEqual(await page.textContent('#albOther b'), '1 張是還不能顯示的格式（AAE）');
    assert.strictEqual(await page.locator('#albGrid .wt').count(), 2);
    assert.strictEqual(await page.textContent('#albShare'), '分享給家人');
    assert.ok(!(await page.isVisible('#albAdd')) && !(await page.isVisible('#albSel')) && !(await page.isVisible('#albManage')));
    await page.click('#albGrid .wt');
    await page.waitForSelector('#viewer:not([hidden])');
    // The caption line as everywhere: the date and the time.
    assert.match(await page.textContent('#vCap'), /^1 \/ 2　[^　]+　\d{4}\/\d\d\/\d\d \d\d:\d\d$/);
    await page.keyboard.press('Escape');
    await noMarkup(page);
  });

  await t.test('from the keyboard: album tiles and an album photo open with Enter, and the viewer gives the focus back', async () => {
    await openHome(page);
    const tabTo = async (what, sel) => {
      for (let i = 0; i < 80; i++) {
        await page.keyboard.press('Tab');
        if (await page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), sel)) return;
      }
      assert.fail('Tab never reached ' + what);
    };
    await tabTo('the folder tile', '#albPhone .afold');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#albHome[data-level="Trips"]');
    await tabTo('the album tile', '#albPhone .alb');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#albOne #albGrid');
    await tabTo('a photo', '#albGrid .wt');
    const from = await page.evaluate(() => document.activeElement.getAttribute('data-i'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#viewer:not([hidden])');
    assert.ok(await page.evaluate(() => document.getElementById('viewer').contains(document.activeElement)), 'the viewer takes the focus');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-i')), from, 'the focus goes back to the photo');
  });

  await t.test("the app's albums event redraws the open album and reads /rapi/me again", async () => {
    const seen = recorder(page, '/rapi/');
    const from = seen.length;
    await page.evaluate(() => window.thNative('albums'));
    const asked = (p) => seen.slice(from).some((u) => u.pathname === p);
    await until(() => asked('/rapi/albums/items') && asked('/rapi/me'), 'the album and /rapi/me asked again');
    await page.waitForSelector('#albOne');
  });

  let albumID = '';
  await t.test('a new album: made, filled by picking photos and a video, and shared', async () => {
    await openHome(page);
    await page.click('#albNew');
    await page.waitForSelector('#alName');
    await page.keyboard.press('Enter');
    assert.ok(await page.$eval('#alName', (el) => el === document.activeElement), 'an empty name keeps the focus');
    await page.fill('#alName', OWN_TITLE);
    await page.keyboard.press('Enter');
    await expectToast(page, '已建立「' + OWN_TITLE + '」');
    await page.waitForSelector('#albOne #albNone');
    assert.strictEqual(await page.textContent('#albNone'), '還沒有照片。按「加入照片」把家裡的照片放進來。');
    // Cancelling the pick returns to the album.
    await page.click('#albAdd');
    await page.waitForSelector('#wall[data-drawn]');
    await page.click('#selEnd');
    await page.waitForSelector('#albOne #albNone');
    assert.strictEqual(await page.textContent('#brTitle'), OWN_TITLE);
    await page.click('#albAdd');
    await page.waitForSelector('#wall[data-drawn]');
    assert.strictEqual(await page.textContent('#brTitle'), '選擇照片');
    assert.strictEqual(await page.textContent('#selAlbAdd'), '加入「' + OWN_TITLE + '」');
    assert.deepStrictEqual(await page.$$eval('#brSelBar button', (b) => b.map((x) => x.id)), ['selAlbAdd', 'selEnd']);
    await page.click('#wall .wt[style*="%2FPics%2Fp1.jpg"]');
    await page.click('#wall .wt[style*="%2FPics%2Fp2.jpg"]');
    await page.click('#wall .wt.vid');
    await page.click('#selAlbAdd');
    await expectToast(page, '已加入 3 張到「' + OWN_TITLE + '」');
    await page.waitForSelector('#albGrid');
    assert.strictEqual(await page.locator('#albGrid .wt').count(), 3);
    assert.strictEqual(await page.locator('#albGrid .wt.vid').count(), 1);
    assert.strictEqual(await page.textContent('#albNote'), '3 張');
    await page.click('#albGrid .wt.vid');
    await page.waitForSelector('#backdrop.on #msPlay');
    await page.click('#sheet [data-sclose]');

    await page.click('#albShare');
    await page.waitForSelector('#alPeople');
    assert.strictEqual(await page.textContent('#alShareHint'), '打開的家人會收到通知，在「相簿」裡看得到這本相簿的照片。');
    const kim = page.locator('#alPeople .aperson', { hasText: KIM });
    assert.ok(await kim.locator('.asub').isHidden(), 'the add right shows only once the person is on');
    await kim.locator('input[data-to]').check();
    await kim.locator('input[data-add]').check();
    const sent = page.waitForRequest((r) => r.url().includes('/rapi/albums/share'));
    await page.click('#alShareSave');
    const body = (await sent).postDataJSON();
    assert.deepStrictEqual([body.src, body.to, body.add], ['~', ['uk'], ['uk']]);
    albumID = body.id;
    await expectToast(page, '已更新分享');
    await waitFor(page, () => (document.querySelector('#albShare') || {}).textContent === '分享給家人 · 已分享 1 人');
    await noMarkup(page);
  });

  const kim = await signedIn(srv, 'dKim', { viewport: { width: 390, height: 844 } });
  t.after(() => kim.close());
  const kp = kim.page;

  await t.test('a recipient: the notice opens the album; view only, it may remove only what it put in', async () => {
    assert.strictEqual(await bell(kp, '分享了相簿'), '📚', 'an album notice shows the album icon');
    await kp.waitForSelector('#albOne #albGrid');
    assert.strictEqual(await kp.textContent('#brTitle'), OWN_TITLE);
    assert.strictEqual(await kp.textContent('#albNote'), '3 張 · 來自 mom · 可以加照片');
    assert.ok(await kp.isVisible('#albAdd'));
    assert.ok(!(await kp.isVisible('#albSel')) && !(await kp.isVisible('#albShare')) && !(await kp.isVisible('#albManage')));
    await ok(srv, 'dKim', '/rapi/albums/add', { owner: '@owner', id: albumID, paths: [path.join(dirs.mom, 'Kim', 'Photos', 'k1.jpg')] });

    // The owner takes the add right away again.
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
    await openAlbum(page, OWN_TITLE);
    assert.deepStrictEqual(await page.$$eval('#albGrid .abyn', (x) => x.map((e) => e.textContent)), [KIM]);
    await page.click('#albShare');
    await page.locator('#alPeople .aperson', { hasText: KIM }).locator('input[data-add]').uncheck();
    await page.click('#alShareSave');
    await expectToast(page, '已更新分享');
    await noMarkup(page);

    await kp.click('#tabbar [data-tab="tBrowse"]');
    await kp.evaluate(() => window.thNative('albums'));
    await waitFor(kp, () => /只能看/.test((document.querySelector('#albNote') || {}).textContent || ''));
    assert.ok(!(await kp.isVisible('#albAdd')), 'no 加入照片 in a view-only album');
    assert.strictEqual(await kp.textContent('#albSel'), '選取');
    await kp.click('#albSel');
    await kp.click('#albGrid .wt[style*="p1.jpg"]');
    await expectToast(kp, '只能移除你自己放的照片');
    assert.strictEqual(await kp.locator('#albGrid .wt.sel').count(), 0);
    assert.deepStrictEqual(await kp.$$eval('#brSelBar button', (b) => b.map((x) => x.id)), ['selAlbRm', 'selEnd']);
    await kp.click('#albGrid .wt[style*="k1.jpg"]');
    await kp.click('#selAlbRm');
    await expectToast(kp, '已從相簿移除 1 張');
    await waitFor(kp, () => document.querySelectorAll('#albGrid .wt').length === 3);
    assert.ok(!(await kp.isVisible('#albSel')) && !(await kp.isVisible('#albAdd')), 'nothing of its own left: no 選取');
    await noMarkup(kp);
  });

  await t.test('screenshots of the albums home, one album and the share sheet', async () => {
    const dir = shotDir();
    await eachLook(srv, 'dOwn', page, async (lang, w) => {
      await openHome(page);
      await page.screenshot({ path: path.join(dir, `albums-${lang}-${w}.png`) });
      await albTile(page, OWN_TITLE).click();
      await page.waitForSelector('#albGrid');
      await page.screenshot({ path: path.join(dir, `album-${lang}-${w}.png`) });
      await page.click('#albShare');
      await page.waitForSelector('#alPeople');
      await page.screenshot({ path: path.join(dir, `album-share-${lang}-${w}.png`) });
      await page.click('#sheet [data-sclose]');
    });
    await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'zh-TW', detected: 'zh-TW' });
    await page.evaluate(() => localStorage.setItem('thLangPref', 'zh-TW'));
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
  });

  await t.test('manage: rename, delete after the confirmation; the notice of a deleted album', async () => {
    await openAlbum(page, OWN_TITLE);
    await page.click('#albManage');
    await page.fill('#alName', 'Renamed <i>x</i>');
    await page.click('#alRename');
    await waitFor(page, () => document.querySelector('#brTitle').textContent === 'Renamed <i>x</i>');
    await page.click('#albManage');
    await page.click('#alDelete');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '刪除相簿「Renamed <i>x</i>」？');
    await page.click('#alDelX');
    assert.strictEqual((await ok(srv, 'dOwn', '/rapi/albums')).own.length, 1, 'cancel deletes nothing');
    await page.click('#albManage');
    await page.click('#alDelete');
    await page.click('#alDelOk');
    await expectToast(page, '已刪除相簿「Renamed <i>x</i>」');
    await page.waitForSelector('#albHome #albOwnHint');
    await noMarkup(page);

    await bell(kp, '分享了相簿');
    await kp.waitForSelector('#brErr');
    assert.strictEqual(await kp.textContent('#brErr'), '這本相簿已經不存在，或不再分享給你');
  });

  await t.test("a member's photos outside its folder are skipped, through the file menu and the add sheet", async () => {
    const mine = await ok(srv, 'dKim', '/rapi/albums/create', { title: 'Kim album' });
    await toRoots(kp);
    await kp.locator('#brRoots .row', { hasText: 'Pics' }).first().click();
    await kp.waitForSelector('#brList [data-more]');
    await kp.locator('#brList .ent', { hasText: 'p1.jpg' }).locator('[data-more]').click();
    await kp.click('#emActs [data-em="album"]');
    await kp.waitForSelector('#apList');
    assert.deepStrictEqual(await kp.$$eval('#apList .row b', (x) => x.map((e) => e.textContent)), ['新增相簿', 'Kim album']);
    await kp.click('#apList [data-ap="0"]');
    await expectToast(kp, '已加入 0 張到「Kim album」 · 1 張不是你的照片，沒有加入');
    assert.ok(await kp.evaluate(() => document.querySelector('#toast').classList.contains('err')), 'nothing added is an error');
    assert.strictEqual((await ok(srv, 'dKim', '/rapi/albums/items?owner=&src=~&id=' + mine.id)).items.length, 0);
  });

  await t.test("picking 1,000 photos sends 400, 400 and 200 paths and one toast with the sums, the member's one skipped", async () => {
    const many = path.join(dirs.mom, 'Many');
    fs.mkdirSync(many);
    const one = path.join(dirs.mom, 'Pics', 'p1.jpg');
    for (let i = 0; i < 999; i++) fs.copyFileSync(one, path.join(many, 'm' + String(i).padStart(4, '0') + '.jpg'));
    await ok(srv, 'dOwn', '/rapi/albums/create', { title: 'Big' });
    await openAlbum(page, 'Big');
    const batches = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/rapi/albums/add') batches.push(r.postDataJSON().paths.length); });
    await page.click('#albAdd');
    await page.waitForSelector('#wall[data-drawn]');
    const pick = '#wall .wt[style*="%2FMany%2F"], #wall .wt[style*="%2FKim%2FPhotos%2Fk1.jpg"]';
    await page.waitForFunction((sel) => {
      window.scrollTo(0, document.body.scrollHeight);
      return document.querySelectorAll(sel).length === 1000;
    }, pick, { timeout: 60000 });
    await page.evaluate((sel) => document.querySelectorAll(sel).forEach((el) => el.click()), pick);
    assert.strictEqual(await page.textContent('#selN'), '已選 1000 項');
    await page.click('#selAlbAdd');
    await expectToast(page, '已加入 999 張到「Big」 · 1 張不是你的照片，沒有加入');
    assert.deepStrictEqual(batches, [400, 400, 200]);
    await page.waitForSelector('#albGrid');
    assert.strictEqual(await page.textContent('#albNote'), '999 張');
  });

  await t.test("the app's own photo wall hands its photos to the add sheet", async () => {
    await page.evaluate((p) => window.thNative('addToAlbum', { paths: [p] }), path.join(dirs.mom, 'Pics', 'p2.jpg'));
    await page.waitForSelector('#apList');
    await page.locator('#apList .row', { hasText: 'Big' }).click();
    await expectToast(page, '已加入 1 張到「Big」');
    assert.deepStrictEqual([own.errors, kim.errors], [[], []]);
  });
});
