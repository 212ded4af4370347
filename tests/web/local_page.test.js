'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { startServer, openBrowser } = require('./harness');

test('local control page in container mode', async (t) => {
  // The pairing link needs an address to name; it is only written into the link.
  const srv = await startServer({
    TARNHOLD_DOCKER: '1', TARNHOLD_LAN_IP: '127.0.0.1', LANG: 'zh_TW.UTF-8', LC_ALL: '', LC_MESSAGES: '',
  });
  const br = await openBrowser();
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));

  await page.goto(srv.base + '/setup');
  await page.waitForFunction(() => document.querySelector('#rows .srow'));

  await t.test('shows its cards from the status', async () => {
    for (const id of ['#pairCard', '#statusCard', '#dkCard', '#baseCard', '#updCard'])
      assert.ok(await page.isVisible(id), id + ' visible');
    assert.ok(!(await page.isVisible('#moreCard')), 'no quit card in container mode');
    assert.ok(!(await page.isVisible('#fdaCard')));
    assert.ok(!(await page.isVisible('#dkOld')), 'a local request needs no current password');
    assert.strictEqual(await page.textContent('#pairCard h2'), '配對你的第一台裝置');
    const rows = await page.textContent('#rows');
    assert.match(rows, /容器：家裡的網路都能連/);
  });

  await t.test('draws the pairing QR code', async () => {
    await page.waitForSelector('#qr svg', { timeout: 20000 });
    const link = await page.textContent('#pairLink');
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/#i=[A-Za-z0-9_-]{32}$/);
    const cells = await page.$$eval('#qr svg path, #qr svg rect', (els) => els.length);
    assert.ok(cells > 0);
  });

  await t.test('switches to Japanese and the server keeps it', async () => {
    const before = await page.textContent('#pairLink');
    await page.click('#langs button[data-lang="ja"]');
    await page.waitForFunction(() => document.querySelector('#pairCard h2').textContent === '最初のデバイスをペアリング');
    assert.strictEqual(await page.getAttribute('html', 'lang'), 'ja');
    assert.match(await page.textContent('#rows'), /コンテナー/);
    await page.waitForFunction((old) => {
      const l = document.querySelector('#pairLink').textContent;
      return l && l !== old;
    }, before);
    const st = await (await fetch(srv.base + '/local/status')).json();
    assert.strictEqual(st.lang, 'ja');
  });

  await t.test('a failed pairing link shows its sentence, not the code', async () => {
    const cases = [
      ['{"error":"E:noTarnlumeIp:"}', 'このコンピューターの自宅ネットワークのアドレスが見つかりません：ネットワークに接続しているか確認してください'],
      ['{"error":"E:tooMany:"}', 'ペアリング用のリンクを作れませんでした：E:tooMany:'],
    ];
    for (const [body, want] of cases) {
      await page.route('**/local/pair', (r) => r.fulfill({ status: 400, contentType: 'application/json', body }));
      await page.click('#newCode');
      await page.waitForFunction((w) => document.querySelector('#qr').textContent === w, want);
      await page.unroute('**/local/pair');
    }
  });

  assert.deepStrictEqual(errors, []);
});
