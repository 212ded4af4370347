'use strict';
// Network folders inside the Files tab: finding servers from the add sheet, browsing a share
// with its own item menu and viewer, copying through the picker's location chips, and a share
// that asks for its password again.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { household, signedIn, call } = require('./household_fixture');
const { clickSheet, expectToast, toRoots } = require('./files_fixture');
const { smbServer } = require('./smb_fixture');

const XNAME = '<img src=x onerror=window.__x=1>NAS';

function jpeg(p) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', '-f', 'lavfi', '-i', 'testsrc=size=640x480', '-frames:v', '1', p]);
  if (r.status !== 0) throw new Error('ffmpeg: ' + r.stderr);
  fs.chmodSync(p, 0o666);
}

// The next listing of a network path is answered smbNeedPass (the server lost the password),
// the ones after it reach the server; count() is the number of listings asked for.
async function refuseNextListing(page) {
  let asked = 0;
  const listing = (u) => u.pathname === '/rapi/list' && (u.searchParams.get('path') || '').startsWith('smb://');
  await page.route(listing, async (route) => {
    if (asked++ === 0) return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"E:smbNeedPass:"}' });
    return route.continue();
  });
  return { count: () => asked, done: () => page.unroute(listing) };
}

test('network folders in the Files tab', async (t) => {
  const smb = await smbServer(4455, 'alice', 'secret1');
  fs.mkdirSync(path.join(smb.share, 'sub'));
  fs.writeFileSync(path.join(smb.share, 'sub', 'inner.txt'), 'inside');
  fs.writeFileSync(path.join(smb.share, 'notes.txt'), 'from the share');
  jpeg(path.join(smb.share, 'pic.jpg'));
  for (const f of ['sub', 'notes.txt']) fs.chmodSync(path.join(smb.share, f), 0o777);
  const { srv, dirs } = await household((st) => {
    st.mounts = [{ id: 'nasA', owner: '@owner', name: 'Attic NAS', host: '127.0.0.1', port: 4455, share: 'photos', user: 'alice', remember: false, created: 1 }];
  });
  assert.strictEqual((await call(srv, 'dOwn', '/rapi/smb/unlock', { id: 'nasA', pass: 'secret1' })).status, 200);
  const own = await signedIn(srv, 'dOwn');
  t.after(async () => { await own.close(); await srv.stop(); smb.stop(); });
  const page = own.page;
  const openShare = async () => {
    await toRoots(page);
    await page.click('#brRoots .nasrow[data-mount="0"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#brList .ent .nm')].some((e) => e.textContent === 'notes.txt'));
  };

  await t.test('the add sheet finds servers and a chip fills the address', async () => {
    await toRoots(page);
    await page.click('#brNasAdd');
    await page.waitForSelector('#backdrop.on #nasFind');
    assert.strictEqual(await page.textContent('#nasFind'), '搜尋家裡的網路資料夾');
    let release;
    const held = new Promise((res) => { release = res; });
    let reply = { items: [{ name: XNAME, host: '10.77.0.9', port: 4450 }, { name: 'Zed', host: '10.77.0.10', port: 445 }] };
    await page.route('**/rapi/smb/discover', async (route) => {
      await held;
      await route.fulfill({ status: reply.status || 200, contentType: 'application/json', body: JSON.stringify(reply.body || reply) });
    });
    await page.click('#nasFind');
    await page.waitForFunction(() => document.querySelector('#nasFind').disabled && document.querySelector('#nasFound').textContent === '尋找中…');
    release();
    await page.waitForSelector('#nasFound .fchip');
    assert.deepStrictEqual(await page.$$eval('#nasFound .fchip', (cs) => cs.map((c) => c.textContent)), [XNAME, 'Zed']);
    assert.strictEqual(await page.$$eval('#nasFound img', (x) => x.length), 0);
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);
    assert.ok(!(await page.$eval('#nasFind', (b) => b.disabled)));
    await page.click('#nasFound .fchip >> nth=0');
    assert.strictEqual(await page.inputValue('#nasAddr'), '10.77.0.9:4450');
    assert.strictEqual(await page.inputValue('#nasName'), XNAME);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'nasUser');
    await page.fill('#nasName', 'Kept');
    await page.click('#nasFound .fchip >> nth=1');
    assert.strictEqual(await page.inputValue('#nasAddr'), '10.77.0.10');
    assert.strictEqual(await page.inputValue('#nasName'), 'Kept', 'a name typed stays');

    reply = { items: [] };
    await page.click('#nasFind');
    await page.waitForFunction(() => document.querySelector('#nasFound').textContent.startsWith('沒有找到'));
    assert.strictEqual(await page.textContent('#nasFound'), '沒有找到（Windows 電腦通常不會出現），請直接輸入名稱或 IP 位址。');
    reply = { status: 400, body: { error: 'E:demoReadOnly:' } };
    await page.click('#nasFind');
    await page.waitForFunction(() => !document.querySelector('#nasFound').textContent.startsWith('沒有找到') &&
      !document.querySelector('#nasFind').disabled);
    assert.notStrictEqual(await page.textContent('#nasFound'), '');
    await page.unroute('**/rapi/smb/discover');
    await clickSheet(page, '#nasX');
  });

  await t.test("a network file's menu and viewer leave out what shares cannot do", async () => {
    await openShare();
    assert.ok(await page.isHidden('#brStar'));
    await page.locator('#brList .ent', { hasText: 'notes.txt' }).locator('[data-more]').click();
    await page.waitForSelector('#emActs');
    const acts = await page.$$eval('#emActs [data-em]', (bs) => bs.map((b) => b.getAttribute('data-em')));
    assert.deepStrictEqual(acts, ['rename', 'move', 'copy', 'dl', 'delete', 'cancel']);
    await clickSheet(page, '[data-em="cancel"]');
    await page.locator('#brList .ent', { hasText: 'pic.jpg' }).click();
    await page.waitForSelector('#viewer:not([hidden])');
    assert.ok(await page.isHidden('#vInfo'));
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
  });

  await t.test('copying through the picker chips shows the copy toasts', async () => {
    await openShare();
    await page.locator('#brList .ent', { hasText: 'notes.txt' }).locator('[data-more]').click();
    await clickSheet(page, '[data-em="copy"]');
    await page.waitForSelector('#dpLoc');
    assert.deepStrictEqual(await page.$$eval('#dpLoc .fchip', (cs) => cs.map((c) => [c.textContent, c.classList.contains('on')])),
      [['我的資料夾', false], ['Attic NAS', true]]);
    assert.strictEqual(await page.textContent('#dpPath'), 'Attic NAS');
    assert.strictEqual(await page.$('#dpUp'), null);
    await page.locator('#dpList [data-dp]', { hasText: 'sub' }).click();
    await page.waitForFunction(() => document.querySelector('#dpPath').textContent === 'Attic NAS/sub');
    assert.ok(await page.$('#dpUp'));
    // An owner's own location is the base folder, which holds her root.
    await page.click('#dpLoc .fchip >> nth=0');
    await page.waitForFunction(() => document.querySelector('#dpLoc .fchip').classList.contains('on') && !document.querySelector('#dpUp'));
    await page.locator('#dpList [data-dp]', { hasText: 'mom' }).click();
    await page.waitForFunction(() => document.querySelector('#dpPath').textContent === '我的資料夾');
    await page.fill('#dpNew', 'From NAS');
    await page.click('#dpMk');
    await page.waitForFunction(() => document.querySelector('#dpPath').textContent === '我的資料夾/From NAS');
    await page.click('#dpUse');
    await expectToast(page, '複製中，檔案大會需要一點時間…');
    await expectToast(page, '已複製 1 個');
    assert.strictEqual(fs.readFileSync(path.join(dirs.mom, 'From NAS', 'notes.txt'), 'utf8'), 'from the share');
    assert.ok(fs.existsSync(path.join(smb.share, 'notes.txt')));
  });

  await t.test('a share that lost its password offers to connect and draws the folder after', async () => {
    await openShare();
    // The server forgot the password (a restart): the next listing is refused once.
    const refusal = await refuseNextListing(page);
    await page.locator('#brList .ent', { hasText: 'sub' }).click();
    await page.waitForSelector('#brConnect');
    assert.strictEqual(await page.textContent('#brErr'), '要輸入這個網路資料夾的密碼');
    assert.strictEqual(await page.textContent('#brConnect'), '連線');
    await page.click('#brConnect');
    await page.waitForSelector('#backdrop.on #nasUPass');
    await page.fill('#nasUPass', 'secret1');
    await clickSheet(page, '#nasUGo');
    await page.waitForFunction(() => [...document.querySelectorAll('#brList .ent .nm')].some((e) => e.textContent === 'inner.txt'));
    assert.strictEqual(refusal.count(), 2);
    assert.strictEqual(await page.$('#brErr'), null);
    await refusal.done();
  });

  await t.test('the same flow in English', async () => {
    await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'en', detected: 'en' });
    await page.evaluate(() => localStorage.setItem('thLangPref', 'en'));
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
    await toRoots(page);
    await page.click('#brNasAdd');
    await page.waitForSelector('#backdrop.on #nasFind');
    assert.strictEqual(await page.textContent('#nasFind'), 'Find shares on my network');
    let release;
    const held = new Promise((res) => { release = res; });
    await page.route('**/rapi/smb/discover', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: '{"items":[]}' });
    });
    await page.click('#nasFind');
    await page.waitForFunction(() => document.querySelector('#nasFind').disabled && document.querySelector('#nasFound').textContent === 'Searching…');
    release();
    await page.waitForFunction(() => !document.querySelector('#nasFind').disabled);
    assert.strictEqual(await page.textContent('#nasFound'), 'Nothing found (Windows PCs usually do not show up). Enter the name or IP address.');
    await page.unroute('**/rapi/smb/discover');
    await clickSheet(page, '#nasX');

    await openShare();
    await page.locator('#brList .ent', { hasText: 'notes.txt' }).locator('[data-more]').click();
    await clickSheet(page, '[data-em="copy"]');
    await page.waitForSelector('#dpLoc');
    assert.deepStrictEqual(await page.$$eval('#dpLoc .fchip', (cs) => cs.map((c) => c.textContent)), ['My folder', 'Attic NAS']);
    await page.locator('#dpList [data-dp]', { hasText: 'sub' }).click();
    await page.waitForFunction(() => document.querySelector('#dpPath').textContent === 'Attic NAS/sub');
    await page.click('#dpUse');
    await expectToast(page, 'Copying; large files take a while…');
    await expectToast(page, 'Copied 1');
    assert.strictEqual(fs.readFileSync(path.join(smb.share, 'sub', 'notes.txt'), 'utf8'), 'from the share');

    const refusal = await refuseNextListing(page);
    await page.locator('#brList .ent', { hasText: 'sub' }).click();
    await page.waitForSelector('#brConnect');
    assert.strictEqual(await page.textContent('#brErr'), 'Enter the password for this network share');
    assert.strictEqual(await page.textContent('#brConnect'), 'Connect');
    await refusal.done();
    assert.deepStrictEqual(own.errors, []);
  });
});
