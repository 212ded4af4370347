'use strict';
// What a new household meets in the pages: sheets that fit the window, toasts and the Files
// tab's round button that cover no control, sheets run from the keyboard and the invite form's first press (the first-run picker's
// layout is checked in the shell's first run).
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { household, signedIn, shotDir, eachLook, layoutProblems } = require('./household_fixture');
const { put, toFiles } = require('./files_fixture');

// One household serves every test of this file; the owner's folder Many fills more than a screen.
let house;
test.before(async () => {
  house = await household((st, d) => {
    for (let i = 1; i <= 40; i++) put(path.join(d.mom, 'Many', `note ${String(i).padStart(2, '0')}.txt`), i);
  });
});
test.after(() => house.srv.stop());

test('sheets, toasts and lock screens fit the window in every language', async (t) => {
  const { srv } = house;
  const br = await signedIn(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  const dir = shotDir();
  await eachLook(srv, 'dOwn', page, async (lang, w) => {
    const tag = lang + '-' + w;
    // A tab does not scroll into blank space below what it shows (the vault tab, opened by
    // holding the brand: its create form, a little taller than a wide window in English).
    await page.hover('#brand');
    await page.mouse.down();
    await page.waitForSelector('#tVault:not([hidden]) .card');
    await page.mouse.up();
    const blank = await page.evaluate(() => {
      window.scrollTo(0, 100000);
      const bottoms = [...document.querySelectorAll('#tVault *')].map((e) => e.getBoundingClientRect().bottom);
      return window.scrollY === 0 ? 0 : innerHeight - Math.max(...bottoms);
    });
    assert.ok(blank <= 80, tag + ': ' + blank + ' px of blank space');

    // The invite sheet, the tallest of the manage tab.
    await page.click('#btnAdmin');
    await page.click('#admCats [data-cat="devices"]');
    await page.click('#admInvite');
    await page.waitForSelector('#backdrop.on #invGo');
    // The toast is placed against the sheet as drawn: once its fonts are in.
    await page.evaluate(() => document.fonts.ready.then(() => { document.getElementById('sheet').scrollTop = 0; }));
    await page.evaluate(() => window.toast('…'));
    await page.waitForFunction(() => { const el = document.getElementById('toast'); return el.textContent === '…' && el.classList.contains('on'); });
    assert.deepStrictEqual(await layoutProblems(page), [], 'invite sheet ' + tag);
    await page.screenshot({ path: path.join(dir, `layout-invite-${tag}.png`) });
    await page.evaluate(() => window.closeSheet());

    // The lock screen with its keypad, with the wrong-code toast and the greeting.
    await page.evaluate(() => window.pinShow('appLocked'));
    await page.waitForSelector('#pinLayer:not([hidden]) .key');
    await page.evaluate(() => document.fonts.ready);
    for (const text of ['通行碼不對', 'Welcome back, a rather long household member name'])
      await page.evaluate((x) => window.toast(x, true), text);
    assert.deepStrictEqual(await layoutProblems(page), [], 'lock screen ' + tag);
    await page.screenshot({ path: path.join(dir, `layout-lock-${tag}.png`) });
  });
  assert.deepStrictEqual(br.errors, []);
});

test('a sheet is run from the keyboard and every sheet can be closed', async (t) => {
  const { srv } = house;
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 1280, height: 800 } });
  t.after(() => br.close());
  const page = br.page;
  const inSheet = () => page.evaluate(() => document.getElementById('sheet').contains(document.activeElement));
  await page.click('#btnMe');
  await page.click('#meViews [data-grp="mg.view"]');
  for (const row of ['lang', 'theme', 'sc']) {
    const sel = `#meViews [data-row="${row}"]`;
    await page.focus(sel);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#backdrop.on [data-sclose]');
    assert.ok(await inSheet(), row + ' takes the focus');
    // Tab and Shift-Tab go round the sheet's controls and never leave it.
    const n = await page.evaluate(() => document.querySelectorAll('#sheet button, #sheet input').length);
    for (let i = 0; i < n + 2; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      assert.ok(await inSheet(), row + ' keeps Tab inside');
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('#backdrop:not(.on)', { state: 'attached' });
    assert.ok(await page.evaluate((s) => document.activeElement === document.querySelector(s), sel), row + ': the focus comes back');
  }
  await page.click('#meViews [data-row="theme"]');
  await page.click('#sheet [data-sclose]');
  await page.waitForSelector('#backdrop:not(.on)', { state: 'attached' });
  assert.deepStrictEqual(br.errors, []);
});

test('the first press of the invite form after typing a new name makes the invite', async (t) => {
  const { srv } = house;
  const br = await signedIn(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="devices"]');
  await page.click('#admInvite');
  await page.click('#sheet [data-pk="new"]');
  await page.fill('#upName', 'Grandpa');
  await page.click('#invGo');
  await page.waitForFunction(() => /把這個邀請傳給 Grandpa/.test(document.querySelector('#sheet').textContent));
  assert.deepStrictEqual(br.errors, []);
});

test("on a phone, toasts and the round search button leave the Files tab's controls and last rows free", async (t) => {
  const { srv } = house;
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  t.after(() => br.close());
  const page = br.page;
  await toFiles(page);
  await page.waitForSelector('#brRoots [data-unfav]');
  assert.deepStrictEqual(await layoutProblems(page), [], 'roots screen');
  await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
  await page.locator('#brList .ent', { hasText: 'Many' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#brList .ent').length === 40);
  assert.deepStrictEqual(await layoutProblems(page), [], 'tiles');
  // From the end of the folder, what is brought back into view at the top stops below the bar.
  await page.evaluate(() => window.scrollTo(0, 100000));
  assert.deepStrictEqual(await layoutProblems(page), [], 'tiles from the end');
  // A toast that shows when the file menu opens moves off the menu's rows.
  await page.evaluate(() => window.scrollTo(0, 100000));
  await page.evaluate(() => window.toast('已複製連結，可以貼給家人'));
  await page.locator('#brList .ent').last().locator('[data-more]').click();
  await page.waitForSelector('#emActs');
  assert.deepStrictEqual(await layoutProblems(page), [], 'file menu');
  // The search rows, too, come into view clear of the bars at either end.
  await page.evaluate(() => window.closeSheet());
  await page.click('#brFind');
  await page.fill('#askQ', 'note');
  await page.click('#askGo');
  await page.waitForFunction(() => document.querySelectorAll('#askList .askrow').length === 40);
  // (once the menu's toast has gone: a toast over the middle of a long list is where it belongs)
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('on'));
  await page.evaluate(() => window.scrollTo(0, 100000));
  assert.deepStrictEqual(await layoutProblems(page), [], 'search rows');
  assert.deepStrictEqual(br.errors, []);
});
