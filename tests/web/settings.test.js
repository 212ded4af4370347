'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const path = require('node:path');
const { household, call, signedIn, overflowing, shotDir, PIN, dev, now, eachLook, clickSheet, expectToast } = require('./household_fixture');

const XSS = '<b id="inj">x</b>';
const waHash = (p, salt, iter) => crypto.pbkdf2Sync(p, salt, iter, 32, 'sha256').toString('hex');

async function openGroup(page, key) {
  await page.click('#btnMe');
  await page.waitForSelector('#meViews [data-grp="' + key + '"]');
  await page.click('#meViews [data-grp="' + key + '"]');
  await page.waitForSelector('#meViews [data-row]');
}

test('the settings tab of a member', async (t) => {
  const { srv } = await household((st, d) => {
    st.accounts = [{ name: 'Kim', salt: 'x1', hash: waHash('secret1', 'x1', 1000), iter: 1000 },
      { name: 'Ann', salt: 'x2', hash: waHash('secret2', 'x2', 1000), iter: 1000 }];
    st.users.push({ id: 'ua', name: 'Ann', folder: d.base + '/ann', canUpload: true });
    st.devices.push(dev('dKim2', XSS, 'guest', { user: 'uk', folder: d.kim, lastSeen: now() - 3600 }));
  });
  const br = await signedIn(srv, 'dKim');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;

  await t.test('my devices: names as text, no remove for this device, removal asks twice', async () => {
    await openGroup(page, 'mg.acct');
    await page.click('#meViews [data-row="md"]');
    await page.waitForSelector('#mdList .dev');
    const rows = await page.$$eval('#mdList .dev', (ds) => ds.map((d) => [d.querySelector('.name').textContent,
      d.querySelectorAll('[data-mdrm]').length]));
    assert.deepStrictEqual(rows.sort(), [[XSS, 1], ['Kim tablet', 0]].sort());
    assert.strictEqual(await page.$('#inj'), null);
    await page.click('#mdList [data-mdrm="dKim2"]');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-cancel]');
    assert.ok(!br.posts.includes('/rapi/mydev/remove'));
    await page.waitForSelector('#mdList [data-mdrm="dKim2"]');
    await page.click('#mdList [data-mdrm="dKim2"]');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await page.waitForSelector('#mdList .dev');
    await page.waitForFunction(() => !document.querySelector('#mdList [data-mdrm="dKim2"]'));
    await page.click('#mdOk');
  });

  await t.test('a sign-in code typed in is approved after a confirmation', async () => {
    const qr = await fetch(srv.base + '/rapi/join/qr', { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-TH': '1' },
      body: JSON.stringify({ name: 'Library PC' }) }).then((r) => r.json());
    assert.match(qr.code || '', /^[A-Z0-9]{8}$/, JSON.stringify(qr));
    await page.click('#meViews [data-row="md"]');
    await clickSheet(page, '#mdCode');
    await page.waitForSelector('#lqIn');
    await page.type('#lqIn', qr.code.toLowerCase());
    assert.strictEqual(await page.inputValue('#lqIn'), qr.code.slice(0, 4) + '-' + qr.code.slice(4));
    await page.click('#lqGo');
    await page.waitForFunction(() => /讓「Library PC」用你的身分登入/.test(document.querySelector('#sheet').textContent));
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '「Library PC」已登入');
  });

  await t.test('changing the passcode needs the two new entries to match', async () => {
    await page.click('#setBack');
    await page.click('#meViews [data-grp="pn.secTitle"]');
    await page.click('#meViews [data-row="pin"]');
    await page.fill('#pnOld', PIN);
    await page.fill('#pnNew', '246813');
    await page.fill('#pnAgain', '246810');
    await page.click('#pnGo');
    await expectToast(page, '兩次輸入的通行碼不一樣');
    assert.ok(!br.posts.includes('/rapi/pin/change'));
    await page.fill('#pnAgain', '246813');
    await page.click('#pnGo');
    await page.waitForSelector('#backdrop:not(.on)');
    assert.ok(br.posts.includes('/rapi/pin/change'));
  });

  await t.test('changing the password checks length and repetition before anything is sent', async () => {
    assert.match(await page.textContent('#meViews [data-row="pass"]'), /帳號：Kim/);
    await page.click('#meViews [data-row="pass"]');
    for (const [nw, again, msg] of [['abc', 'abc', '密碼至少要 6 個字'], ['abcdef', 'abcdeg', '兩次輸入的密碼不一樣']]) {
      await page.fill('#mpOld', 'secret1');
      await page.fill('#mpNew', nw);
      await page.fill('#mpAgain', again);
      await page.click('#mpGo');
      await expectToast(page, msg);
    }
    assert.ok(!br.posts.includes('/rapi/me/password'));
    await page.fill('#mpAgain', 'abcdef');
    const [resp] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/rapi/me/password')), page.click('#mpGo')]);
    assert.strictEqual(resp.status(), 200, await resp.text());
    await page.waitForSelector('#backdrop:not(.on)');
  });

  await t.test('self-destruct: start waits for the box and an option, the period stays in bounds, arming locks', async () => {
    await page.click('#setBack');
    await page.click('#meViews [data-grp="pn.secTitle"]');
    await page.click('#meViews [data-row="boom"]');
    await page.waitForSelector('#bmGo');
    assert.strictEqual(await page.$('#bmV'), null, 'no vault, no vault option');
    assert.match(await page.textContent('label:has(#bmF)'), /個檔案/);
    assert.ok(await page.isDisabled('#bmGo'));
    await page.check('#bmOk');
    assert.ok(await page.isDisabled('#bmGo'), 'nothing chosen yet');
    await page.check('#bmA');
    assert.ok(await page.isEnabled('#bmGo'));
    await page.uncheck('#bmOk');
    assert.ok(await page.isDisabled('#bmGo'));
    await page.check('#bmOk');
    await page.click('#bmWaits [data-w="c"]');
    assert.strictEqual(await page.inputValue('#bmMin'), '5');
    await page.fill('#bmHr', '30');
    await page.fill('#bmMin', '0');
    assert.strictEqual(await page.textContent('#bmGo'), '開始 24 小時 的冷靜期');
    await page.fill('#bmHr', '0');
    await page.fill('#bmMin', '0');
    assert.strictEqual(await page.textContent('#bmGo'), '開始 1 分鐘 的冷靜期');
    const [armed] = await Promise.all([page.waitForResponse((r) => r.url().endsWith('/rapi/boom/arm')), page.click('#bmGo')]);
    assert.deepStrictEqual(JSON.parse(armed.request().postData()), { files: false, vault: false, account: true, wait: 60 });
    await page.waitForSelector('#boomLayer:not([hidden])');
    assert.strictEqual(await page.textContent('#bmTitle'), '自爆冷靜期中');
    assert.match(await page.textContent('#bmLeft'), /^(1:00|0:5\d)$/);
    await page.click('#bmDisarm');
    await page.waitForSelector('#bmBack', { timeout: 20000 });
    await page.click('#bmBack');
    await page.waitForSelector('#boomLayer', { state: 'hidden' });
    await page.click('#btnMe');
    if (await page.isVisible('#setBack')) await page.click('#setBack');
    await page.click('#meViews [data-grp="pn.secTitle"]');
    await page.waitForSelector('#meViews [data-row="boom"]');
  });

  await t.test('the shortcut "none" removes the tab button at once', async () => {
    await page.click('#setBack');
    await page.click('#meViews [data-grp="mg.view"]');
    await page.click('#meViews [data-row="sc"]');
    await page.waitForSelector('#sheet [data-sc]');
    const labels = await page.$$eval('#sheet [data-sc]', (bs) => bs.map((b) => b.textContent));
    assert.strictEqual(labels[labels.length - 1], '不顯示');
    await page.click('#sheet [data-sc="' + (labels.length - 1) + '"]');
    await expectToast(page, '已更新捷徑');
    assert.ok(await page.isHidden('#btnShortcut'));
    assert.match(await page.textContent('#meViews [data-row="sc"]'), /不顯示/);
  });

  await t.test('the household rules are shown read-only', async () => {
    await page.click('#setBack');
    await page.click('#meViews [data-grp="mg.acct"]');
    await page.click('#meViews [data-row="pol"]');
    await page.waitForSelector('#sheet .pollog, #sheet .muted');
    assert.strictEqual(await page.$('#sheet input[type="checkbox"]'), null);
    assert.match(await page.textContent('#sheet'), /還沒有變更/);
    await page.click('#polX');
  });

  await t.test('every page fits phone and desktop widths in all three languages', async () => {
    const dir = shotDir();
    await eachLook(srv, 'dKim', page, async (lang, w) => {
      await page.click('#btnMe');
      await page.waitForSelector('#meViews [data-grp]');
      const groups = await page.$$eval('#meViews [data-grp]', (bs) => bs.map((b) => b.getAttribute('data-grp')));
      for (const g of ['', ...groups]) {
        if (g) await page.click('#meViews [data-grp="' + g + '"]');
        await page.screenshot({ path: path.join(dir, `settings-${g || 'menu'}-${lang}-${w}.png`), fullPage: true });
        assert.deepStrictEqual(await overflowing(page, '#tMe'), [], `${g || 'menu'} ${lang} ${w}`);
        if (g) await page.click('#setBack');
      }
    });
  });

  await t.test('adding a twin by account switches to it and the page comes back locked', async () => {
    await page.click('#btnMe');
    await page.click('#meViews [data-grp="mg.acct"]');
    await page.click('#meViews [data-row="tw"]');
    await clickSheet(page, '#twAdd');
    await clickSheet(page, '#twByAcct');
    await page.click('#twGo');
    assert.ok(await page.evaluate(() => document.activeElement.id === 'twUser'), 'the empty field gets the focus');
    await page.fill('#twUser', 'Ann');
    await page.fill('#twPass', 'secret2');
    await Promise.all([page.waitForNavigation(), page.click('#twGo')]);
    await page.waitForSelector('#pinLayer:not([hidden])');
  });

  await t.test('the lock screen names the locked identity and switches back to the other', async () => {
    // Ann has no passcode yet: she sets one, then locks.
    if (await page.evaluate(() => PIN.mode) === 'pinNeeded') {
      for (let i = 0; i < 2; i++) {
        for (const d of PIN) await page.click(`#pinKeys [data-k="${d}"]`);
        await page.waitForFunction((n) => PIN.step === n || !PIN.mode, i ? 1 : 2);
      }
      await page.waitForSelector('#pinLayer[hidden]', { state: 'attached' });
      await page.evaluate(() => api('/rapi/pin/lock', {}).then(() => pinShow('appLocked')));
    }
    const want = await page.evaluate(() => t('tw.lockedAs', { n: 'Ann' }));
    await page.waitForFunction((w) => document.querySelector('#pinNote').textContent === w, want);
    assert.ok(await page.isHidden('#pinTwins'));
    await page.click('#pinTwinSw');
    const others = await page.$$eval('#pinTwins button', (bs) => bs.map((b) => b.textContent));
    assert.strictEqual(others.length, 1, others.join());
    await Promise.all([page.waitForNavigation(), page.click('#pinTwins button')]);
    await page.waitForSelector('#pinLayer:not([hidden])');
    const kim = await page.evaluate(() => t('tw.lockedAs', { n: PIN.twins.find((x) => x.me).name }));
    await page.waitForFunction((w) => document.querySelector('#pinNote').textContent === w, kim);
    assert.notStrictEqual(kim, want);
  });

  assert.deepStrictEqual(br.errors, []);
});
