'use strict';
// Lock screens against the real server: the passcode keypad and its retrying unlock, the idle
// lock, the self-destruct countdown, and the whole page behind a path-prefix proxy.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startServer, openBrowser } = require('./harness');

const OUT = path.resolve(__dirname, '../out');
const PIN = '583920';

async function typePin(page, code) {
  for (const d of code) await page.click(`#pinKeys [data-k="${d}"]`);
}
const title = (page) => page.textContent('#pinTitle');

async function setUp(page, base, home) {
  const files = path.join(home, 'files');
  fs.mkdirSync(files, { recursive: true });
  await page.goto(base + '/');
  await page.waitForSelector('#frBox:not([hidden])');
  await page.fill('#frUser', 'mei');
  await page.fill('#frPass', 'secret1');
  await page.fill('#frPass2', 'secret1');
  await page.fill('#frBase', files);
  await page.click('#frGo');
  await page.waitForSelector('#pinLayer:not([hidden])');
  await typePin(page, PIN);
  await page.waitForFunction(() => document.querySelector('#pinTitle').textContent === '再輸入一次');
  await typePin(page, PIN);
  await page.waitForSelector('#tabbar:not([hidden])');
}

// A loopback reverse proxy that serves the server under /tarnhold, as a NAS's own web server does.
function prefixProxy(target) {
  const t = new URL(target);
  const srv = http.createServer((req, res) => {
    const up = http.request({ host: t.hostname, port: t.port, method: req.method, path: req.url,
      headers: { ...req.headers, 'x-th-prefix': '/tarnhold' } }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

test('lock screens', async (t) => {
  let srv = await startServer({ LANG: 'zh_TW.UTF-8', TARNHOLD_PIN_IDLE: '10' });
  const br = await openBrowser({ locale: 'zh-TW', viewport: { width: 390, height: 844 } });
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await setUp(page, srv.base, srv.home);

  await t.test('idle lock, then an unlock that rides out a dropped connection', async () => {
    await page.waitForSelector('#pinLayer:not([hidden])', { timeout: 20000 });
    assert.strictEqual(await title(page), '請輸入通行碼');
    let dropped = 0;
    await page.route('**/rapi/pin/unlock', (route) => (dropped++ < 2 ? route.abort() : route.continue()));
    await typePin(page, PIN);
    await page.waitForFunction(() => document.querySelector('#pinNote').textContent === '連線中斷，重新連線中⋯');
    assert.strictEqual(await page.$$eval('#pinDots i.on', (l) => l.length), 6, 'the code stays while retrying');
    await page.waitForSelector('#pinLayer[hidden]', { state: 'attached', timeout: 20000 });
    assert.ok(dropped >= 3);
    await page.unroute('**/rapi/pin/unlock');
  });

  await t.test('a wrong code shakes and stays; text mode and links switch modes', async () => {
    await page.evaluate(() => pinShow('appLocked'));
    await typePin(page, '111111');
    await page.waitForFunction(() => document.querySelector('#toast').classList.contains('err'));
    assert.strictEqual(await page.$$eval('#pinDots i.on', (l) => l.length), 0);
    assert.ok(await page.isVisible('#pinLayer'));
    await page.click('#pinLinks button:nth-child(2)');
    assert.strictEqual(await title(page), '重設通行碼');
    assert.ok(await page.isVisible('#pinAcct'));
    await typePin(page, PIN); // then straight back: the code must not reach the other mode
    await page.click('#pinLinks button');
    assert.strictEqual(await title(page), '請輸入通行碼');
    // A lock reply while the same mode shows redraws nothing.
    await page.evaluate(() => { document.querySelector('#pinNote').textContent = 'kept'; pinShow('appLocked'); });
    assert.strictEqual(await page.textContent('#pinNote'), 'kept');
    await typePin(page, PIN);
    await page.waitForSelector('#pinLayer[hidden]', { state: 'attached', timeout: 20000 }).catch(async (e) => {
      throw new Error(e.message + ' toast: ' + await page.textContent('#toast') + ' note: ' + await page.textContent('#pinNote'));
    });
  });

  await t.test('sheets: one at a time, double delete confirmation', async () => {
    const res = page.evaluate(() => confirmDelete('刪除？', '刪除',
      Array.from({ length: 15 }, (_, i) => ({ name: 'f' + i, dir: i === 0 })), true));
    await page.click('#sheet [data-ok]');
    await page.waitForSelector('#sheet .names');
    assert.strictEqual(await page.$$eval('#sheet .names li', (l) => l.length), 12);
    assert.match(await page.textContent('#sheet'), /另外還有 3 項/);
    assert.match(await page.textContent('#sheet .redbox'), /永久刪除/);
    await page.click('#sheet [data-ok]');
    assert.strictEqual(await res, true);
    const gone = page.evaluate(() => confirmRemoveDev({ name: 'A', lastSeen: Date.now() / 1000 - 180 }, '移除？', '移除'));
    await page.click('#sheet [data-ok]');
    assert.match(await page.textContent('#sheet .redbox'), /3 分鐘前/);
    await page.mouse.click(195, 40); // the backdrop
    assert.strictEqual(await gone, false);
  });

  await t.test('self-destruct countdown shows until disarmed', async () => {
    await srv.stop({ keep: true });
    const file = path.join(srv.dataDir, 'state.json');
    const st = JSON.parse(fs.readFileSync(file, 'utf8'));
    // Half a minute left, so that a loaded machine restarts, unlocks and draws the screen well
    // within it; the page's clock then runs the rest out.
    st.booms = { '@owner': { tok: 'tk1', at: Math.floor(Date.now() / 1000) - 30, wait: 60, files: true, vault: true } };
    fs.writeFileSync(file, JSON.stringify(st));
    srv = await startServer({ LANG: 'zh_TW.UTF-8', TARNHOLD_PIN_IDLE: '600' }, { home: srv.home });
    await page.clock.install();
    await page.goto(srv.base + '/');
    await page.waitForSelector('#pinLayer:not([hidden])');
    await typePin(page, PIN);
    await page.waitForSelector('#boomLayer:not([hidden])');
    assert.strictEqual(await page.textContent('#bmTitle'), '自爆冷靜期中');
    assert.match(await page.textContent('#boomLayer .points'), /我的資料夾裡所有檔案.*保險箱/);
    fs.mkdirSync(OUT, { recursive: true });
    await page.screenshot({ path: path.join(OUT, 'boom-zh-TW-390.png') });
    await page.clock.fastForward(40000);
    await page.waitForFunction(() => document.querySelector('#bmTitle').textContent === '冷靜期已結束');
    assert.ok(await page.isVisible('#bmKeys [data-k="OK"]'));
    // A confirmation that ran out hides the screen and starts over, which finds the countdown again.
    await page.route('**/rapi/boom/fire', (route) => route.fulfill({ status: 400, contentType: 'application/json',
      body: '{"error":"E:boomExpired:"}' }));
    await page.evaluate(() => { document.querySelector('#bmDisarm').dataset.old = '1'; });
    for (const k of ['5', '8', 'OK']) await page.click(`#bmKeys [data-k="${k}"]`);
    await page.waitForFunction(() => document.querySelector('#toast').textContent === '確認已逾時，請重新開始');
    await page.waitForSelector('#bmDisarm:not([data-old])');
    // So does a fire the household refused because the feature was switched off meanwhile.
    await page.unroute('**/rapi/boom/fire');
    await page.route('**/rapi/boom/fire', (route) => route.fulfill({ status: 400, contentType: 'application/json',
      body: '{"error":"E:policyOff:"}' }));
    await page.evaluate(() => { document.querySelector('#bmDisarm').dataset.old = '1'; });
    // The countdown found again runs out on the page's clock as well.
    await page.clock.fastForward(40000);
    await page.waitForSelector('#bmKeys [data-k="OK"]');
    for (const k of ['5', '8', 'OK']) await page.click(`#bmKeys [data-k="${k}"]`);
    await page.waitForFunction(() => document.querySelector('#toast').textContent === '管理員已關閉這項功能');
    await page.waitForSelector('#bmDisarm:not([data-old])');
    await page.route('**/rapi/boom/cancel', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
    await page.click('#bmDisarm');
    await page.waitForSelector('#boomLayer .thumb');
    await page.waitForSelector('#bmBack', { timeout: 20000 });
    assert.match(await page.textContent('#boomLayer'), /你做了對的選擇.*什麼都沒有刪除/);
  });

  await t.test('the page works under a path prefix', async () => {
    const proxy = await prefixProxy(srv.base);
    t.after(() => proxy.close());
    const seen = [];
    page.on('request', (r) => seen.push(new URL(r.url()).pathname));
    await page.goto(`http://127.0.0.1:${proxy.address().port}/tarnhold/`);
    await page.waitForSelector('#pinLayer:not([hidden]), #boomLayer:not([hidden])');
    assert.ok(seen.includes('/tarnhold/rapi/me'), seen.join(' '));
    assert.ok(seen.includes('/tarnhold/qrcode.js'));
    assert.ok(!seen.some((p) => p.startsWith('/rapi/')), seen.join(' '));
  });

  assert.deepStrictEqual(errors, []);
});
