'use strict';
// Hand-overs into the page: the move from an outside address to the home one, and what the PC
// connection app passes in the address (a backup request and the computer's name).
const test = require('node:test');
const assert = require('node:assert');
const { household, call, PIN } = require('./household_fixture');
const { openBrowser } = require('./harness');

async function member(url) {
  const br = await openBrowser({ locale: 'zh-TW' });
  await br.context.addCookies([{ name: 'th', value: 'dKim.s-dKim', url }]);
  br.errors = [];
  br.page.on('pageerror', (e) => br.errors.push(String(e)));
  br.posts = [];
  br.page.on('request', (r) => { if (r.method() === 'POST') br.posts.push([new URL(r.url()).pathname, r.postData()]); });
  return br;
}
// While the page moves to another address there is a moment with no toast element yet.
const toastIs = (page, text) => page.waitForFunction((x) => (document.querySelector('#toast') || {}).textContent === x, text);

test('hand-overs', async (t) => {
  const { srv } = await household();
  // Signed in under another name of this machine than the home address (127.0.0.1) has.
  const outside = srv.base.replace('127.0.0.1', 'localhost');
  const br = await member(outside);
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;

  await t.test('a page opened from outside moves to the home address once it answers', async () => {
    await page.goto(outside + '/');
    await page.waitForSelector('#tabbar:not([hidden])');
    // Loopback counts as home, so the page is told it came from outside; the move itself is
    // real. (Done on the settled page.)
    // A home address that does not answer leaves the page where it is.
    const refused = page.waitForEvent('requestfailed', (r) => r.url().startsWith('http://127.0.0.1:9/'));
    await page.evaluate(() => { NET = 'admin'; autoLan({ bases: { lan: 'http://127.0.0.1:9/' } }); });
    await refused;
    await page.evaluate(() => fetch('/health').then((r) => r.text()));
    assert.strictEqual(new URL(page.url()).origin, outside);
    assert.ok(!br.posts.some((p) => p[0] === '/rapi/link'));
    await page.evaluate((lan) => { NET = 'admin'; autoLan({ bases: { lan } }); }, srv.base + '/');
    await toastIs(page, '這個位址也設定好了，同一支手機不用重新配對');
    assert.strictEqual(new URL(page.url()).origin, srv.base, 'now at the home address');
    await page.waitForSelector('#tabbar:not([hidden])');
    assert.deepStrictEqual(br.posts.map((p) => p[0]).filter((p) => p.startsWith('/rapi/link')), ['/rapi/link', '/rapi/link/claim']);
    assert.strictEqual(await page.evaluate(() => location.hash), '', 'the link code leaves the address');
  });

  await t.test('the PC connection app asks to back up into my folder and names this browser', async () => {
    await page.route('**/rapi/pcbk/key', (route) => route.fulfill({ contentType: 'application/json', body: '{"ok":true}' }));
    br.posts.length = 0;
    await page.goto(srv.base + '/#pc=n0nce&pn=My+PC&dn=%20Study%20desk%20');
    await page.waitForSelector('#backdrop.on #sheet [data-ok]');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '讓「My PC」備份到你的資料夾？');
    assert.strictEqual(await page.textContent('#sheet [data-hint]'), '檔案放在「電腦備份/My PC」，只有你看得到。');
    assert.strictEqual(await page.evaluate(() => location.hash), '');
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('thDevName')), 'Study desk');
    await page.click('#sheet [data-ok]');
    await toastIs(page, '好了，回到 Tarnhold Connect 選要備份的資料夾');
    assert.deepStrictEqual(br.posts.filter((p) => p[0] === '/rapi/pcbk/key').map((p) => JSON.parse(p[1])),
      [{ name: 'My PC', nonce: 'n0nce' }]);
  });

  await t.test('under the PIN lock the request waits for the unlock', async () => {
    br.posts.length = 0;
    await call(srv, 'dKim', '/rapi/pin/lock', {});
    await page.goto(srv.base + '/#pc=n0nce2&pn=Den');
    await page.waitForSelector('#pinLayer:not([hidden]) .key');
    assert.strictEqual(await page.evaluate(() => location.hash), '', 'the fragment leaves at once');
    assert.strictEqual(await page.evaluate(() => document.getElementById('backdrop').classList.contains('on')), false);
    for (const d of PIN) await page.click(`#pinKeys [data-k="${d}"]`);
    await page.waitForSelector('#backdrop.on #sheet [data-ok]');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '讓「Den」備份到你的資料夾？');
    await page.click('#sheet [data-ok]');
    await toastIs(page, '好了，回到 Tarnhold Connect 選要備份的資料夾');
    assert.deepStrictEqual(br.posts.filter((p) => p[0] === '/rapi/pcbk/key').map((p) => JSON.parse(p[1])),
      [{ name: 'Den', nonce: 'n0nce2' }]);
  });

  assert.deepStrictEqual(br.errors, []);
});
