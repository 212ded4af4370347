'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn, clickSheet, expectToast, PIN } = require('./household_fixture');

const json = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

async function systemPage(page) {
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#rsRow');
}

// The power card and the reset against the real page and server. The power and reset posts are
// answered by the test, so nothing is shut down and the server does not restart under it.
test('power card and household reset', async (t) => {
  const { srv, dirs } = await household(() => {}, { TARNHOLD_DEV: '1' });
  t.after(async () => { await srv.stop(); });

  await t.test('the power card stays hidden where the server cannot power off', async () => {
    const br = await signedIn(srv, 'dOwn');
    try {
      // The server's own answer on this machine, which is no system-wide installation.
      const resp = br.page.waitForResponse((r) => new URL(r.url()).pathname === '/rapi/admin/power');
      await systemPage(br.page);
      assert.deepStrictEqual(await (await resp).json(), { can: false });
      assert.strictEqual(await br.page.isHidden('#pwCard'), true);
    } finally { await br.close(); }
    // A failed question hides it too.
    const br2 = await signedIn(srv, 'dOwn');
    try {
      await br2.page.route('**/rapi/admin/power', (route) => json(route, { error: 'E:busy:' }, 500));
      const resp = br2.page.waitForResponse((r) => new URL(r.url()).pathname === '/rapi/admin/power');
      await systemPage(br2.page);
      await resp;
      assert.strictEqual(await br2.page.isHidden('#pwCard'), true);
    } finally { await br2.close(); }
  });

  await t.test('both confirmations, the line for a browser outside, then the post and toast', async () => {
    const br = await signedIn(srv, 'dOwn', { extraHTTPHeaders: { 'X-Dev-IP': '198.18.0.1' } });
    try {
      const page = br.page, posted = [];
      await page.route('**/rapi/admin/power', (route) => {
        if (route.request().method() === 'POST') { posted.push(route.request().postDataJSON()); return json(route, { ok: true }); }
        return json(route, { can: true });
      });
      await systemPage(page);
      await page.waitForSelector('#pwCard:not([hidden])');
      await page.click('#pwShutdown');
      await page.waitForSelector('#sheet h3:text-is("要把這台樹莓派關機嗎？")');
      assert.strictEqual(await page.getAttribute('#sheet [data-ok]', 'class'), 'btn danger');
      await clickSheet(page, '[data-ok]');
      await page.waitForSelector('#sheet #pwRemote');
      assert.strictEqual(await page.textContent('#pwRemote'), '你現在是從外面連進來的：關機後只能等有人在旁邊插拔電源。');
      assert.match(await page.textContent('#sheet'), /等綠燈不再閃、大約 20 秒後再拔電源。/);
      assert.deepStrictEqual(posted, []);
      await clickSheet(page, '[data-ok]');
      await expectToast(page, '正在關機，約 20 秒後可以拔電源');
      assert.deepStrictEqual(posted, [{ action: 'shutdown' }]);

      // A cancelled second confirmation posts nothing; restart has no outside line at home.
      await page.click('#pwReboot');
      await clickSheet(page, '[data-ok]');
      await page.waitForSelector('#sheet p:text-is("大約 1～2 分鐘連不到，之後會自動回來。")');
      await clickSheet(page, '[data-cancel]');
      assert.deepStrictEqual(posted, [{ action: 'shutdown' }]);
    } finally { await br.close(); }
  });

  await t.test('the reset sheets for both modes, the empty PIN and the restart wait', async () => {
    const br = await signedIn(srv, 'dOwn');
    try {
      const page = br.page, posted = [];
      let answer = null;
      await page.route('**/rapi/admin/reset', (route) => {
        posted.push(route.request().postDataJSON());
        return answer ? json(route, answer.body, answer.status) : route.continue();
      });
      await systemPage(page);

      // Settings only: the keep note, and the server's own PIN error for a wrong PIN.
      await page.click('#rsRow');
      await clickSheet(page, '#rsSettings');
      await page.waitForSelector('#sheet h3:text-is("要清除所有設定，回到第一次設定嗎？")');
      await clickSheet(page, '[data-ok]');
      await page.waitForSelector('#sheet #rsPin');
      const text = await page.textContent('#sheet');
      for (const s of ['所有人都要重新設定和配對。照片和檔案不會刪除。', '會清除：', '所有帳號、配對過的裝置和通行碼',
        'App 用的加密憑證（iPhone 要重新配對）', '保留：根目錄裡所有的照片和檔案。'])
        assert.ok(text.includes(s), s);
      assert.strictEqual(await page.getAttribute('#rsPin', 'maxlength'), '12');
      assert.strictEqual(await page.getAttribute('#rsPin', 'type'), 'password');
      await page.fill('#rsPin', '   ');
      await page.click('#rsGo');
      assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'rsPin');
      assert.deepStrictEqual(posted, []);
      await page.fill('#rsPin', '000000');
      await page.click('#rsGo');
      await expectToast(page, '通行碼不對（再錯 14 次就會停用）');
      assert.strictEqual(await page.isEnabled('#rsGo'), true);
      assert.deepStrictEqual(posted, [{ mode: 'settings', pin: '000000' }]);
      await clickSheet(page, '[data-cancel]');

      // Everything: the preview's folders, then the wait and the start page.
      await page.click('#rsRow');
      await clickSheet(page, '#rsAll');
      await page.waitForSelector('#sheet h3:text-is("要清除所有設定，並刪除每個人的照片和檔案嗎？")');
      await clickSheet(page, '[data-ok]');
      await page.waitForSelector('#sheet #rsFolders');
      const items = await page.$$eval('#rsFolders li', (ls) => ls.map((l) => l.textContent));
      assert.deepStrictEqual(items, [dirs.mom + '（資料夾，裡面的東西會一起刪）', dirs.kim + '（資料夾，裡面的東西會一起刪）']);
      assert.match(await page.textContent('#sheet'), /會永久刪除這 2 個資料夾：/);
      answer = { body: { ok: true }, status: 200 };
      await page.fill('#rsPin', PIN);
      await page.evaluate(() => { window.__beforeReset = true; });
      const nav = page.waitForNavigation({ timeout: 60000 });
      await page.click('#rsGo');
      await page.waitForSelector('#rsWait:has-text("Tarnhold 正在重置並重新啟動⋯（電腦不會重開機）")');
      await nav;
      assert.strictEqual(new URL(page.url()).pathname, '/');
      assert.strictEqual(await page.evaluate(() => window.__beforeReset), undefined);
      assert.deepStrictEqual(posted[1], { mode: 'all', pin: PIN });
    } finally { await br.close(); }
  });
});
