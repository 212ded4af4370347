'use strict';
// What a new household meets in the pages: sheets that fit the window, toasts that cover no
// control, sheets run from the keyboard, the invite form's first press and the first-run picker.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, openBrowser } = require('./harness');
const { household, signedIn, shotDir, eachLook } = require('./household_fixture');

// Problems of the open layer (the lock screens, else the open sheet): a title or control that lies
// outside the window even after it is scrolled into view, and a shown toast over a control that
// can be seen where it stands.
async function layoutProblems(page) {
  // A toast is judged where it comes to rest.
  await page.waitForFunction(() => {
    const t = document.getElementById('toast'), cs = getComputedStyle(t);
    return !t.classList.contains('on') || (cs.opacity === '1' && new DOMMatrix(cs.transform).f === 0);
  });
  return page.evaluate(() => {
    const out = [];
    const layer = ['pinLayer', 'boomLayer'].map((id) => document.getElementById(id)).find((el) => !el.hidden) ||
      (document.getElementById('backdrop').classList.contains('on') ? document.getElementById('sheet') : document.body);
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 8));
      return at && (at === el || el.contains(at) || at.contains(el));
    };
    const parts = [...layer.querySelectorAll('h2, h3, .stitle, img, button, input, a[href], .key, label.switch')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('.qr') && !el.closest('#toast'));
    const toast = document.getElementById('toast');
    if (toast.classList.contains('on')) {
      const t = toast.getBoundingClientRect();
      for (const el of parts.filter(shown)) {
        const r = el.getBoundingClientRect();
        if (r.right > t.left && r.left < t.right && r.bottom > t.top && r.top < t.bottom)
          out.push('toast covers ' + el.tagName + ' ' + (el.id || el.className) + ' ' + el.textContent.slice(0, 30));
      }
    }
    const scroller = layer === document.body ? document.scrollingElement : layer;
    const top = scroller.scrollTop;
    for (const el of parts) {
      el.scrollIntoView({ block: 'nearest' });
      if (!shown(el)) out.push('cut off: ' + el.tagName + ' ' + (el.id || el.className) + ' ' + el.textContent.slice(0, 30));
    }
    scroller.scrollTop = top;
    return out;
  });
}

test('sheets, toasts and lock screens fit the window in every language', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const dir = shotDir();
  await eachLook(srv, 'dOwn', page, async (lang, w) => {
    const tag = lang + '-' + w;
    // An empty tab does not scroll into blank space.
    await page.click('#tabbar [data-tab="tDl"]');
    assert.strictEqual(await page.evaluate(() => { window.scrollTo(0, 100000); return window.scrollY; }), 0, tag);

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
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 1280, height: 800 } });
  t.after(async () => { await br.close(); await srv.stop(); });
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
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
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

test('the first-run picker opens at the nearest folder and keeps the suggested one', async (t) => {
  const srv = await startServer({ LANG: 'zh_TW.UTF-8' });
  const br = await openBrowser({ locale: 'zh-TW', viewport: { width: 390, height: 844 } });
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  await page.goto(srv.base + '/');
  await page.waitForSelector('#frBox:not([hidden]) #frBrowse:not([hidden])');
  // The suggested base folder does not exist yet; its parent does.
  const want = await page.inputValue('#frBase');
  assert.ok(want && !fs.existsSync(want) && fs.existsSync(path.dirname(want)), want);
  await page.click('#frBrowse');
  await page.waitForSelector('#pkWill');
  assert.strictEqual(await page.textContent('#pkWill'), `「${want}」還不存在，完成設定時會建立它`);
  // Raised on a settled picker: no animation running and its controls where they were a frame ago.
  await page.waitForFunction(() => new Promise((done) => {
    const at = () => JSON.stringify(document.getElementById('pkMk').getBoundingClientRect());
    const before = at();
    requestAnimationFrame(() => requestAnimationFrame(() => done(at() === before &&
      !document.getElementById('sheet').getAnimations({ subtree: true }).some((a) => a.playState === 'running'))));
  }));
  await page.evaluate(() => window.toast('這台電腦沒有這個資料夾', true));
  assert.deepStrictEqual(await layoutProblems(page), [], 'the toast leaves the picker\'s buttons free');
  await page.click('#pkUse');
  assert.strictEqual(await page.inputValue('#frBase'), want);
});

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
