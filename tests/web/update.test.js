'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn, clickSheet, expectToast } = require('./household_fixture');
const { startServer, openBrowser } = require('./harness');

const json = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// The software update card against the real page and shell, with the update routes answered by
// the test: the chunked upload resumes after a 409, the confirmation sheet warns and folds, discard,
// and the wait after apply, on the page's own clock.
test('the software update card', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const from = await page.evaluate(() => ME.version);
  let staged = { staged: false, from };
  const chunks = [];
  let gapOnce = true, applied = [], discards = 0;
  const notes = [{ version: '2026.01.03-3', items: ['c'] }, { version: '2026.01.02-2', items: ['b'] }, { version: '2026.01.01-1', items: ['a'] }];
  await page.route('**/rapi/admin/update**', async (route) => {
    const u = new URL(route.request().url());
    if (u.pathname === '/rapi/admin/update/online') return route.continue();
    if (u.pathname === '/rapi/admin/update/staged') return json(route, staged);
    if (u.pathname === '/rapi/admin/update/discard') { discards++; staged = { staged: false, from }; return json(route, { ok: true }); }
    if (u.pathname === '/rapi/admin/update/apply') {
      applied.push(JSON.parse(route.request().postData()).version);
      return json(route, { ok: true, version: applied[applied.length - 1] });
    }
    const off = Number(u.searchParams.get('offset')), total = Number(u.searchParams.get('total'));
    const len = route.request().postDataBuffer().length;
    chunks.push([u.searchParams.get('id'), off, len]);
    if (off === 4194304 && gapOnce) { gapOnce = false; return json(route, { error: 'E:uploadGap:', have: 2097152 }, 409); }
    if (off + len < total) return json(route, { ok: true });
    staged = { staged: true, version: '2026.01.03-3', from, cmp: -1, notes };
    return json(route, { ...staged, done: true });
  });

  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#updCard');
  assert.match(await page.textContent('#updCard h3'), /軟體更新/);
  assert.ok(await page.isHidden('#updPend'));

  await t.test('a chunked upload resumes at have and opens the sheet', async () => {
    await page.setInputFiles('#updFile', { name: 'u.zip', mimeType: 'application/zip', buffer: Buffer.alloc(5 << 20, 7) });
    await page.waitForSelector('#backdrop.on #sheet #updGo', { timeout: 90000 });
    const ids = new Set(chunks.map((c) => c[0]));
    assert.strictEqual(ids.size, 1);
    assert.match([...ids][0], /^[0-9a-f]{24}$/);
    assert.deepStrictEqual(chunks.map((c) => [c[1], c[2]]), [[0, 4194304], [4194304, 1048576], [2097152, 3145728]]);
    const sheet = await page.textContent('#sheet');
    assert.match(sheet, /要更新到 .* 嗎？/);
    assert.match(sheet, /注意：.* 比目前的 .* 還舊，更新等於退回舊版。/);
    assert.match(await page.textContent('#sheet details summary'), /中間版本新增的內容（2 個版本）/);
    assert.ok(!(await page.$eval('#sheet details', (d) => d.open)));
    assert.ok(await page.isHidden('#updMsg'));
    assert.match(await page.textContent('#updPend'), /還沒有更新/);
  });

  await t.test('discard deletes the upload', async () => {
    await clickSheet(page, '#updDrop');
    await expectToast(page, '已刪除上傳的新版');
    assert.strictEqual(discards, 1);
    assert.ok(await page.isHidden('#updPend'));
  });

  await t.test('the same version warns; apply waits for the new version and reloads', async () => {
    await page.clock.install();
    staged = { staged: true, version: from, from, cmp: 0, notes: [] };
    await page.clock.runFor(4000);
    await page.waitForSelector('#updPend:not([hidden]) #updSee');
    await page.click('#updSee');
    await page.waitForSelector('#backdrop.on #sheet #updGo');
    assert.match(await page.textContent('#sheet'), /就是目前的版本，更新等於重新安裝一次。/);
    let served = 'old';
    await page.route('**/rapi/me', async (route) => {
      const r = await route.fetch();
      const headers = { ...r.headers(), 'x-th-ver': served === 'new' ? from : '2000.01.01-1' };
      await route.fulfill({ response: r, headers });
    });
    await page.click('#sheet #updGo');
    await page.waitForSelector('#sheet #updNote');
    assert.deepStrictEqual(applied, [from]);
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('thUpdated')), from);
    await page.keyboard.press('Escape');
    assert.ok(await page.isVisible('#sheet #updNote'), 'the wait sheet stays');
    await page.clock.runFor(1500 + 2000 * 2);
    assert.match(await page.textContent('#updNote'), /（\d+s）$/);
    served = 'new';
    const reload = page.waitForEvent('load');
    await page.clock.runFor(2000);
    await reload;
    await page.unroute('**/rapi/me');
  });
});

test('the apply wait gives up after 180 seconds', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const from = await page.evaluate(() => ME.version);
  await page.route('**/rapi/admin/update/staged', (r) => json(r, { staged: true, version: '2099.01.01-1', from, cmp: 1, notes: [] }));
  await page.route('**/rapi/admin/update/apply', (r) => json(r, { ok: true, version: '2099.01.01-1' }));
  await page.clock.install();
  await page.click('#btnAdmin');
  // The home page warns about a newer staged version.
  await page.waitForSelector('#updWarn #updWarnSee');
  assert.match(await page.textContent('#updWarn'), /已經下載好，確認後就會更新/);
  await page.click('#updWarnSee');
  await clickSheet(page, '#updGo');
  await page.waitForSelector('#sheet #updNote');
  await page.clock.runFor(181000);
  await page.waitForSelector('#sheet #updReload');
  assert.match(await page.textContent('#sheet'), /還在更新，請稍後重新整理看看/);
  assert.deepStrictEqual(br.errors, []);
});

test('the local page applies an update file', async (t) => {
  // The local control page is served at /setup in container mode.
  const srv = await startServer({ TARNHOLD_DOCKER: '1', TARNHOLD_LAN_IP: '127.0.0.1', LANG: 'zh_TW.UTF-8', LC_ALL: '', LC_MESSAGES: '' });
  const br = await openBrowser();
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  let status = 0, posted = null;
  await page.route('**/local/update', (route) => {
    posted = route.request().headers();
    return json(route, { ok: true, version: '2026.12.01-400', from: '2026.11.09-370' });
  });
  await page.route('**/local/status', async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    if (posted) status++;
    if (status >= 2) j.version = '2026.12.01-400';
    await route.fulfill({ response: r, body: JSON.stringify(j) });
  });
  await page.goto(srv.base + '/setup');
  await page.waitForSelector('#updCard');
  assert.strictEqual(await page.textContent('#updCard h2'), '更新');
  await page.setInputFiles('#updFile', { name: 'tarnhold', mimeType: 'application/octet-stream', buffer: Buffer.from('x') });
  await page.waitForFunction(() => /已更新到 2026\.12\.01-400，重新啟動中/.test(document.querySelector('#updMsg').textContent));
  assert.strictEqual(posted['x-th'], '1');
  assert.strictEqual(posted['content-type'], 'application/octet-stream');
  await page.waitForFunction(() => document.querySelector('#updMsg').textContent === '已更新到 2026.12.01-400', null,
    { timeout: 20000 });
});
