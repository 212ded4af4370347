'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn, expectToast } = require('./household_fixture');
const { startServer, openBrowser } = require('./harness');

const json = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// The FFmpeg and LibreOffice cards of the system page against the real page, with the install
// routes answered by the test: an FFmpeg install through its states to the done toast, a failed
// one, and the office card's button only where it can install.
test('the FFmpeg and office cards', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  let ff = [], ffInstalled = false, office = { installed: false, canInstall: false, job: { state: '', msg: '' }, docker: false };
  const installs = { ff: 0, office: 0 };
  await page.route('**/rapi/admin/sysinfo', async (route) => {
    const r = await route.fetch();
    const j = await r.json();
    return json(route, { ...j, ffmpeg: ffInstalled });
  });
  await page.route('**/rapi/admin/ffmpeg**', (route) => {
    const u = new URL(route.request().url());
    if (u.pathname === '/rapi/admin/ffmpeg/install') {
      installs.ff++;
      return json(route, { installed: false, path: '', job: { state: 'downloading', pct: 0 } });
    }
    const job = ff.length > 1 ? ff.shift() : ff[0];
    return json(route, { installed: job.state === 'done', path: '', job });
  });
  await page.route('**/rapi/admin/office**', (route) => {
    const u = new URL(route.request().url());
    if (u.pathname === '/rapi/admin/office/install') installs.office++;
    const cur = Array.isArray(office) ? (office.length > 1 ? office.shift() : office[0]) : office;
    return json(route, cur);
  });

  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#ffCard #ffGo');
  assert.strictEqual(await page.textContent('#ffCard p'), 'FFmpeg 未安裝：AVI、MKV 等影片無法播放。');
  assert.strictEqual(await page.textContent('#ffGo'), '一鍵安裝 FFmpeg');

  await t.test('the office card links to the download page when it cannot install', async () => {
    await page.waitForSelector('#loCard #loGet');
    assert.strictEqual(await page.$('#loGo'), null);
    assert.match(await page.textContent('#loCard p'), /LibreOffice：未安裝/);
  });

  await t.test('an FFmpeg install to the done toast', async () => {
    ff = [{ state: 'downloading', pct: 40, msg: '1 / 2 MB' }, { state: 'verifying', pct: 100 }, { state: 'done', pct: 100 }];
    await page.click('#ffGo');
    await page.waitForSelector('#ffMsg:text-is("下載 FFmpeg 中 40%（1 / 2 MB）⋯")');
    await page.waitForSelector('#ffMsg:text-is("解壓縮、檢查中⋯")');
    ffInstalled = true;
    await expectToast(page, 'FFmpeg 安裝完成，AVI、MKV 等影片現在可以直接播放');
    assert.strictEqual(installs.ff, 1);
  });

  await t.test('a failed install shows its error and stops', async () => {
    ffInstalled = false;
    await page.waitForSelector('#ffCard #ffGo', { timeout: 20000 });
    ff = [{ state: 'downloading', pct: 0 }, { state: 'error', pct: 0, msg: 'HTTP 404' }];
    await page.click('#ffGo');
    await page.waitForSelector('#ffMsg:text-is("自動安裝失敗（HTTP 404）。請稍後再試一次，或告訴我們這段錯誤訊息。")');
  });

  await t.test('the office button installs where it can', async () => {
    office = [{ installed: false, canInstall: true, job: { state: '', msg: '' }, docker: true }];
    await page.waitForSelector('#loCard #loGo', { timeout: 20000 });
    assert.strictEqual(await page.textContent('#loGo'), '一鍵安裝 LibreOffice（約 600 MB）');
    office = [{ installed: false, canInstall: true, job: { state: 'running', msg: '…' }, docker: true },
      { installed: false, canInstall: true, job: { state: 'running', msg: '(3/9) Installing fonts' }, docker: true },
      { installed: true, canInstall: true, job: { state: 'done', msg: '' }, docker: true }];
    await page.click('#loGo');
    await page.waitForSelector('#loMsg:text-is("安裝 LibreOffice 中⋯ (3/9) Installing fonts")');
    await expectToast(page, 'LibreOffice 安裝完成');
    assert.match(await page.textContent('#loCard p'), /LibreOffice：已安裝/);
    assert.strictEqual(installs.office, 1);
  });
});

// The local control page exists in container mode; its FFmpeg row has its own poll and texts.
test('the local control page installs FFmpeg', async (t) => {
  const srv = await startServer({ TARNHOLD_DOCKER: '1', TARNHOLD_LAN_IP: '127.0.0.1', LANG: 'zh_TW.UTF-8', LC_ALL: '', LC_MESSAGES: '' });
  const br = await openBrowser();
  t.after(async () => { await br.close(); await srv.stop(); });
  const lp = br.page;
  let local = [];
  await lp.route('**/local/status', async (route) => {
    const j = await (await route.fetch()).json();
    return json(route, { ...j, ffmpeg: false, lang: 'zh-TW' });
  });
  await lp.route('**/local/ffmpeg**', (route) => {
    if (new URL(route.request().url()).pathname === '/local/ffmpeg/install')
      return json(route, { installed: false, path: '', job: { state: 'downloading', pct: 0 } });
    return json(route, { installed: false, path: '', job: local.length > 1 ? local.shift() : local[0] });
  });
  await lp.goto(srv.base + '/setup');
  await lp.waitForSelector('#rows #ffInstall');
  assert.match(await lp.textContent('#rows'), /未安裝：AVI、MKV 等影片無法直接播放，按下面的按鈕安裝（不需要密碼）/);
  assert.strictEqual(await lp.textContent('#ffInstall'), '一鍵安裝');
  local = [{ state: 'downloading', pct: 40, msg: '1 / 2 MB' }, { state: 'extracting', pct: 100 },
    { state: 'error', pct: 0, msg: 'HTTP 404' }];
  await lp.click('#ffInstall');
  await lp.waitForFunction(() => /下載中 40%（1 \/ 2 MB）⋯/.test(document.querySelector('#rows').textContent));
  await lp.waitForFunction(() => /自動安裝失敗（HTTP 404），請稍後再試一次/.test(document.querySelector('#rows').textContent));
});
