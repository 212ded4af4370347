'use strict';
// The Files tab against the real server: roots, listings, filters, sorting, file operations
// and favourites, for the owner and a member.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, dev, now, PIN } = require('./household_fixture');
const { XSS, put, clickSheet, expectToast, toFiles, openPath, names } = require('./files_fixture');

test('the Files tab of the owner and of a member', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    st.policy = { adminSees: true };
    st.devices.find((x) => x.id === 'dKim').canUpload = true;
    st.devices.push(dev('dOwn2', 'Mom phone', 'admin'));
    put(path.join(d.mom, 'Sort', 'file2.txt'), 10);
    put(path.join(d.mom, 'Sort', 'file10.txt'), 20);
    put(path.join(d.mom, 'Sort', 'big.bin'), 5000);
    put(path.join(d.mom, 'Sort', 'a.txt'), 1);
    fs.mkdirSync(path.join(d.mom, 'Sort', 'Zeta'), { recursive: true });
    fs.mkdirSync(path.join(d.mom, 'Sort', 'alpha'), { recursive: true });
    const bk = path.join(d.mom, 'iPhone 備份');
    put(path.join(bk, 'p1.jpg'), 50);
    put(path.join(bk, 'report.pdf'), 50);
    put(path.join(bk, 'notes.bin'), 50);
    fs.mkdirSync(path.join(bk, '2024-05'), { recursive: true });
    put(path.join(d.mom, 'Legacy', 'x.jpg'), 10);
    put(path.join(d.mom, 'Ops', 'report.final.pdf'), 10);
    for (let i = 1; i <= 5; i++) put(path.join(d.mom, 'Five', `e${i}.txt`), i);
    put(path.join(d.mom, 'Trips', XSS), 10);
    put(path.join(d.mom, 'Shared', 'doc.pdf'), 10);
    put(path.join(d.kim, 'Photos', 'k.jpg'), 10);
    st.shares.push({ id: 'sh1', path: path.join(d.mom, 'Trips'), from: '@owner', to: 'uk', perm: 'ro', noDl: true, created: now() });
    st.shares.push({ id: 'sh2', path: path.join(d.mom, 'Shared'), from: '@owner', to: 'uk', perm: 'rw', noDl: false, created: now() });
  });
  const own = await signedIn(srv, 'dOwn');
  const kim = await signedIn(srv, 'dKim');
  t.after(async () => { await own.close(); await kim.close(); await srv.stop(); });
  const page = own.page;
  const alerts = [];
  for (const b of [own, kim]) b.page.on('dialog', (d) => { alerts.push(d.message()); d.dismiss(); });
  await page.evaluate(() => {});

  await t.test('the roots screen lists its sections in order, and the favourites reset brings the defaults back', async () => {
    await toFiles(page);
    const secs = await page.$$eval('#brRoots [data-sec]', (els) => els.map((e) => e.getAttribute('data-sec')));
    assert.deepStrictEqual(secs, ['cards', 'recent', 'vault', 'favs', 'mine', 'members', 'trash', 'nas']);
    assert.deepStrictEqual(await page.$$eval('#brRoots [data-card]', (b) => b.map((x) => x.getAttribute('data-card'))), ['photo', 'video', 'doc', 'albums']);
    assert.match(await page.textContent('#rs_members'), /Kim/);
    const favs = await page.$$eval('#rs_favs .rrow .nm', (els) => els.map((e) => e.textContent));
    assert.ok(favs.length >= 3, JSON.stringify(favs));
    await page.click('#rs_favs [data-unfav]');
    await expectToast(page, '已從常用資料夾移除：' + favs[0]);
    await page.waitForFunction((n) => document.querySelectorAll('#rs_favs .rrow').length === n, favs.length - 1);
    await page.click('#brFavReset');
    await expectToast(page, '常用資料夾已恢復預設');
    await page.waitForFunction((n) => document.querySelectorAll('#rs_favs .rrow').length === n, favs.length);
  });

  await t.test('a member sees her folder and the shares to her, and finds no way up from her folder', async () => {
    const p = kim.page;
    await toFiles(p);
    assert.match(await p.textContent('#rs_mine'), /kim/);
    const shared = await p.$$eval('#rs_shared .rrow', (rs) => rs.map((r) => [r.querySelector('.nm').textContent, r.querySelector('.muted').textContent]));
    const owner = /來自 (.+?) ·/.exec(shared[0][1])[1];
    assert.deepStrictEqual(shared.sort(), [['Shared', `來自 ${owner} · 可修改`], ['Trips', `來自 ${owner} · 唯讀 · 不可下載`]]);
    const [resp] = await Promise.all([p.waitForResponse((r) => r.url().includes('/rapi/list')), p.click('#rs_mine .row')]);
    assert.strictEqual((await resp.json()).parent, null);
    await p.waitForSelector('#brList');
    await p.click('#brBack');
    await p.waitForSelector('#brRoots');
    assert.ok(await p.isHidden('#brBack'));
  });

  await t.test('a phone-backup folder opens as the photo wall; 文件 makes a listing of documents for every device of the person', async () => {
    await openPath(page, 'mom', 'iPhone 備份');
    await page.waitForSelector('[data-frame="wall"]');
    assert.deepStrictEqual(await page.$$eval('#brFilter .fchip.on', (b) => b.map((x) => x.getAttribute('data-show'))), ['photo', 'video']);
    await page.click('#brFilter [data-show="doc"]');
    assert.deepStrictEqual((await names(page)).sort(), ['2024-05', 'report.pdf']);
    await call(srv, 'dOwn2', '/rapi/pin/unlock', { code: PIN });
    const two = await signedIn(srv, 'dOwn2');
    try {
      await openPath(two.page, 'mom', 'iPhone 備份');
      assert.deepStrictEqual((await names(two.page)).sort(), ['2024-05', 'report.pdf']);
    } finally { await two.close(); }
    await page.click('#brFilter [data-show="all"]');
    assert.strictEqual((await names(page)).length, 4);
  });

  await t.test('a value an older page left under "thMode:" is honoured once and moved to the person', async () => {
    const p = path.join(dirs.mom, 'Legacy');
    await page.evaluate((k) => localStorage.setItem('thMode:' + k, 'album'), p);
    const req = page.waitForRequest((r) => r.url().endsWith('/rapi/me/show'));
    await openPath(page, 'mom', 'Legacy');
    await page.waitForSelector('[data-frame="wall"]');
    assert.strictEqual(await page.evaluate((k) => localStorage.getItem('thMode:' + k), p), null);
    assert.deepStrictEqual((await req).postDataJSON(), { path: p, show: 'photo' });
  });

  await t.test('sorting: natural names, size descending with folders first, kept per context', async () => {
    await openPath(page, 'mom', 'Sort');
    assert.deepStrictEqual(await names(page), ['alpha', 'Zeta', 'a.txt', 'big.bin', 'file2.txt', 'file10.txt']);
    await page.selectOption('#brSort', 'size');
    assert.deepStrictEqual(await names(page), ['Zeta', 'alpha', 'big.bin', 'file10.txt', 'file2.txt', 'a.txt']);
    await page.click('#brView [data-layout="list"]');
    await page.reload();
    await openPath(page, 'mom', 'Sort');
    assert.strictEqual(await page.inputValue('#brSort'), 'size');
    assert.ok(await page.$('#brList.lrows'));
    assert.deepStrictEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('thView:files'))), { layout: 'list', sort: 'size', desc: true });
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('thView:coll')), null);
    await page.selectOption('#brSort', 'name');
    await page.click('#brView [data-layout="small"]');
  });

  await t.test('new folder, new name with the stem selected, delete after both confirmations', async () => {
    await openPath(page, 'mom', 'Ops');
    await page.click('#brNew');
    await page.fill('#nmIn', '  Receipts  ');
    await page.click('#nmOk');
    await expectToast(page, '已新增「Receipts」');
    await page.waitForFunction(() => [...document.querySelectorAll('#brList .nm')].some((e) => e.textContent === 'Receipts'));
    assert.ok(fs.statSync(path.join(dirs.mom, 'Ops', 'Receipts')).isDirectory());
    await page.locator('#brList .ent', { hasText: 'report.final.pdf' }).locator('[data-more]').click();
    assert.strictEqual(await page.textContent('#emTitle'), 'report.final.pdf');
    const acts = await page.$$eval('#emActs [data-em]', (b) => b.map((x) => x.getAttribute('data-em')));
    assert.deepStrictEqual(acts, ['info', 'rename', 'move', 'copy', 'share', 'dl', 'delete', 'cancel']);
    await clickSheet(page, '[data-em="rename"]');
    const sel = await page.$eval('#nmIn', (i) => i.value.slice(i.selectionStart, i.selectionEnd));
    assert.strictEqual(sel, 'report.final');
    await page.keyboard.type('summary');
    await page.click('#nmOk');
    await expectToast(page, '已改名為「summary.pdf」');
    assert.ok(fs.existsSync(path.join(dirs.mom, 'Ops', 'summary.pdf')));
    await page.waitForFunction(() => [...document.querySelectorAll('#brList .nm')].some((e) => e.textContent === 'summary.pdf'));
    await page.locator('#brList .ent', { hasText: 'Receipts' }).locator('[data-more]').click();
    await clickSheet(page, '[data-em="delete"]');
    assert.match(await page.textContent('#sheet .stitle'), /^要刪除資料夾「Receipts」和裡面所有檔案嗎？/);
    await clickSheet(page, '[data-ok]');
    assert.match(await page.textContent('#sheet'), /再確認一次：真的要刪除嗎？/);
    assert.match(await page.textContent('#sheet'), /（資料夾，裡面的東西會一起刪）/);
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '已把「Receipts」移到資源回收桶');
    assert.ok(!fs.existsSync(path.join(dirs.mom, 'Ops', 'Receipts')));
  });

  await t.test('deleting five entries when the third fails reports the four done and that error', async () => {
    await openPath(page, 'mom', 'Five');
    let n = 0;
    await page.route('**/rapi/fs/delete', (r) => (++n === 3 ? r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"E:noFile:"}' }) : r.continue()));
    await page.click('#brSel');
    for (let i = 1; i <= 5; i++) await page.locator('#brList .ent', { hasText: `e${i}.txt` }).click();
    assert.strictEqual(await page.textContent('#selN'), '已選 5 項');
    await page.click('#selDel');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '要刪除選取的 5 個項目嗎？會先移到資源回收，30 天後自動清除。');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '完成 4 個，其他失敗：找不到這個檔案');
    await page.unroute('**/rapi/fs/delete');
    assert.deepStrictEqual(fs.readdirSync(path.join(dirs.mom, 'Five')).filter((x) => !x.startsWith('.')), ['e3.txt']);
    assert.ok(await page.isHidden('#brSelBar'));
  });

  await t.test('the star adds and removes a favourite under the name the server stored', async () => {
    await openPath(page, 'mom', 'Sort');
    await page.waitForSelector('#brStar:not([hidden])');
    assert.strictEqual(await page.textContent('#brStar'), '☆');
    await page.click('#brStar');
    await expectToast(page, '已加入常用資料夾：Sort');
    assert.strictEqual(await page.textContent('#brStar'), '★');
    await page.click('#brStar');
    await expectToast(page, '已從常用資料夾移除：Sort');
    assert.strictEqual(await page.textContent('#brStar'), '☆');
  });

  await t.test('a member moves a file from a share through the picker, which starts at her own folder', async () => {
    const p = kim.page;
    await openPath(p, 'Shared');
    await p.locator('#brList .ent', { hasText: 'doc.pdf' }).locator('[data-more]').click();
    await clickSheet(p, '[data-em="move"]');
    await p.waitForSelector('#dpPath');
    assert.strictEqual(await p.textContent('#dpPath'), '我的資料夾');
    assert.strictEqual(await p.$('#dpUp'), null);
    await p.click('#dpList [data-dp]');
    await p.waitForFunction(() => document.querySelector('#dpPath').textContent === '我的資料夾/Photos');
    assert.ok(await p.$('#dpUp'));
    await p.click('#dpUse');
    await expectToast(p, '已移動 1 個項目');
    assert.ok(fs.existsSync(path.join(dirs.kim, 'Photos', 'doc.pdf')));
  });

  await t.test('a file named like markup shows as text everywhere', async () => {
    await openPath(page, 'mom', 'Trips');
    assert.deepStrictEqual(await names(page), [XSS]);
    await page.click('#brList [data-more]');
    assert.strictEqual(await page.textContent('#emTitle'), XSS);
    await clickSheet(page, '[data-em="delete"]');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, `已把「${XSS}」移到資源回收桶`);
    await page.click('#brBack');
    await page.click('#brBack');
    await page.click('#brTrash');
    await page.waitForSelector('#trList');
    assert.ok((await page.$$eval('#trList .nm', (e) => e.map((x) => x.textContent))).includes(XSS));
    assert.strictEqual(await page.$('img[src="x"]'), null);
    assert.deepStrictEqual(alerts, []);
  });
});

