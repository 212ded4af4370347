'use strict';
// The trash screen and the document collection of the Files tab, and its screenshots.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, shotDir, eachLook, now } = require('./household_fixture');
const { put, clickSheet, expectToast, toFiles, toRoots, panelClose } = require('./files_fixture');

// One household for the file: a folder of junk for the trash, an entry of unknown origin in the
// trash of the base folder, 5,001 documents, and a trip folder for the screenshots.
let house;
test.before(async () => {
  house = await household((st, d) => {
    for (const n of ['t1.txt', 't2.txt', 't3.txt', 't4.txt']) put(path.join(d.mom, 'Junk', n), 3);
    put(path.join(d.mom, 'top.txt'), 5);
    put(path.join(d.base, '.tarnhold-trash', `${now() - 60}_abcd_lost.txt`), 4);
    for (let i = 0; i < 5001; i++) put(path.join(d.mom, 'Docs', String(i % 50), `d${i}.pdf`), 1);
    for (let i = 1; i <= 12; i++) put(path.join(d.mom, 'Trips', `photo ${i}.bin`), i * 1000);
    fs.mkdirSync(path.join(d.mom, 'Trips', 'Day 1'), { recursive: true });
  });
});
test.after(() => house.srv.stop());

test('the trash screen and the document collection', async (t) => {
  const { srv, dirs } = house;
  const br = await signedIn(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  for (const p of ['Junk/t1.txt', 'Junk/t2.txt', 'Junk/t3.txt', 'Junk/t4.txt', 'top.txt']) {
    const r = await call(srv, 'dOwn', '/rapi/fs/delete', { path: path.join(dirs.mom, p) });
    assert.strictEqual(r.status, 200, JSON.stringify(r.body));
  }
  const rows = async () => page.$$eval('#trList .trow', (rs) => rs.map((r) => [r.querySelector('.nm').textContent, r.querySelector('.muted').textContent]));
  const open = async () => {
    await toRoots(page);
    await page.click('#brTrash');
    await page.waitForSelector('#trList, #trNone');
  };

  await t.test('an entry of unknown origin, one restored from its sheet, the rest restored together', async () => {
    await open();
    assert.match(await page.textContent('#trNote'), /30 天後自動永久刪除/);
    const all = await rows();
    assert.strictEqual(all.length, 6);
    assert.match(all.find((r) => r[0] === 'lost.txt')[1], /^原位置不明（會還原到最上層） · 4 B · \d+ 天後永久刪除$/);
    // Named from one's own folder: its top reads as that folder alone.
    assert.match(all.find((r) => r[0] === 't1.txt')[1], /^我的資料夾 › Junk · 3 B · \d+ 天後永久刪除$/);
    assert.match(all.find((r) => r[0] === 'top.txt')[1], /^我的資料夾 · 5 B · \d+ 天後永久刪除$/);
    await page.locator('#trList .trow', { hasText: 'lost.txt' }).click();
    assert.strictEqual(await page.textContent('#trPlace'), '原位置：原位置不明（會還原到最上層）');
    await clickSheet(page, '#trRestore');
    await expectToast(page, '已還原 1 個項目');
    await page.waitForFunction(() => document.querySelectorAll('#trList .trow').length === 5);
    assert.ok(fs.existsSync(path.join(dirs.base, 'lost.txt')));
    await page.locator('#trList .trow', { hasText: 't1.txt' }).click();
    await clickSheet(page, '#trRestore');
    await expectToast(page, '已還原 1 個項目');
    // The first restore's toast may still show: the second is done when its row is gone.
    await page.waitForFunction(() => document.querySelectorAll('#trList .trow').length === 4);
    assert.ok(fs.existsSync(path.join(dirs.mom, 'Junk', 't1.txt')));
    await page.click('#trAll');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '要把 4 個項目全部還原到原本的位置嗎？');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '已還原 4 個項目');
    await page.waitForSelector('#trNone');
    assert.strictEqual(await page.textContent('#trNone'), '資源回收桶是空的');
  });

  await t.test('purging one after both confirmations, then emptying the trash', async () => {
    for (const n of ['t1.txt', 't2.txt', 't3.txt']) await call(srv, 'dOwn', '/rapi/fs/delete', { path: path.join(dirs.mom, 'Junk', n) });
    await page.click('#brBack');
    await open();
    await page.locator('#trList .trow', { hasText: 't2.txt' }).click();
    await clickSheet(page, '#trPurge');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '要永久刪除「t2.txt」嗎？刪除後無法復原。');
    await clickSheet(page, '[data-ok]');
    assert.match(await page.textContent('#sheet'), /會永久刪除，Tarnhold 和管理者都救不回來。/);
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '已永久刪除 1 個項目');
    await page.waitForFunction(() => document.querySelectorAll('#trList .trow').length === 2);
    await page.click('#trEmpty');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '要永久刪除資源回收桶裡的 2 個項目嗎？刪除後無法復原。');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '已永久刪除 2 個項目');
    await page.waitForSelector('#trNone');
    assert.ok(!fs.existsSync(path.join(dirs.mom, 'Junk', 't2.txt')));
  });

  await t.test('the document collection of a truncated root says so', async () => {
    await page.click('#brBack');
    await page.waitForSelector('#brRoots');
    await page.click('#brRoots [data-card="doc"]');
    await page.waitForSelector('#brCount');
    assert.strictEqual(await page.textContent('#brCount'), '共 5000 個 · 只列出前 5000 個');
    assert.ok(await page.$('#brList.lrows'));
    assert.ok(await page.isHidden('#brUp'));
    assert.ok(await page.isHidden('#brNew'));
    assert.ok(await page.isHidden('#brSel'));
    assert.ok(await page.isHidden('#brFilter'));
  });
});

test('screenshots of the Files tab in every language at phone and desktop widths', async (t) => {
  const { srv } = house;
  const br = await signedIn(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  await call(srv, 'dOwn', '/rapi/fs/delete', { path: path.join(srv.home, 'base', 'mom', 'Trips', 'photo 12.bin') });
  const dir = shotDir();
  await eachLook(srv, 'dOwn', page, async (lang, w) => {
    const shot = (n) => page.screenshot({ path: path.join(dir, `files-${n}-${lang}-${w}.png`) });
    await toFiles(page);
    await shot('roots');
    await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
    await page.locator('#brList .ent', { hasText: 'Trips' }).click();
    await page.waitForFunction(() => document.querySelectorAll('#brList .ent').length >= 12);
    await shot('listing');
    await page.locator('#brList [data-more]').first().click();
    await page.waitForSelector('#emActs');
    await shot('menu');
    await page.click('#sheet [data-em="cancel"]');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['x'], 'note.txt'));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(() => document.querySelector('#upCancel').textContent === window.t('up.close'));
    await shot('upload');
    await panelClose(page);
    await page.click('#brBack');
    await page.click('#brBack');
    await page.click('#brTrash');
    await page.waitForSelector('#trList');
    await shot('trash');
  });
});
