'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, signedIn, expectToast } = require('./household_fixture');

const LABELS = JSON.parse(fs.readFileSync(path.join(__dirname, '../host/verlabels.json'), 'utf8'));

const sheetOpen = (page) => page.waitForSelector('#backdrop.on #sheet h3');

test('release notes and version labels on the page', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const running = await page.evaluate(() => ME.version);

  await t.test('verLabel runs the shared label table', async () => {
    assert.deepStrictEqual(await page.evaluate(() => ME.verMap), LABELS.map);
    for (const g of LABELS.groups) {
      const got = await page.evaluate(([g, map]) => g.cases.map((c) => verLabel(c[0], map, g.rel)), [g, LABELS.map]);
      assert.deepStrictEqual(got, g.cases.map((c) => c[1]), g.name);
    }
    assert.strictEqual(await page.evaluate(() => verLabel(ME.version)), '1.0.1 (370) Alpha');
  });

  await t.test('after an update to the running version the notes sheet opens once', async () => {
    await page.evaluate((v) => localStorage.setItem('thUpdated', v), running);
    await page.reload();
    await sheetOpen(page);
    assert.strictEqual(await page.textContent('#sheet h3'), '已更新到 1.0.1 (370) Alpha');
    assert.match(await page.textContent('#sheet .note h4'), /^1\.0\.1 \(370\) Alpha/);
    assert.ok((await page.$$('#sheet .note li')).length > 0);
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('thUpdated')), null);
    await page.click('#notesOK');
    await page.waitForFunction(() => !document.querySelector('#backdrop').classList.contains('on'));
    await page.reload();
    await page.waitForSelector('#tabbar:not([hidden])');
    await page.waitForTimeout(300);
    assert.ok(!(await page.evaluate(() => document.querySelector('#backdrop').classList.contains('on'))));
  });

  await t.test('an update that did not take shows the not-yet toast', async () => {
    await page.evaluate(() => localStorage.setItem('thUpdated', '2026.12.01-400'));
    await page.reload();
    await expectToast(page, '還沒有換成 1.0.1 (400) Alpha，請到「管理 › 軟體更新」確認');
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('thUpdated')), null);
  });

  await t.test('the history sheet folds older entries, and says when there are none', async () => {
    const three = [
      { version: '2026.11.20-380', title: 'Newest', items: ['a <b>', 'b'] },
      { version: '2026.11.10-368', items: [] },
      { version: '2026.11.01-300', items: ['c'] },
    ];
    let reply = { status: 200, body: JSON.stringify(three) };
    await page.route('**/rapi/admin/changes', (r) => r.fulfill({ status: reply.status, contentType: 'application/json', body: reply.body }));
    await page.evaluate(() => historySheet());
    await sheetOpen(page);
    assert.strictEqual(await page.textContent('#sheet h3'), '更新紀錄');
    assert.strictEqual(await page.textContent('#sheet .notes > .note h4'), '1.0.1 (380) Alpha Newest');
    assert.strictEqual(await page.textContent('#sheet .notes > .note li'), 'a <b>');
    assert.strictEqual(await page.textContent('#sheet .notes-older summary'), '以前版本新增的內容（2 個版本）');
    assert.strictEqual(await page.$eval('#sheet .notes-older', (d) => d.open), false);
    assert.deepStrictEqual(await page.$$eval('#sheet .notes-older h4', (l) => l.map((h) => h.textContent)), ['1.0', '1.0 (300)']);
    assert.strictEqual(await page.$$eval('#sheet .notes-older .note', (l) => l[0].querySelectorAll('ul').length), 0);
    await page.click('#notesOK');

    reply = { status: 200, body: '[]' };
    await page.evaluate(() => historySheet());
    await sheetOpen(page);
    assert.strictEqual(await page.textContent('#sheet .notes-none'),
      '這個版本沒有附上更新說明（2026.11.07-56 之前的版本還沒有這個功能）。');
    await page.click('#notesOK');

    reply = { status: 403, body: JSON.stringify({ error: 'E:adminOnly:' }) };
    await page.evaluate(() => historySheet());
    await page.waitForSelector('#toast.on.err');
    await page.unroute('**/rapi/admin/changes');
  });
  assert.deepStrictEqual(br.errors, []);
});
