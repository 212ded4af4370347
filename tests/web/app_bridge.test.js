'use strict';
// The page inside the companion app: a stub "thapp" message handler records what the page
// sends, and the test plays the app's events through thNative.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, dev, PIN, clickSheet, expectToast } = require('./household_fixture');

const UA = (build) => 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 ' +
  'TarnholdApp/1.0' + (build ? ' TarnholdBuild/' + build : '');

function inApp(srv, id, build) {
  return signedIn(srv, id, { userAgent: UA(build), viewport: { width: 390, height: 844 } });
}
// Installs the stub before any script of the page runs, then reloads into the tabs.
async function stub(br) {
  await br.context.addInitScript(() => {
    window.__sent = [];
    window.webkit = { messageHandlers: { thapp: { postMessage: (m) => window.__sent.push(JSON.parse(JSON.stringify(m))) } } };
  });
  await br.page.reload();
  await br.page.waitForSelector('#tabbar:not([hidden])');
}
const sent = (page) => page.evaluate(() => window.__sent);
const native = (page, ev, data) => page.evaluate(([e, d]) => window.thNative(e, d), [ev, data]);
async function openMom(page, sub) {
  await page.click('#tabbar [data-tab="tBrowse"]');
  await page.waitForSelector('#brBody > *');
  while (await page.isVisible('#brBack')) await page.click('#brBack');
  await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
  if (sub) await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: sub }) }).first().click();
  await page.waitForSelector('#brList');
}

test('the page inside the companion app', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    st.devices.push(dev('dApp', 'iPhone App', 'admin', { app: true }));
    fs.mkdirSync(path.join(d.mom, 'Trips', 'Day1'), { recursive: true });
    fs.writeFileSync(path.join(d.mom, 'Trips', 'a.jpg'), 'x');
  });
  t.after(() => srv.stop());
  await call(srv, 'dApp', '/rapi/pin/unlock', { code: PIN });
  const br = await inApp(srv, 'dApp', 98);
  t.after(() => br.close());
  await stub(br);
  const page = br.page;

  await t.test('the page says it is ready and hides the text-size rows', async () => {
    const s = await sent(page);
    assert.deepStrictEqual(s[0], { t: 'ready' });
    assert.ok(s.some((m) => m.t === 'unlocked'));
    assert.ok(await page.evaluate(() => document.documentElement.classList.contains('inapp')));
    await page.click('#btnMe');
    await page.click('#meViews [data-grp="mg.view"]');
    await page.waitForSelector('#meViews [data-row="lang"]');
    assert.strictEqual(await page.$('#meViews [data-row="zoom"]'), null);
    await page.click('#setBack');
  });

  await t.test('build 98 offers the folder choice, which the app runs and reports in its panel', async () => {
    await openMom(page, 'Trips');
    await page.click('#brUp');
    await clickSheet(page, '#upDir');
    assert.deepStrictEqual((await sent(page)).filter((m) => m.t === 'upFolder'), [{ t: 'upFolder', dir: path.join(dirs.mom, 'Trips') }]);
    await native(page, 'upFolder', { state: 'running', name: 'Trip 2024', i: 2, n: 5, sent: 40, total: 100, file: 'IMG_2.JPG' });
    await page.waitForSelector('#upfLine');
    assert.strictEqual(await page.textContent('#upfLine'), 'Trip 2024：第 2／5 個　40%');
    assert.strictEqual(await page.textContent('#upfFile'), 'IMG_2.JPG');
    await page.click('#upfStop');
    assert.ok((await sent(page)).some((m) => m.t === 'upFolderCancel'));
    await native(page, 'upFolder', { state: 'done', n: 5, fail: 0 });
    await expectToast(page, '資料夾上傳完成，共 5 個檔案');
    assert.ok(await page.isHidden('#upfLine').catch(() => true));
  });

  await t.test('a 480 ms press opens the entry menu with a haptic', async () => {
    const row = page.locator('#brList .ent', { hasText: 'a.jpg' });
    const box = await row.boundingBox();
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.waitForSelector('#emTitle', { timeout: 5000 });
    await page.mouse.up();
    assert.strictEqual(await page.textContent('#emTitle'), 'a.jpg');
    assert.ok((await sent(page)).some((m) => m.t === 'haptic' && !m.k));
  });

  await t.test('"back" closes the open sheet first, then goes up one folder', async () => {
    await native(page, 'back');
    await page.waitForSelector('#backdrop:not(.on)');
    assert.strictEqual(await page.textContent('#brTitle'), 'Trips');
    await native(page, 'back');
    await page.waitForFunction(() => document.querySelector('#brTitle').textContent === 'mom');
  });

  await t.test('"refresh" reloads the folder and answers refreshDone', async () => {
    const [resp] = await Promise.all([page.waitForResponse((r) => r.url().includes('/rapi/list')), native(page, 'refresh')]);
    assert.strictEqual(resp.status(), 200);
    await page.waitForFunction(() => window.__sent.some((m) => m.t === 'refreshDone'));
  });

  await t.test('turning Face ID on stores a key; the app refusing it turns the key off again', async () => {
    await page.click('#btnMe');
    await page.click('#meViews [data-grp="pn.secTitle"]');
    await page.waitForSelector('#meViews [data-row="face"]');
    assert.match(await page.textContent('#meViews [data-row="face"]'), /上鎖時用 Face ID 解開/);
    const [resp] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/rapi/app/key')), page.click('#meViews [data-row="face"]')]);
    const key = (await resp.json()).key;
    await page.waitForFunction(() => window.__sent.some((m) => m.t === 'faceSave'));
    assert.deepStrictEqual((await sent(page)).filter((m) => m.t === 'faceSave'), [{ t: 'faceSave', key }]);
    const [off] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/rapi/app/keyoff')), native(page, 'faceSaved', false)]);
    assert.strictEqual(off.status(), 200);
    await expectToast(page, '沒有開啟 Face ID（取消或這支 iPhone 沒有設定 Face ID）');
    assert.ok(await page.$('#toast.err'));
  });

  await t.test('"faceKey" unlocks the lock; a key the server no longer knows is forgotten', async () => {
    const k = await call(srv, 'dApp', '/rapi/app/key', {});
    await native(page, 'state', { face: true });
    await call(srv, 'dApp', '/rapi/pin/lock', {});
    await page.evaluate(() => window.pinShow('appLocked'));
    await page.waitForSelector('#pinFace');
    assert.strictEqual(await page.textContent('#pinFace'), '用 Face ID 解鎖');
    assert.ok((await sent(page)).some((m) => m.t === 'faceUnlock'));
    const [un] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/rapi/pin/appunlock')), native(page, 'faceKey', k.body.key)]);
    assert.strictEqual(un.status(), 200, await un.text());
    await page.waitForSelector('#pinLayer', { state: 'hidden' });

    await call(srv, 'dApp', '/rapi/pin/lock', {});
    await page.evaluate(() => window.pinShow('appLocked'));
    await page.waitForSelector('#pinFace');
    await native(page, 'faceKey', 'not-the-key');
    await expectToast(page, await page.evaluate(() => window.t('err.appNoKey')));
    await page.waitForFunction(() => window.__sent.some((m) => m.t === 'faceForget'));
    assert.strictEqual(await page.$('#pinFace'), null);
  });

  await t.test('a sign-in code that arrives while locked is approved after the unlock', async () => {
    const qr = await fetch(srv.base + '/rapi/join/qr', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-TH': '1' },
      body: JSON.stringify({ name: 'Study PC' }) }).then((r) => r.json());
    br.posts.length = 0;
    await native(page, 'loginCode', qr.code);
    await page.evaluate(() => fetch('/health').then((r) => r.text()));
    assert.ok(!br.posts.includes('/rapi/mydev/code'));
    for (const d of PIN) await page.click(`#pinKeys [data-k="${d}"]`);
    await page.waitForSelector('#pinLayer', { state: 'hidden' });
    await page.waitForFunction(() => /Study PC/.test(document.querySelector('#sheet').textContent));
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '「Study PC」已登入');
  });

  await t.test('"pull" is off while the photo viewer is open and on again after it', async () => {
    await openMom(page, 'Trips');
    await page.evaluate(() => { window.__sent = []; });
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: 'a.jpg' }) }).first().click();
    await page.waitForSelector('#viewer:not([hidden])');
    const pulls = async () => (await sent(page)).filter((m) => m.t === 'pull');
    assert.deepStrictEqual(await pulls(), [{ t: 'pull', on: false }]);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#viewer', { state: 'hidden' });
    assert.deepStrictEqual(await pulls(), [{ t: 'pull', on: false }, { t: 'pull', on: true }]);
  });

  await t.test('build 97 gets no folder choice', async () => {
    const old = await inApp(srv, 'dApp', 97);
    try {
      await stub(old);
      await openMom(old.page, 'Trips');
      const [fc] = await Promise.all([old.page.waitForEvent('filechooser'), old.page.click('#brUp')]);
      assert.ok(fc.isMultiple());
      assert.strictEqual(await old.page.$('#upDir'), null);
    } finally { await old.close(); }
  });
});
