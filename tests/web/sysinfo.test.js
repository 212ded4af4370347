'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn } = require('./household_fixture');

// The system-status card: the first reply comes from the server itself, later ones are set by
// the test (samples missing, bars at their thresholds, a failed request), on the page's own
// fake clock so that the 4-second polls run at once.
test('the system-status card', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  let reply = null, asked = 0;
  await page.route('**/rapi/admin/sysinfo', (route) => {
    asked++;
    if (reply === null) return route.continue();
    if (reply === 'fail') return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"E:x:"}' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  await page.clock.install();
  const tile = (k) => page.textContent('#sysCard [data-k="' + k + '"]');
  const barOf = (k) => page.$eval('#sysCard [data-k="' + k + '"] .sbar', (e) => [e.className, e.firstChild.style.width]);
  const tick = async (want) => {
    await page.clock.runFor(4000);
    await page.waitForSelector(want);
  };

  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#sysCard .sdisk');
  assert.match(await page.textContent('#sysCard h3'), /系統狀態/);
  assert.match(await page.textContent('#sysCard .sdisk'), /^系統 \(\/\)可用 /);
  assert.match(await page.textContent('#sysCard .sup'), /已連續運作/);
  // The report-a-problem section: a plain download link with its hint.
  assert.strictEqual(await page.$eval('#diagRow', (e) => [e.getAttribute('href'), e.hasAttribute('download')].join(' ')), '/rapi/admin/diag true');
  assert.match(await page.textContent('#admPage'), /問題回報下載診斷資料排查問題用，不含照片和檔案內容/);

  const base = { cpu: { name: '', cores: 1, threads: 1, load: null, mhz: 0 }, mem: null, disks: [{ name: '/x', label: '', path: '/x', total: 0, free: 0, removable: false }],
    physical: [], diskBusy: null, temps: [], uptimeSec: 90061, os: '', pc: '', version: '', ffmpeg: false };
  reply = base;
  await tick('#sysCard .sdisk b:text-is("/x")');
  assert.strictEqual(await tile('cpu'), 'CPU—');
  assert.strictEqual(await tile('mem'), '記憶體—');
  assert.strictEqual(await tile('disk'), '硬碟忙碌—');
  assert.strictEqual(await tile('temp'), '溫度—沒有提供');
  assert.match(await page.textContent('#sysCard .sup'), /1 天 1 小時/);
  assert.deepStrictEqual(await barOf('cpu'), ['sbar', '0%']);

  reply = { ...base, cpu: { ...base.cpu, load: 74 }, mem: { total: 4096 * 1048576, free: 1024 * 1048576 }, diskBusy: 90,
    temps: [{ name: 'a', c: 41.2 }, { name: 'b', c: 130.4 }], uptimeSec: 3660,
    disks: [{ name: '/media/USB', label: 'USB', path: '/media/USB', total: 1000, free: 50, removable: true }] };
  await tick('#sysCard .sdisk b:text-is("USB (/media/USB)")');
  assert.strictEqual(await tile('cpu'), 'CPU74%');
  assert.strictEqual(await tile('mem'), '記憶體75%3.0 GB／4.0 GB');
  assert.strictEqual(await tile('temp'), '溫度130°C');
  assert.deepStrictEqual(await barOf('cpu'), ['sbar', '74%']);
  assert.deepStrictEqual(await barOf('mem'), ['sbar warn', '75%']);
  assert.deepStrictEqual(await barOf('disk'), ['sbar hot', '90%']);
  assert.deepStrictEqual(await barOf('temp'), ['sbar hot', '100%']);
  assert.match(await page.textContent('#sysCard .sup'), /1 小時 1 分/);
  assert.strictEqual(await page.$eval('#sysCard .sdisk .sbar', (e) => e.className + ' ' + e.firstChild.style.width), 'sbar hot 95%');

  await t.test('a failed request keeps the display', async () => {
    reply = 'fail';
    const before = asked;
    await page.clock.runFor(4000);
    for (let i = 0; i < 200 && asked === before; i++) await new Promise((r) => setTimeout(r, 25));
    assert.ok(asked > before);
    assert.strictEqual(await tile('cpu'), 'CPU74%');
  });

  await t.test('leaving the tab stops the polls', async () => {
    reply = base;
    await page.click('#tabbar [data-tab="tBrowse"]');
    const before = asked;
    await page.clock.runFor(13000);
    await new Promise((r) => setTimeout(r, 300));
    assert.strictEqual(asked, before);
    assert.deepStrictEqual(br.errors, []);
  });
});
