'use strict';
// The manage tab of a household that has no storage base folder yet (a server of its own: the
// other manage tests need the base folder).
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn, now } = require('./household_fixture');

function joinReq(id, name, extra = {}) {
  return { id, hash: 'h-' + id, name, net: 'lan', ip: '127.0.0.2', ua: 'Mozilla/5.0 (Test)', status: 'pending',
    created: now() - 30, expires: now() + 3600, ...extra };
}
async function openManage(page) {
  await page.click('#btnAdmin');
  await page.waitForSelector('#admCats [data-cat="devices"]');
}

test('approving a guest without a base folder is refused before anything is sent', async (t) => {
  const { srv } = await household((st) => {
    st.base = '';
    st.owner = null;
    st.users = [];
    st.devices = [st.devices[0]];
    st.requests = [joinReq('rq1', 'Guest phone')];
  });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  await openManage(page);
  await page.waitForSelector('#admReqs .req [data-ap]');
  await page.click('#admReqs .req [data-ap]');
  await page.waitForSelector('#aprForm');
  assert.ok(await page.$('#aprForm [data-role="guest"].pick.on'), 'a request without an account starts as a guest');
  assert.match(await page.textContent('#aprForm'), /請先在「管理 › 空間規劃」設定 Tarnhold 根目錄/);
  await page.click('#aprGo');
  await page.waitForSelector('#toast.on.err');
  assert.strictEqual(await page.textContent('#toast'), '請先在「管理 › 空間規劃」設定 Tarnhold 根目錄');
  assert.ok(!br.posts.includes('/rapi/admin/approve'));
  assert.deepStrictEqual(br.errors, []);
});
