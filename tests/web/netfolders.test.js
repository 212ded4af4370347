'use strict';
// Network shares on the roots screen: adding one, a locked one asking for its password first,
// removal, and names shown as text.
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn } = require('./household_fixture');
const { clickSheet, expectToast, toRoots } = require('./files_fixture');
const { smbServer } = require('./smb_fixture');

const XNAME = '<img src=x onerror=window.__x=1>';

test('network shares on the roots screen', async (t) => {
  const smb = await smbServer(4450, 'alice', 'secret1');
  const { srv } = await household((st) => {
    // A folder whose password was kept in memory only, so it is locked after this start.
    st.mounts = [{ id: 'lockedA', owner: '@owner', name: 'Study PC', host: '127.0.0.1', port: 4450, share: 'photos', user: 'alice', remember: false, created: 1 }];
  });
  const own = await signedIn(srv, 'dOwn');
  t.after(async () => { await own.close(); await srv.stop(); smb.stop(); });
  const page = own.page;

  await t.test('adding a share shows the waiting label, the toast and its row', async () => {
    await toRoots(page);
    await page.click('#brNasAdd');
    await page.waitForSelector('#backdrop.on #nasAddr');
    assert.strictEqual(await page.getAttribute('#nasAddr', 'placeholder'), '例：192.168.1.10/家人');
    assert.ok(await page.isChecked('#nasRem'));
    await page.fill('#nasAddr', '127.0.0.1:4450/photos');
    await page.fill('#nasUser', 'alice');
    await page.fill('#nasPass', 'secret1');
    await page.fill('#nasName', XNAME);
    let release;
    const held = new Promise((res) => { release = res; });
    await page.route('**/rapi/smb/save', async (route) => { await held; await route.continue(); });
    await page.click('#nasSave');
    await page.waitForFunction(() => { const b = document.querySelector('#nasSave'); return b && b.disabled && b.textContent === '連線測試中…'; });
    release();
    await expectToast(page, '已加入網路資料夾');
    await page.unroute('**/rapi/smb/save');
    await page.waitForFunction((n) => [...document.querySelectorAll('#brRoots .nasrow .nm')].some((e) => e.textContent === n), XNAME);
    const rows = await page.$$eval('#brRoots .nasrow', (rs) => rs.map((r) => [r.querySelector('.nm').textContent, r.querySelector('.muted').textContent]));
    assert.deepStrictEqual(rows, [['Study PC', '127.0.0.1:4450/photos · alice · 要輸入密碼'], [XNAME, '127.0.0.1:4450/photos · alice']]);
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);
    assert.strictEqual(await page.$$eval('#brRoots .nasrow img', (x) => x.length), 0);
  });

  await t.test('a locked share asks for its password before it opens', async () => {
    await page.click('#brRoots .nasrow[data-mount="0"]');
    await page.waitForSelector('#backdrop.on #nasUPass');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '連到「Study PC」');
    assert.strictEqual(await page.evaluate(() => document.activeElement && document.activeElement.id), 'nasUPass');
    assert.ok(!(await page.isChecked('#nasURem')));
    let unlocked = false;
    page.on('request', (r) => { if (r.url().includes('/rapi/smb/unlock')) unlocked = true; });
    await page.fill('#nasUPass', 'secret1');
    await clickSheet(page, '#nasUGo');
    // The unlock signs in to the real Samba server, which the start of a full run slows down.
    await page.waitForFunction(() => !document.querySelector('#backdrop.on'), null, { timeout: 90000 });
    assert.ok(unlocked);
  });

  await t.test('removing asks with the share name first', async () => {
    await toRoots(page);
    await page.click('#brRoots [data-nasedit="0"]');
    await clickSheet(page, '#nasRm');
    await page.waitForSelector('#backdrop.on [data-ok]');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '移除「Study PC」？（只是不再連線，對方的檔案不會被刪除）');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '已移除');
    await page.waitForFunction(() => document.querySelectorAll('#brRoots .nasrow').length === 1);
  });
});
