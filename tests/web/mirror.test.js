'use strict';
// The second-copy card of the storage page and the admin home's second-copy warnings. A
// destination planted in the record is shown through the real routes; the card's other views
// come from status replies the test gives (a running pass cannot be held still).
const test = require('node:test');
const assert = require('node:assert');
const { clickSheet, expectToast, household, signedIn } = require('./household_fixture');

const MB = 1048576;
const EVIL = '<img src=x onerror=window.__x=1>';

const json = (body) => (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });
const idle = { running: false, done: 0, total: 0, doneBytes: 0, totalBytes: 0 };

function noDest(drives) {
  return { available: true, cfg: { dest: '' }, prog: idle, need: 1000 * MB, roots: ['/srv/a', '/srv/b'], drives };
}
function withDest(cfg, prog, connected = true) {
  const s = { available: true, cfg: { dest: '/media/usb', ...cfg }, prog: { ...idle, ...prog }, need: MB, roots: ['/srv/a'], drives: [], connected };
  if (connected) { s.destFree = 500 * MB; s.destTotal = 2000 * MB; }
  return s;
}

async function openStorage(page) {
  await page.click('#btnAdmin');
  await page.click('[data-cat="storage"]');
  await page.waitForSelector('#mrCard:not([hidden]) h3');
}
// Shows the status `view` in the card through its Refresh button.
async function show(page, state, view, sel, opts) {
  state.view = view;
  await page.click('#mrRefresh');
  await page.waitForSelector(sel, opts);
}

test('second-copy card and warnings', async (t) => {
  const { srv } = await household((st) => { st.mirror = { dest: EVIL }; });
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 420, height: 800 } });
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;

  await t.test('a planted destination is text in the warning and in the card; the warning opens the card', async () => {
    await page.click('#btnAdmin');
    await page.waitForSelector('#admWarn [data-warn="mirrorGone"]');
    const items = await page.$$eval('#admWarn .warnbox', (els) => els.map((e) => e.getAttribute('data-warn')));
    assert.strictEqual(items[items.length - 1], 'mirrorGone');
    assert.ok((await page.textContent('#admWarn [data-warn="mirrorGone"]')).includes('（' + EVIL + '）'));
    // Push the card below the fold so that the scroll shows.
    await page.evaluate(() => { document.getElementById('tAdmin').style.paddingTop = '1200px'; });
    await page.click('#admWarn [data-warn="mirrorGone"]');
    await page.waitForSelector('#mrCard #mrTo');
    assert.strictEqual(await page.textContent('#mrTo'), '備份到：' + EVIL);
    assert.strictEqual(await page.textContent('#mrState'), '備份硬碟沒有接上：接上後會自動繼續。');
    assert.strictEqual(await page.textContent('#mrLast'), '還沒做完第一次備份');
    assert.strictEqual(await page.$eval('#mrNow', (b) => b.disabled), true);
    await page.waitForFunction(() => {
      const r = document.getElementById('mrCard').getBoundingClientRect();
      return r.top >= 0 && r.top < window.innerHeight;
    }, null, { timeout: 10000 });
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);
    assert.strictEqual(await page.$('#mrCard img'), null);
    await page.evaluate(() => { document.getElementById('tAdmin').style.paddingTop = ''; });
  });

  const state = { view: null };
  await page.route('**/rapi/admin/mirror', (r) => json(state.view)(r));

  await t.test('without a destination: the disks, a faded one without room and its shortfall', async () => {
    await show(page, state, noDest([
      { path: '/media/big', label: 'BIG', name: '/media/big', total: 4000 * MB, free: 3000 * MB, removable: true, enough: true },
      { path: '/media/tiny', label: '', name: EVIL, total: 600 * MB, free: 500 * MB, removable: true, enough: false },
    ]), '#mrDrives');
    assert.strictEqual(await page.textContent('#mrNeed'), '需要至少 1000.0 MB');
    assert.strictEqual(await page.textContent('#mrWhat'), '備份這些資料夾：/srv/a、/srv/b');
    const rows = await page.$$eval('.mrDrive', (els) => els.map((e) => ({ text: e.textContent, op: getComputedStyle(e).opacity })));
    assert.deepStrictEqual(rows, [
      { text: 'BIG可用 2.9 GB／共 3.9 GB · 放得下 ✓›', op: '1' },
      { text: EVIL + '可用 500.0 MB／共 600.0 MB · 空間不夠›', op: '0.6' },
    ]);
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);
    await page.click('.mrDrive[data-i="1"]');
    await page.waitForSelector('#sheet #mrShort');
    assert.strictEqual(await page.textContent('#sheet #mrShort'),
      '要備份的資料共 1000.0 MB，這顆硬碟只剩 500.0 MB，還差大約 600.0 MB。請換一顆比較大的硬碟，或先清出空間。');
    await clickSheet(page, '[data-ok]');
    await show(page, state, noDest([]), '#mrNoDrive');
    assert.strictEqual(await page.textContent('#mrNoDrive'), '沒有找到其他硬碟。接上 USB 硬碟後按「重新整理」。');
  });

  await t.test('the password sheet: an error toasts its text and the button comes back, success closes', async () => {
    await show(page, state, noDest([
      { path: '/media/none', label: 'NONE', name: '/media/none', total: 4000 * MB, free: 3000 * MB, removable: true, enough: true },
    ]), '#mrDrives');
    await page.click('.mrDrive[data-i="0"]');
    await page.waitForSelector('#sheet #mrSetPass');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '確認是你');
    assert.strictEqual(await page.textContent('#mrPassTo'), '備份到：/media/none');
    await page.fill('#mrSetPass', 'secret1');
    await page.click('#mrGo');
    // The real route: the disk is not there.
    await expectToast(page, '找不到這個位置（硬碟沒接上？）');
    await page.waitForFunction(() => !document.getElementById('mrGo').disabled);

    let sent = null;
    await page.route('**/rapi/admin/mirror/set', (r) => {
      sent = r.request().postDataJSON();
      return json(withDest({ dest: '/media/none' }, { running: true, phase: 'scan' }))(r);
    });
    const warnReload = page.waitForRequest((r) => r.url().endsWith('/rapi/admin/netwarn'));
    state.view = withDest({ dest: '/media/none' }, { running: true, phase: 'scan' });
    await page.click('#mrGo');
    await expectToast(page, '設定好了，開始備份');
    assert.deepStrictEqual(sent, { dest: '/media/none', pass: 'secret1' });
    await page.waitForSelector('#backdrop:not(.on)');
    await warnReload;
    assert.strictEqual(await page.textContent('#mrRun'), '正在比對檔案⋯');
    await page.unroute('**/rapi/admin/mirror/set');
  });

  await t.test('running, paused, skipped and gone views', async () => {
    const cur = '/srv/a/Photos/' + 'very-long-folder-name/'.repeat(12) + 'IMG_0001.jpg';
    await show(page, state, withDest({ lastOk: 1767225600, files: 12, bytes: 3 * MB },
      { running: true, phase: 'copy', done: 3, total: 10, doneBytes: 333, totalBytes: 1000, cur }), '#mrCur');
    assert.strictEqual(await page.textContent('#mrRun'), '正在備份：3／10 個檔案（33%）');
    assert.strictEqual(await page.textContent('#mrTo'), '備份到：/media/usb · 可用 500.0 MB／共 2.0 GB');
    assert.strictEqual(await page.$eval('#mrBar i', (e) => e.style.width), '33%');
    const c = await page.$eval('#mrCur', (e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth, st: getComputedStyle(e).textOverflow }));
    assert.deepStrictEqual(c, { text: cur, cut: true, st: 'ellipsis' });
    assert.match(await page.textContent('#mrLast'), /^上次備份：.* · 共 12 個檔案、3\.0 MB$/);
    assert.strictEqual(await page.$eval('#mrNow', (b) => b.disabled), true);

    const skipped = ['a.jpg：空間不夠', 'b.jpg：檔名太長', EVIL + '：x', 'd.jpg：x', 'e.jpg：x', 'f.jpg：x', 'g.jpg：x'];
    await show(page, state, withDest({ off: true, lastOk: 1767225600, skipped: 7, lastErr: 'mirrorNoWrite' }, { skipped }), '#mrSkipped');
    assert.strictEqual(await page.textContent('#mrState'), '已暫停');
    assert.strictEqual(await page.textContent('#mrPause'), '繼續');
    assert.strictEqual(await page.$eval('#mrNow', (b) => b.disabled), true);
    assert.strictEqual(await page.textContent('#mrErr'), '這顆硬碟不能寫入（Mac 上的 NTFS 硬碟只能讀）');
    assert.strictEqual(await page.textContent('#mrSkipped p'), '7 個檔案複製不了：');
    assert.deepStrictEqual(await page.$$eval('.mrSkip', (els) => els.map((e) => e.textContent)), skipped.slice(0, 5));
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);

    // Resume sends the opposite of the stored value.
    let body = null;
    await page.route('**/rapi/admin/mirror/pause', (r) => {
      body = r.request().postDataJSON();
      state.view = withDest({}, {});
      return json(state.view)(r);
    });
    await page.click('#mrPause');
    await page.waitForSelector('#mrPause:text("暫停")');
    assert.deepStrictEqual(body, { off: false });
    assert.strictEqual(await page.$eval('#mrNow', (b) => b.disabled), false);

    await show(page, state, withDest({}, {}, false), '#mrState');
    assert.strictEqual(await page.textContent('#mrState'), '備份硬碟沒有接上：接上後會自動繼續。');
    assert.strictEqual(await page.$('#mrBar'), null);

    // Another disk: only the ones with room are offered, none gives a toast.
    await show(page, state, { ...withDest({}, {}), drives: [{ path: '/media/tiny', label: 'T', name: 'T', total: MB, free: MB, enough: false }] }, '#mrChange');
    await page.click('#mrChange');
    await expectToast(page, '沒有找到其他硬碟。接上 USB 硬碟後按「重新整理」。');
    assert.deepStrictEqual(br.errors, []);
  });

  await t.test('unavailable: the card stays hidden', async () => {
    await show(page, state, { available: false, cfg: { dest: '' }, prog: idle }, '#mrCard[hidden]', { state: 'attached' });
  });
});

test('the card in English', async (t) => {
  const { srv } = await household((st) => { st.lang = 'en'; });
  const br = await signedIn(srv, 'dOwn', { locale: 'en', viewport: { width: 420, height: 800 } });
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const state = { view: withDest({}, { running: true, phase: 'copy', done: 1, total: 4, doneBytes: 1, totalBytes: 3, cur: '/srv/a/x.jpg' }) };
  await page.route('**/rapi/admin/mirror', (r) => json(state.view)(r));
  await openStorage(page);
  await page.waitForSelector('#mrRun');
  assert.strictEqual(await page.textContent('#mrCard h3'), 'Second copy');
  assert.strictEqual(await page.textContent('#mrRun'), 'Copying: 1 of 4 files (33%)');
  assert.strictEqual(await page.textContent('#mrTo'), 'Copying to: /media/usb · 500.0 MB free of 2.0 GB');
  // While a pass runs the card asks again on its own.
  state.view = withDest({}, { running: true, phase: 'clean' });
  await page.waitForSelector('#mrRun:text("Tidying old versions…")', { timeout: 20000 });
  await show(page, state, noDest([{ path: '/media/t', label: 'T', name: 'T', total: 600 * MB, free: 500 * MB, enough: false }]), '#mrDrives');
  assert.strictEqual(await page.textContent('#mrNeed'), 'Needs at least 1000.0 MB');
  await page.click('.mrDrive');
  await page.waitForSelector('#sheet #mrShort');
  assert.strictEqual(await page.textContent('#sheet #mrShort'),
    'Your data is 1000.0 MB, but this disk has only 500.0 MB free — about 600.0 MB short. Use a bigger disk or free up space.');
});
