'use strict';
// Uploads from the Files tab: the file chooser, folders, drops, the chunk size, resuming, the
// stall limit and the automatic rounds.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { household, signedIn, now } = require('./household_fixture');
const { MiB, put, clickSheet, expectToast, openPath, names, panelClose } = require('./files_fixture');

// One household for the file: the owner's folder Up, shared read-only with Kim.
let house;
test.before(async () => {
  house = await household((st, d) => {
    fs.mkdirSync(path.join(d.mom, 'Up'), { recursive: true });
    fs.mkdirSync(path.join(d.kim, 'Photos'), { recursive: true });
    st.shares.push({ id: 'sh1', path: path.join(d.mom, 'Up'), from: '@owner', to: 'uk', perm: 'ro', created: now() });
  });
});
test.after(() => house.srv.stop());

test('uploads: the file chooser, folders, drops, the chunk size and resuming', async (t) => {
  const { srv, dirs } = house;
  const own = await signedIn(srv, 'dOwn');
  const kim = await signedIn(srv, 'dKim');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'thup-'));
  t.after(async () => { await own.close(); await kim.close(); fs.rmSync(tmp, { recursive: true, force: true }); });
  const page = own.page;
  const up = path.join(dirs.mom, 'Up');
  const chunks = [];
  page.on('request', (r) => {
    if (r.url().includes('/rapi/upload')) chunks.push({ u: new URL(r.url()), n: (r.postDataBuffer() || Buffer.alloc(0)).length });
  });
  const choose = async (which, files) => {
    await page.evaluate(() => { const el = document.querySelector('#toast'); el.className = 'toast'; el.textContent = ''; window.__toasts.length = 0; });
    await page.click('#brUp');
    const [fc] = await Promise.all([page.waitForEvent('filechooser'), clickSheet(page, which)]);
    await fc.setFiles(files);
  };

  await t.test('several files through the chooser, one of 12 MiB, land with their sizes and the folder reloads', async () => {
    put(path.join(tmp, 'one', 'a.txt'), 3);
    put(path.join(tmp, 'one', 'big.bin'), 12 * MiB, 'b');
    put(path.join(tmp, 'one', 'empty.txt'), 0);
    await openPath(page, 'mom', 'Up');
    await page.waitForSelector('#brUp:not([hidden])');
    await choose('#upFiles', ['a.txt', 'big.bin', 'empty.txt'].map((n) => path.join(tmp, 'one', n)));
    await expectToast(page, '已上傳 3 個檔案');
    assert.strictEqual(fs.statSync(path.join(up, 'big.bin')).size, 12 * MiB);
    assert.strictEqual(fs.statSync(path.join(up, 'empty.txt')).size, 0);
    assert.deepStrictEqual((await names(page)).sort(), ['a.txt', 'big.bin', 'empty.txt']);
    const ids = new Set(chunks.filter((c) => c.u.searchParams.get('name') === 'big.bin').map((c) => c.u.searchParams.get('id')));
    assert.strictEqual(ids.size, 1);
    assert.match([...ids][0], /^[0-9a-f]{24}$/);
    assert.deepStrictEqual(chunks.filter((c) => c.u.searchParams.get('name') === 'big.bin').map((c) => c.n), [4 * MiB, 4 * MiB, 4 * MiB]);
    await panelClose(page);
  });

  await t.test('a chosen folder keeps its sub-paths and skips dot paths', async () => {
    put(path.join(tmp, 'Album', 'x.jpg'), 5);
    put(path.join(tmp, 'Album', 'day1', 'y.jpg'), 6);
    put(path.join(tmp, 'Album', '.cache', 'z.jpg'), 7);
    put(path.join(tmp, 'Album', '.DS_Store'), 8);
    await choose('#upDir', path.join(tmp, 'Album'));
    await expectToast(page, '已上傳 2 個檔案');
    assert.strictEqual(fs.statSync(path.join(up, 'Album', 'day1', 'y.jpg')).size, 6);
    assert.ok(fs.existsSync(path.join(up, 'Album', 'x.jpg')));
    assert.ok(!fs.existsSync(path.join(up, 'Album', '.cache')));
    assert.ok(!fs.existsSync(path.join(up, 'Album', '.DS_Store')));
    await page.waitForFunction(() => [...document.querySelectorAll('#brList .nm')].some((e) => e.textContent === 'Album'));
    await panelClose(page);
  });

  const drop = (p, name) => p.evaluate((n) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped'], n, { type: 'text/plain' }));
    window.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const text = document.querySelector('#ddOver').textContent;
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    return text;
  }, name);

  await t.test('a drop on a writable folder uploads; on a read-only share it says so and sends nothing', async () => {
    assert.strictEqual(await drop(page, 'drop.txt'), '放開就上傳到「Up」');
    await expectToast(page, '已上傳 1 個檔案');
    assert.strictEqual(fs.readFileSync(path.join(up, 'drop.txt'), 'utf8'), 'dropped');
    await panelClose(page);
    const p = kim.page;
    await openPath(p, 'Up');
    await p.waitForSelector('#brList');
    assert.ok(await p.isHidden('#brUp'));
    assert.strictEqual(await drop(p, 'nope.txt'), '這裡不能上傳：請先打開一個你可以修改的資料夾');
    await expectToast(p, '這裡不能上傳：請先打開一個你可以修改的資料夾');
    assert.ok(!kim.posts.includes('/rapi/upload'));
    assert.ok(!fs.existsSync(path.join(up, 'nope.txt')));
  });

  await t.test('a proxy refusing chunks above 2 MiB halves the size for this and later files', async () => {
    await page.route('**/rapi/upload**', (r) => ((r.request().postDataBuffer() || []).length > 2 * MiB ? r.fulfill({ status: 413, body: 'too large' }) : r.continue()));
    put(path.join(tmp, 'c', 'c1.bin'), 5 * MiB);
    put(path.join(tmp, 'c', 'c2.bin'), 3 * MiB);
    chunks.length = 0;
    await choose('#upFiles', [path.join(tmp, 'c', 'c1.bin')]);
    await expectToast(page, '已上傳 1 個檔案');
    await panelClose(page);
    await choose('#upFiles', [path.join(tmp, 'c', 'c2.bin')]);
    await expectToast(page, '已上傳 1 個檔案');
    await panelClose(page);
    await page.unroute('**/rapi/upload**');
    const sizes = (n) => chunks.filter((c) => c.u.searchParams.get('name') === n).map((c) => c.n);
    assert.deepStrictEqual(sizes('c1.bin'), [4 * MiB, 2 * MiB, 2 * MiB, 1 * MiB]);
    assert.deepStrictEqual(sizes('c2.bin'), [2 * MiB, 1 * MiB]);
    assert.strictEqual(fs.statSync(path.join(up, 'c1.bin')).size, 5 * MiB);
  });

  await t.test('a chunk whose reply is lost resumes from the "have" of the 409', async () => {
    let cut = false;
    const replies = [];
    await page.route('**/rapi/upload**', async (r) => {
      const off = new URL(r.request().url()).searchParams.get('offset');
      if (!cut && off !== '0') {
        cut = true;
        await r.fetch();
        return r.abort('connectionreset');
      }
      const res = await r.fetch();
      replies.push(res.status());
      return r.fulfill({ response: res });
    });
    put(path.join(tmp, 'd', 'r.bin'), 5 * MiB, 'r');
    await choose('#upFiles', [path.join(tmp, 'd', 'r.bin')]);
    await expectToast(page, '已上傳 1 個檔案');
    await page.unroute('**/rapi/upload**');
    assert.ok(replies.includes(409), JSON.stringify(replies));
    assert.deepStrictEqual(fs.readFileSync(path.join(up, 'r.bin')), Buffer.alloc(5 * MiB, 'r'));
    await panelClose(page);
  });
});

test('the upload stall limit and the automatic rounds follow the page clock', async (t) => {
  const { srv, dirs } = house;
  const br = await signedIn(srv, 'dOwn');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'thclk-'));
  t.after(async () => { await br.close(); fs.rmSync(tmp, { recursive: true, force: true }); });
  const page = br.page;
  await page.clock.install();
  await page.reload();
  await page.waitForSelector('#tabbar:not([hidden])');
  await openPath(page, 'mom', 'Up');
  let n = 0;
  const hung = [];
  // The first chunk hangs (a stall); the next seven fail with 500, which exhausts the retries
  // of the first pass; the automatic round after 10 s then goes through.
  await page.route('**/rapi/upload**', (r) => {
    n++;
    if (n === 1) { hung.push(r); return; }
    if (n <= 8) return r.fulfill({ status: 500, contentType: 'application/json', body: '{}' });
    return r.continue();
  });
  put(path.join(tmp, 's.bin'), 1000);
  await page.click('#brUp');
  const [fc] = await Promise.all([page.waitForEvent('filechooser'), clickSheet(page, '#upFiles')]);
  await fc.setFiles(path.join(tmp, 's.bin'));
  await page.waitForFunction(() => /%/.test(document.querySelector('#upr0 .upst').textContent));
  await page.clock.runFor(61000);
  await page.waitForFunction(() => /重新連線中/.test(document.querySelector('#upr0 .upst').textContent));
  for (let i = 0; i < 60 && !(await page.evaluate(() => /秒後自動續傳/.test(document.querySelector('#upr0 .upst').textContent))); i++) {
    await page.clock.runFor(1000);
  }
  assert.match(await page.textContent('#upr0 .upst'), /^失敗：HTTP 500　\d+ 秒後自動續傳$/);
  // The page's own clock says when the panel said it was done and when it went: the clock also
  // runs on in real time, which a loaded machine stretches.
  await page.evaluate(() => {
    const at = window.__upAt = {};
    new MutationObserver(() => {
      const k = document.querySelector('#upKeep');
      if (!at.done && k && k.textContent === '全部傳完了，這個視窗過幾秒會自己關閉。') at.done = Date.now();
      if (at.done && !at.gone && !document.querySelector('#upList')) at.gone = Date.now();
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.clock.runFor(11000);
  await page.waitForFunction(() => document.querySelector('#upr0 .upst').textContent === '完成');
  assert.strictEqual(fs.statSync(path.join(dirs.mom, 'Up', 's.bin')).size, 1000);
  hung.forEach((r) => r.abort().catch(() => {}));
  // Everything arrived: the panel says so and closes itself after a few seconds, or at a tap.
  await page.waitForFunction(() => document.querySelector('#upKeep').textContent === '全部傳完了，這個視窗過幾秒會自己關閉。');
  assert.strictEqual(await page.textContent('#upCancel'), '關閉');
  await page.clock.runFor(4500);
  await page.waitForSelector('#upList', { state: 'detached' });
  const at = await page.evaluate(() => window.__upAt);
  assert.ok(at.gone - at.done >= 3000 && at.gone - at.done <= 4500, JSON.stringify(at));
  put(path.join(tmp, 't.bin'), 10);
  await page.click('#brUp');
  const [fc2] = await Promise.all([page.waitForEvent('filechooser'), clickSheet(page, '#upFiles')]);
  await fc2.setFiles(path.join(tmp, 't.bin'));
  await page.waitForFunction(() => document.querySelector('#upKeep') && document.querySelector('#upKeep').textContent === window.t('up.closing'));
  await page.click('#upList');
  await page.waitForSelector('#upList', { state: 'detached' });
});

