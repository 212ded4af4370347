'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { household, call, signedIn, overflowing, shotDir, now, dev, eachLook } = require('./household_fixture');

const XSS = '<img src=x onerror="window.__xss=1">';

function joinReq(id, name, extra = {}) {
  return { id, hash: 'h-' + id, name, net: 'lan', ip: '127.0.0.2', ua: 'Mozilla/5.0 (Test)', status: 'pending',
    created: now() - 30, expires: now() + 3600, ...extra };
}

async function openManage(page) {
  await page.click('#btnAdmin');
  await page.waitForSelector('#admCats [data-cat="devices"]');
}
async function sheetText(page) { return page.textContent('#sheet'); }
async function clickSheet(page, sel) {
  await page.waitForSelector('#backdrop.on #sheet ' + sel);
  await page.click('#sheet ' + sel);
}

test('the manage tab of a household with a base folder', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    st.devices.push(dev('dKim2', XSS, 'guest', { user: 'uk', folder: d.kim, lastSeen: now() - 7200 }));
    st.requests = [joinReq('rqMom', 'Mom phone', { nasUser: 'MOM' }), joinReq('rqX', XSS)];
  });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  await openManage(page);

  await t.test('join requests show names as text and preselect the owner\'s own account', async () => {
    await page.waitForSelector('#admReqs .req[data-id="rqX"]');
    assert.strictEqual(await page.textContent('#admReqs .req[data-id="rqX"] .name'), XSS);
    assert.strictEqual(await page.$('#admReqs img'), null);
    assert.match(await page.textContent('#admReqs .req[data-id="rqMom"]'), /帳號：MOM/);
    await page.click('#admReqs .req[data-id="rqMom"] [data-ap]');
    await page.waitForSelector('#aprForm');
    assert.ok(await page.$('#aprForm [data-role="admin"].on'), 'own NAS account means my own device');
    assert.strictEqual(await page.$('#aprForm [data-pk]'), null, 'no person choice for my own device');
    await page.click('#aprForm [data-role="guest"]');
    await page.waitForSelector('#aprForm [data-pk="new"]');
    await page.click('#aprCancel');
    await page.click('#admReqs .req[data-id="rqMom"] [data-ap]');
    await page.waitForSelector('#aprForm');
    assert.ok(await page.$('#aprForm [data-role="guest"].on'), 'reopening keeps the earlier choice');
    await page.click('#aprForm [data-role="admin"]');
    await page.click('#aprGo');
    await page.waitForFunction(() => !document.querySelector('#admReqs .req[data-id="rqMom"]'));
    const devs = (await call(srv, 'dOwn', '/rapi/admin/devices')).body.devices;
    assert.ok(devs.some((d) => d.name === 'Mom phone' && d.role === 'admin'), JSON.stringify(devs));
  });

  await t.test('devices are grouped by person and removal asks twice', async () => {
    await page.click('#admCats [data-cat="devices"]');
    await page.waitForSelector('#devList details.grp');
    const groups = await page.$$eval('#devList details.grp', (ds) => ds.map((d) => ({
      title: d.querySelector('summary b').textContent, open: d.open,
      names: [...d.querySelectorAll('.dev .name')].map((n) => n.textContent) })));
    assert.match(groups[0].title, /^本人/);
    assert.strictEqual(groups[0].names[0], 'Mom laptop', 'this device first');
    assert.ok(groups[0].open, 'the group of this device is open');
    const kim = groups.find((g) => g.title === 'Kim');
    assert.deepStrictEqual(kim.names, ['Kim tablet', XSS], 'newest use first');
    assert.strictEqual(await page.$('#devList img'), null);
    assert.strictEqual(await page.$$eval('#devList .dev', (ds) => ds.filter((d) => /這台裝置/.test(d.textContent))
      .map((d) => d.querySelectorAll('[data-rm]').length)[0]), 0, 'this device has no remove button');

    await page.$eval('#devList details.grp:nth-of-type(2)', (d) => { d.open = true; });
    const rm = '#devList [data-rm="dKim2"]';
    await page.click(rm);
    await clickSheet(page, '[data-ok]');
    await page.waitForFunction(() => /確定|移除/.test(document.querySelector('#sheet').textContent));
    await clickSheet(page, '[data-cancel]');
    assert.ok(!br.posts.includes('/rapi/admin/remove'), 'cancelling the second question sends nothing');
    await page.click(rm);
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await page.waitForFunction(() => !document.querySelector('#devList [data-rm="dKim2"]'));
    assert.ok(br.posts.includes('/rapi/admin/remove'));
  });

  await t.test('the invite sheet shows the QR code of the link and its expiry', async () => {
    await page.click('#admInvite');
    await page.waitForSelector('#invForm [data-pk="u"]');
    await page.click('#invForm [data-pk="u"]');
    await page.click('#invForm [data-h="168"]');
    const [resp] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/rapi/admin/invite')), page.click('#invGo')]);
    const inv = await resp.json();
    await page.waitForSelector('#invQr svg, #toast.on.err');
    assert.strictEqual(await page.$('#toast.on.err'), null, await page.textContent('#toast'));
    assert.match(inv.url, /^http:\/\/127\.0\.0\.1:\d+\/#i=/);
    assert.ok(await page.evaluate((j) => {
      const d = document.createElement('div');
      d.innerHTML = qrSvg(j.app || j.url);
      return document.querySelector('#invQr').innerHTML === d.innerHTML;
    }, inv),
      'the QR code is the one of the link');
    assert.match(await page.textContent('#invExp'), /^這個邀請 7 天內有效（到 \d+\/\d+ 為止）$/);
    assert.strictEqual(await page.textContent('#invLink'), inv.app ? '不在家也能用 Tarnhold App 加入' : inv.url);
    await page.click('#invClose');
    await page.waitForSelector('#devList details.grp[data-grp="inv:pending"]');

    const exp = await page.evaluate(() => {
      const at = new Date(2026, 11, 15, 10, 0, 0).getTime() / 1000;
      return [7 * 86400, 5 * 3600 + 60, 600, 20].map((left) => invExpText(at + left, at));
    });
    assert.deepStrictEqual(exp, ['這個邀請 7 天內有效（到 12/22 為止）', '這個邀請 5 小時內有效（到 12/15 15:01 為止）',
      '這個邀請 10 分鐘內有效（到 10:10 為止）', '這個邀請 1 分鐘內有效（到 10:00 為止）']);

    const open = await page.evaluate(() => [3, 4].map((n) => {
      lsDel('thGrp:inv:pending');
      DEVS = { devices: [], invites: Array.from({ length: n }, (_, i) => ({ id: 'v' + i, name: 'n' + i, expires: 0 })) };
      devicesDraw();
      return document.querySelector('#devList details[data-grp="inv:pending"]').open;
    }));
    assert.deepStrictEqual(open, [true, false], 'three invites open, four closed');
    await page.evaluate(() => devicesLoad());
  });

  await t.test('the rules editor asks twice before it sends', async () => {
    await page.evaluate(() => closeSheet());
    await page.click('#admBack');
    await page.click('#admCats [data-cat="people"]');
    await page.waitForSelector('#polBox [data-pol="boom"]');
    assert.ok(await page.isChecked('#polBox [data-pol="boom"]'));
    for (const cancelAt of [0, 1]) {
      await page.click('#polBox [data-pol="boom"]');
      if (cancelAt === 1) await clickSheet(page, '[data-ok]');
      await clickSheet(page, '[data-cancel]');
      assert.ok(await page.isChecked('#polBox [data-pol="boom"]'), 'switch stays on');
    }
    assert.ok(!br.posts.includes('/rapi/admin/policy'));
    await page.click('#polBox [data-pol="boom"]');
    assert.match(await sheetText(page), /關閉自爆？/);
    await clickSheet(page, '[data-ok]');
    assert.match(await sheetText(page), /正在倒數的會取消/);
    await clickSheet(page, '[data-ok]');
    await page.waitForFunction(() => {
      const s = document.querySelector('#polBox [data-pol="boom"]');
      return s && !s.checked && /把「自爆」改成關/.test(document.querySelector('#polBox').textContent);
    });
    assert.strictEqual((await call(srv, 'dKim', '/rapi/policy')).body.boom, false);
  });

  await t.test('the folder picker limited to the base offers no way above it', async () => {
    await page.waitForSelector('#planPeople .person');
    const rows = await page.$$eval('#planPeople .person b', (bs) => bs.map((b) => b.textContent));
    assert.deepStrictEqual(rows, ['本人', 'Kim']);
    await page.click('#planPeople .person[data-i="1"]');
    await clickSheet(page, '#psFolder');
    await page.waitForSelector('#pkPath');
    assert.strictEqual(await page.textContent('#pkPath'), 'Tarnhold/kim');
    await page.click('#pkUp');
    await page.waitForFunction(() => document.querySelector('#pkPath') && document.querySelector('#pkPath').textContent === 'Tarnhold');
    assert.strictEqual(await page.$('#pkUp'), null, 'no way up at the base');
    assert.deepStrictEqual(await page.$$eval('#pkBody [data-path]', (bs) => bs.map((b) => b.textContent)).then((x) => x.sort()),
      ['📁kim›', '📁mom›']);
    await page.click('#pkX');
  });

  await t.test('the share dialog makes a share the member then sees', async () => {
    await page.evaluate(() => closeSheet());
    const trips = path.join(dirs.mom, 'Trips');
    await page.evaluate((p) => shareForm({ path: p, name: 'Trips' }), trips);
    await page.waitForSelector('#sheet [data-to]');
    await page.click('#sheet [data-perm="rw"]');
    await page.waitForSelector('#sheet [data-perm="rw"].on');
    assert.match(await sheetText(page), /對方可以上傳、改名、刪除/);
    await page.click('#shGo');
    await page.waitForSelector('#sheet [data-stop]');
    const mine = (await call(srv, 'dKim', '/rapi/share/mine')).body.items;
    assert.deepStrictEqual(mine.map((s) => [s.name, s.perm]), [['Trips', 'rw']]);
    await page.click('#shX');
    await page.evaluate(() => loadPlanShares());
    await page.waitForSelector('#planShares details.grp');
    assert.match(await page.textContent('#planShares'), /Trips/);
  });

  await t.test('every view fits phone and desktop widths in all three languages', async () => {
    const dir = shotDir();
    await eachLook(srv, 'dOwn', page, async (lang, w) => {
      await openManage(page);
      for (const cat of ['', 'devices', 'people']) {
        if (cat) {
          await page.click('#admCats [data-cat="' + cat + '"]');
          await page.waitForSelector(cat === 'devices' ? '#devList details.grp' : '#planPeople .person');
        }
        await page.screenshot({ path: path.join(dir, `manage-${cat || 'home'}-${lang}-${w}.png`), fullPage: true });
        assert.deepStrictEqual(await overflowing(page, '#tAdmin'), [], `${cat || 'home'} ${lang} ${w}`);
        if (cat) await page.click('#admBack');
      }
    });
    await page.evaluate(() => approveOpen({ id: 'x', name: 'Device with a long name', net: 'guest', nasUser: 'someone' }));
    await page.waitForSelector('#aprForm');
    await page.screenshot({ path: path.join(dir, 'manage-approve-ja-390.png') });
    assert.deepStrictEqual(await overflowing(page, '#sheet'), []);
  });

  assert.deepStrictEqual(br.errors, []);
  assert.strictEqual(await page.evaluate(() => window.__xss), undefined);
});
