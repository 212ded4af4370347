'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn, clickSheet, expectToast } = require('./household_fixture');

const json = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

// The online part of the update card and the companion download sheet, against the real page with
// the two routes answered by the test.
test('the online update status and switches', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const base = { auto: true, beta: false, channel: 'alpha', busy: false, latest: '', error: '', current: '2026.01.02-5' };
  let st = base, fail = false;
  const posted = [];
  await page.route('**/rapi/admin/update/online', (route) => {
    const body = route.request().postData();
    if (body) {
      posted.push(JSON.parse(body));
      if (fail) return json(route, { error: 'E:x:' }, 500);
      const b = JSON.parse(body);
      if ('beta' in b) st = { ...st, beta: b.beta, latest: '' };
      if ('auto' in b) st = { ...st, auto: b.auto };
      return json(route, { ...st, busy: 'beta' in b || !!b.check || st.busy });
    }
    return json(route, st);
  });
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#uoLine', { state: 'attached' });
  // Waits for the line to read `want` (a string or a pattern); its colour.
  const line = async (want) => {
    const [src, flags] = want instanceof RegExp ? [want.source, want.flags] : [null, ''];
    await page.waitForFunction(([w, s, f]) => {
      const text = document.querySelector('#uoLine').textContent;
      return s === null ? text === w : new RegExp(s, f).test(text);
    }, [src === null ? want : '', src, flags]).catch(async (e) => {
      throw new Error(String(want) + ' but the line reads ' + JSON.stringify(await page.$eval('#uoLine', (el) => el.textContent)) + ': ' + e.message);
    });
    return page.$eval('#uoLine', (e) => e.style.color);
  };
  // The system page drawn again from the list of pages: the card asks for the status anew.
  const redraw = async (s) => {
    st = s;
    await page.click('#admBack');
    await page.click('#admCats [data-cat="system"]');
  };
  await t.test('the six cases of the status line', async () => {
    const cases = [
      [{ ...base }, '每天會自動檢查一次；有新版會先下載好，由你確認才更新', ''],
      [{ ...base, auto: false }, '自動檢查已關閉，可以按「檢查更新」', ''],
      [{ ...base, last: 1767225600, latest: '2026.01.02-5' }, /^已經是最新版本（.+ 檢查）$/, ''],
      [{ ...base, last: 1767225600, latest: '2026.01.10-7' }, /^有新版 \S/, ''],
      [{ ...base, error: '更新資訊的簽章不對，不安裝' }, '線上更新失敗：更新資訊的簽章不對，不安裝', 'rgb(221, 51, 51)'],
      [{ ...base, busy: true, error: 'x' }, '正在檢查、下載新版⋯', ''],
    ];
    for (const [s, want, color] of cases) {
      await redraw(s);
      assert.strictEqual(await line(want), color, String(want));
      assert.strictEqual(await page.isDisabled('#uoCheck'), s.busy);
    }
  });
  await t.test('following beta: its toasts, and a failure flips the switch back', async () => {
    await redraw({ ...base });
    await line('每天會自動檢查一次；有新版會先下載好，由你確認才更新');
    await page.click('#uoBeta');
    await expectToast(page, '已改成跟隨 Beta 版：會比正式版早拿到新版，可能比較不穩定');
    assert.deepStrictEqual(posted.at(-1), { beta: true });
    await line('正在檢查、下載新版⋯');
    assert.ok(await page.isDisabled('#uoCheck'));
    // The re-ask three seconds later finds the check done.
    st = { ...st, busy: false };
    await line('每天會自動檢查一次；有新版會先下載好，由你確認才更新');
    await page.click('#uoBeta');
    await expectToast(page, '已改回只裝正式版：不會降級，等正式版追上目前的版本');
    assert.deepStrictEqual(posted.at(-1), { beta: false });
    fail = true;
    await page.click('#uoAuto');
    await page.waitForFunction(() => document.querySelector('#uoAuto').checked === true);
    assert.deepStrictEqual(posted.at(-1), { auto: false });
  });
});

test('the companion download sheet', async (t) => {
  const { srv } = await household();
  t.after(async () => { await srv.stop(); });
  const app = (platform, version, size) => ({ name: 'c', version, os: '', arch: '', platform, package: '', filename: '', url: 'https://u.example/apps/' + platform, sha256: '', size });
  const list = [app('app:connect-windows-x64', '1.0', 10), app('app:connect-mac', '0.9', 20), app('app:connect-windows-arm64', '1.1', 30),
    app('app:connect-mac-dmg', '1.2', 40), app('app:other', '1', 1)];
  const agents = [
    ['Mac', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36', ['app:connect-mac', 'app:connect-windows-x64', 'app:connect-windows-arm64'], 0],
    ['Windows ARM64', 'Mozilla/5.0 (Windows NT 10.0; ARM64) AppleWebKit/537.36', ['app:connect-windows-arm64', 'app:connect-mac', 'app:connect-windows-x64'], 0],
    ['Android', 'Mozilla/5.0 (Linux; Android 14; Pixel) AppleWebKit/537.36', ['app:connect-mac', 'app:connect-windows-x64', 'app:connect-windows-arm64'], -1],
  ];
  for (const [what, ua, order, mine] of agents) {
    await t.test(what, async () => {
      const br = await signedIn(srv, 'dOwn', { userAgent: ua });
      try {
        const page = br.page;
        await page.route('**/rapi/apps', (route) => json(route, { apps: list }));
        await page.click('#btnMe');
        await page.waitForSelector('#meViews [data-grp="mg.more"]');
        await page.click('#meViews [data-grp="mg.more"]');
        await page.click('#meViews [data-row="dla"]');
        await page.waitForSelector('#sheet .apRow');
        const rows = await page.$$eval('#sheet .apRow', (rs) => rs.map((r) => [r.querySelector('b').textContent,
          r.querySelector('p').textContent, !!r.querySelector('.badge')]));
        const titles = { 'app:connect-mac': 'Mac 連線小幫手', 'app:connect-windows-x64': 'Windows 連線小幫手', 'app:connect-windows-arm64': 'Windows 連線小幫手（ARM）' };
        assert.deepStrictEqual(rows.map((r) => r[0]), order.map((p) => titles[p]));
        assert.deepStrictEqual(rows.map((r) => r[2]), order.map((p, i) => i === mine));
        // The DMG stands in for the Mac entry.
        assert.match(rows[order.indexOf('app:connect-mac')][1], /1\.2/);
        await page.click('#sheet [data-apcp="0"]');
        await expectToast(page, '已複製下載連結');
        await clickSheet(page, '#apOK');
      } finally { await br.close(); }
    });
  }
  await t.test('an empty list and a failure', async () => {
    const br = await signedIn(srv, 'dOwn');
    try {
      const page = br.page;
      let reply = { apps: null };
      await page.route('**/rapi/apps', (route) => (reply ? json(route, reply) : json(route, { error: 'E:appsNone:' }, 400)));
      await page.click('#btnMe');
      await page.click('#meViews [data-grp="mg.more"]');
      await page.click('#meViews [data-row="dla"]');
      await page.waitForSelector('#sheet p.muted:text-is("目前還沒有可以下載的程式")');
      await clickSheet(page, '#apOK');
      reply = null;
      await page.click('#meViews [data-row="dla"]');
      await expectToast(page, '讀不到下載清單，請稍後再試');
    } finally { await br.close(); }
  });
});
