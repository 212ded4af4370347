'use strict';
// The connection page of a standalone server whose direct access from the home network was
// turned off (a server of its own: with direct access off, invitations cannot name a home
// address, which the layout suite's invite tests need).
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn } = require('./household_fixture');

test('the connection page of a standalone server words the direct-access hint for it', async (t) => {
  const { srv } = await household((st) => { st.lanMig = true; st.lanDirect = false; });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="net"]');
  await page.waitForSelector('#lanOff');
  assert.match(await page.textContent('label.switch'), /目前在家裡也不能直接連進來/);
  assert.deepStrictEqual(br.errors, []);
});
