'use strict';
// The page shell against the real server: first run, passcode, join, invite, languages,
// appearance, the sidebar and screenshots for looking at by eye (tests/out/).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, openBrowser } = require('./harness');
const { layoutProblems } = require('./household_fixture');

const OUT = path.resolve(__dirname, '../out');
const PHONE = { width: 390, height: 844 };
const DESK = { width: 1440, height: 900 };
const PIN = '583920';
const EVIL = '<img src=x onerror=alert(1)>';

async function shot(page, name) {
  fs.mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, name + '.png') });
}

async function typePin(page, code) {
  for (const d of code) await page.click(`#pinKeys [data-k="${d}"]`);
}

function watch(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => { errors.push('dialog: ' + d.message()); d.dismiss(); });
  return errors;
}

const call = (page, p, body) => page.evaluate(([p, body]) => api(p, body), [p, body]);

// The colour of one pixel of a PNG, read through a canvas in the browser.
async function pixel(page, png, x, y) {
  const url = 'data:image/png;base64,' + png.toString('base64');
  return page.evaluate(async ([url, x, y]) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width; c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
  }, [url, x, y]);
}

test('page shell', async (t) => {
  const srv = await startServer({ LANG: 'zh_TW.UTF-8', TARNHOLD_TARNLUME_IP: '127.0.0.1' });
  const files = path.join(srv.home, 'files');
  fs.mkdirSync(files);
  const owner = await openBrowser({ locale: 'zh-TW', viewport: PHONE });
  const opened = [owner];
  t.after(async () => { for (const b of opened) await b.close(); await srv.stop(); });
  const page = owner.page;
  const errors = watch(page);

  await t.test('first run from loopback leads through the passcode into the tabs', async () => {
    // Settings backups found on a disk are offered for restoring (the finder is stood in for here).
    const thk = '/mnt/usb/tarnhold-settings.thk';
    let restored = false;
    const sent = [];
    await page.route('**/rapi/firstrun/restore', (route) => {
      if (route.request().method() === 'POST') sent.push(route.request().postDataJSON());
      return route.fulfill(route.request().method() === 'GET'
        ? { contentType: 'application/json', body: JSON.stringify({ items: [{ path: thk, time: 1700000000 }, { path: '/media/b/Tarnhold-Backup/tarnhold-settings.thk', time: 1600000000 }] }) }
        : restored ? { contentType: 'application/json', body: '{"ok":true}' }
          : { status: 400, contentType: 'application/json', body: '{"error":"E:acctBadLogin:"}' });
    });
    // The status asked for in the head is the one the shell starts from: it is not asked twice.
    const asked = [];
    const onReq = (r) => { if (new URL(r.url()).pathname === '/rapi/me') asked.push(r.url()); };
    page.on('request', onReq);
    // The page's own clock, so that the waits it makes for a restart can be skipped.
    await page.clock.install();
    await page.goto(srv.base + '/');
    await page.waitForSelector('#frBox:not([hidden])');
    page.off('request', onReq);
    assert.strictEqual(asked.length, 1, asked.join(' '));
    await page.click('#frRestore');
    await page.waitForSelector('#backdrop.on #mrGo');
    assert.strictEqual(await page.textContent('#sheet b'), thk);
    await page.fill('#mrPass', 'wrong');
    await page.click('#mrGo');
    await page.waitForFunction(() => document.querySelector('#toast').textContent === '帳號或密碼不對');
    assert.ok(await page.isEnabled('#mrGo'), 'the button comes back after a failure');
    // A restore that went through waits for the restart, then reloads.
    restored = true;
    await page.fill('#mrPass', 'secret1');
    await page.check('[name=mrUse][value="1"]');
    const reloaded = page.waitForNavigation({ timeout: 20000 });
    await page.click('#mrGo');
    // It gives the server five seconds to go down before it asks for it again.
    await page.waitForSelector('#sheet .spin');
    assert.strictEqual(await page.textContent('#sheet .center p'), '正在還原，Tarnhold 會重新啟動⋯');
    // The first file is preselected; the password and the second option go with it.
    assert.deepStrictEqual(sent, [{ path: thk, pass: 'wrong', useBackup: false }, { path: thk, pass: 'secret1', useBackup: true }]);
    await page.clock.fastForward(5000);
    await reloaded;
    await page.waitForSelector('#frBox:not([hidden])');
    await page.unroute('**/rapi/firstrun/restore');
    // The picker opens at the nearest existing folder and keeps the suggested one, which does
    // not exist yet (its parent does); a toast raised over it leaves its controls free.
    await page.waitForSelector('#frBox:not([hidden]) #frBrowse:not([hidden])');
    // The suggestion lies in the server's own HOME (not in its user's home from the password file).
    const want = await page.inputValue('#frBase');
    assert.strictEqual(want, path.join(srv.home, 'Tarnhold'));
    assert.ok(!fs.existsSync(want));
    const failed = [];
    const onResp = (r) => { if (r.url().includes('/rapi/firstrun/folders') && r.status() >= 400) failed.push(r.status() + ' ' + r.url()); };
    page.on('response', onResp);
    await page.click('#frBrowse');
    await page.waitForSelector('#pkWill');
    page.off('response', onResp);
    assert.strictEqual(await page.textContent('#pkPath'), srv.home);
    assert.deepStrictEqual(failed, [], 'no failed request on the way');
    assert.strictEqual(await page.textContent('#pkWill'), `「${want}」還不存在，完成設定時會建立它`);
    await page.evaluate(() => window.toast('這台電腦沒有這個資料夾', true));
    assert.deepStrictEqual(await layoutProblems(page), [], 'the toast leaves the picker\'s buttons free');
    await page.click('#pkUse');
    assert.strictEqual(await page.inputValue('#frBase'), want);
    // The data folder can be browsed on the server machine.
    await page.fill('#frBase', srv.home);
    await page.click('#frBrowse');
    await page.click(`#sheet [data-path="${files}"]`);
    await page.waitForSelector('#pkPath');
    await page.click('#pkUse');
    assert.strictEqual(await page.inputValue('#frBase'), files);
    assert.ok(await page.isHidden('#frCodeRow'), 'no setup code on the server machine');
    assert.strictEqual(await page.textContent('#frBox label:nth-of-type(2) span'), '管理員帳號');
    assert.strictEqual(await page.inputValue('#frSite'), '我家的潭赫匯所');
    await page.fill('#frUser', 'mei');
    assert.strictEqual(await page.inputValue('#frSite'), 'mei的潭赫匯所');
    await shot(page, 'firstrun-zh-TW-390');
    await page.fill('#frPass', 'secret1');
    await page.fill('#frPass2', 'secret2');
    await page.click('#frGo');
    await page.waitForFunction(() => document.querySelector('#toast').textContent === '兩次輸入的密碼不一樣');
    await page.fill('#frPass2', 'secret1');
    await page.fill('#frBase', files);
    await page.fill('#frName', EVIL);
    await page.click('#frGo');
    await page.waitForFunction((n) => document.querySelector('#toast').textContent === '配對完成，歡迎 ' + n, EVIL);

    await page.waitForSelector('#pinLayer:not([hidden])');
    assert.strictEqual(await page.textContent('#pinTitle'), '設定通行碼');
    await shot(page, 'pin-set-zh-TW-390');
    await typePin(page, PIN);
    await page.waitForFunction(() => document.querySelector('#pinTitle').textContent === '再輸入一次');
    await page.keyboard.type(PIN); // a physical keyboard works as well
    await page.waitForSelector('#tabbar:not([hidden])');
    assert.ok(await page.isHidden('#pinLayer'));
    assert.ok(await page.isVisible('#tBrowse'));
    assert.ok(await page.isVisible('#btnAdmin'), 'the owner sees the manage tab');
  });

  await t.test('a device name with markup shows as text', async () => {
    assert.strictEqual(await page.textContent('#who'), 'mei');
    assert.strictEqual(await page.evaluate(() => ME.name), EVIL);
    assert.ok(await page.evaluate((n) => ME_INFO[0].endsWith(n), EVIL));
    await page.click('#btnMe');
    assert.strictEqual(await page.$$eval('img[src="x"]', (l) => l.length), 0);
    await shot(page, 'settings-zh-TW-390');
  });

  await t.test('string tables that come after the page\'s script still label the first screen', async () => {
    const late = await openBrowser({ locale: 'ja', viewport: PHONE });
    opened.push(late);
    const lerr = watch(late.page);
    let arrive;
    const held = new Promise((r) => { arrive = r; });
    await late.page.route('**/app/texts.js', async (route) => { await held; await route.continue().catch(() => {}); });
    await late.page.goto(srv.base + '/', { waitUntil: 'commit' });
    await late.page.waitForFunction(() => typeof window.boot === 'function' && !!document.getElementById('tPair'));
    assert.ok(await late.page.isHidden('#joinBox'), 'no screen before its texts');
    arrive();
    await late.page.waitForSelector('#joinBox:not([hidden])');
    assert.strictEqual(await late.page.textContent('#joinBox h2'), '参加を申請');
    const keys = await late.page.$$eval('#tPair [data-t]', (l) => l.filter((e) => e.textContent === e.getAttribute('data-t')).length);
    assert.strictEqual(keys, 0);
    assert.deepStrictEqual(lerr, []);
  });

  await t.test('the brand goes to the files; held it opens the vault, which is told when it is left', async () => {
    await page.evaluate(() => { window.left = 0; TAB_LEAVE.tVault = () => window.left++; });
    await page.hover('#brand');
    await page.mouse.down();
    await page.waitForSelector('#tVault:not([hidden])');
    await page.mouse.up();
    assert.ok(await page.isVisible('#tVault'));
    assert.ok(await page.isHidden('#tBrowse'), 'the click that ends the hold does not go on to the files');
    await page.click('#brand');
    assert.ok(await page.isVisible('#tBrowse'));
    assert.strictEqual(await page.evaluate(() => window.left), 1);
    await page.evaluate(() => { delete TAB_LEAVE.tVault; });
  });

  await t.test('inside the browser extension the page names its tab and fetches downloads itself', async () => {
    const urls = await page.evaluate(() => {
      EXT = true;
      EXT_TAB = '42';
      return [dl('/a b'), raw('/x'), extUrl('/rapi/raw?path=y&tab=7'), extUrl('https://elsewhere.example/f')];
    });
    assert.deepStrictEqual(urls, ['/rapi/download?path=%2Fa%20b&tab=42', '/rapi/raw?path=%2Fx&tab=42',
      '/rapi/raw?path=y&tab=7', 'https://elsewhere.example/f']);
    const asked = [];
    await page.route('**/rapi/download**', (route) => {
      asked.push(new URL(route.request().url()).search);
      route.fulfill({ body: 'hello', headers: { 'Content-Disposition': "attachment; filename*=UTF-8''%E7%85%A7%E7%89%87.txt" } });
    });
    await page.evaluate(() => {
      window.showSaveFilePicker = undefined;
      const a = document.createElement('a');
      a.id = 'dlx';
      a.href = '/rapi/download?path=%2Fp';
      a.textContent = 'x';
      // Above the tab's own fixed bars, so nothing else takes the click.
      a.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647;padding:8px;background:#fff';
      document.body.appendChild(a);
    });
    const [got] = await Promise.all([page.waitForEvent('download'), page.click('#dlx')]);
    assert.strictEqual(got.suggestedFilename(), '照片.txt');
    assert.deepStrictEqual(asked, ['?path=%2Fp&tab=42']);
    // With a save picker the body is written straight into the chosen file.
    await page.evaluate(() => {
      window.saved = '';
      window.showSaveFilePicker = async () => ({ createWritable: async () => new WritableStream({
        write(c) { window.saved += new TextDecoder().decode(c); } }) });
    });
    await page.click('#dlx');
    await page.waitForFunction(() => window.saved === 'hello' && document.querySelector('#toast').textContent === '下載完成');
    await page.evaluate(() => { EXT = false; document.getElementById('dlx').remove(); });
    await page.unroute('**/rapi/download**');
  });

  await t.test('bottom bar on a phone, sidebar from 900 px', async () => {
    const bar = async () => page.$eval('#tabbar', (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; });
    // The text zoom of wide windows follows a resize after a pause; keep it out of the measure.
    await page.evaluate(() => { localStorage.setItem('thZoom', '1'); thZoomApply(); });
    let [, top, width] = await bar();
    assert.strictEqual(width, 390);
    assert.ok(top > 700, 'at the bottom: ' + top);
    for (const [w, side] of [[899, false], [900, true], [1440, true]]) {
      await page.setViewportSize({ width: w, height: 900 });
      [, top, width] = await bar();
      assert.strictEqual(width === 220 && top === 0, side, 'width ' + w);
    }
    await shot(page, 'settings-zh-TW-1440');
    await page.setViewportSize(PHONE);
    await page.evaluate(() => { localStorage.removeItem('thZoom'); thZoomApply(); });
  });

  await t.test('a join request from a second browser reaches the owner and enters after approval', async () => {
    await call(page, '/rapi/admin/account/add', { name: 'ken', pass: 'kenpass1' });
    const fam = await openBrowser({ locale: 'en-US', viewport: PHONE });
    opened.push(fam);
    const ferr = watch(fam.page);
    // The QR script arrives only after the sign-in code was asked for: the code is drawn late.
    let qrArrive;
    const qrHeld = new Promise((r) => { qrArrive = r; });
    await fam.page.route('**/qrcode.js', async (route) => { await qrHeld; await route.continue().catch(() => {}); });
    await fam.page.clock.install();
    await fam.page.goto(srv.base + '/', { waitUntil: 'commit' });
    await fam.page.waitForSelector('#lqBox:not([hidden])');
    assert.strictEqual(await fam.page.$('#lqQR svg'), null);
    qrArrive();
    await fam.page.waitForSelector('#lqQR svg');
    await fam.page.unroute('**/qrcode.js');
    assert.strictEqual(await fam.page.$('#lqQR .qrlate'), null);
    await fam.page.waitForSelector('#joinBox:not([hidden])');
    assert.strictEqual(await fam.page.textContent('#joinBox h2'), 'Ask to join');
    assert.ok(await fam.page.isVisible('#joinAcct'));
    await shot(fam.page, 'join-en-390');
    await fam.page.fill('#joinUser', 'ken');
    await fam.page.fill('#joinPass', 'kenpass1');
    await fam.page.fill('#joinName', 'Ken phone');
    await fam.page.click('#joinSend');
    await fam.page.waitForSelector('#waitBox:not([hidden])');

    // The owner's page asks for new requests every 5 s, the waiting one for its answer every 3 s:
    // page time moves on to the next round.
    await page.clock.fastForward(5000);
    await page.waitForFunction(() => /Ken phone（家中網路）要求加入/.test(document.querySelector('#toast').textContent), null, { timeout: 20000 });
    assert.strictEqual(await page.textContent('#btnAdmin .badge'), '1');
    const req = (await call(page, '/rapi/admin/requests')).items.find((x) => x.name === 'Ken phone');
    await call(page, '/rapi/admin/approve', { id: req.id, role: 'guest' });
    await fam.page.clock.fastForward(3000);
    await fam.page.waitForSelector('#pinLayer:not([hidden])', { timeout: 20000 });
    assert.strictEqual(await fam.page.textContent('#pinTitle'), 'Set a passcode');
    assert.deepStrictEqual(ferr, []);
  });

  await t.test('an invite link is claimed once and leaves the address bar; Korean gets English', async () => {
    const inv = await call(page, '/rapi/admin/invite', { name: 'Guest', folder: '' });
    const link = inv.url.replace(/^https?:\/\/[^/]+/, srv.base);
    const ko = await openBrowser({ locale: 'ko-KR', viewport: PHONE });
    opened.push(ko);
    await ko.page.goto(link);
    await ko.page.waitForSelector('#pinLayer:not([hidden])');
    assert.strictEqual(await ko.page.evaluate(() => location.hash), '');
    assert.strictEqual(await ko.page.textContent('#pinTitle'), 'Set a passcode');
    assert.strictEqual(await ko.page.getAttribute('html', 'lang'), 'en');
    const claims = () => (srv.log().match(/POST \/rapi\/claim|邀請/g) || []).length;
    const before = claims();
    let posted = 0;
    ko.page.on('request', (r) => { if (r.url().includes('/rapi/claim')) posted++; });
    await ko.page.reload();
    await ko.page.waitForSelector('#pinLayer:not([hidden])');
    assert.strictEqual(posted, 0, 'a reload does not claim again');
    assert.strictEqual(claims(), before);
  });

  await t.test('text lookup falls back and fills its parameters', async () => {
    const got = await page.evaluate(() => {
      Object.assign(STR['zh-TW'], { 'zz.both': '甲', 'zz.zh': '乙', 'zz.empty': '', 'zz.p': '{a} 和 {b}' });
      STR.en['zz.both'] = 'A';
      STR.ja['zz.empty'] = '';
      const keep = LANG;
      const out = {};
      for (const l of ['ja', 'en', 'zh-TW']) {
        LANG = l;
        out[l] = [t('zz.both'), t('zz.zh'), t('zz.empty'), t('zz.none'), t('zz.p', { a: 1, c: 2 }),
          errText('E:noSuchCode:x'), errText('E:pinWait:5'), errText('plain words')];
      }
      LANG = keep;
      STANDALONE = false;
      out.nas = t('fr.user');
      STANDALONE = true;
      out.standalone = t('fr.user');
      return out;
    });
    assert.deepStrictEqual(got.ja, ['A', '乙', '', 'zz.none', '1 和 {b}', 'err.noSuchCode',
      '間違いが多すぎます。5 分後にもう一度お試しください', 'plain words']);
    assert.deepStrictEqual(got.en.slice(0, 3), ['A', '乙', '']);
    assert.deepStrictEqual(got['zh-TW'].slice(0, 2), ['甲', '乙']);
    assert.deepStrictEqual([got.nas, got.standalone], ['NAS 帳號', '管理員帳號']);
  });

  await t.test('formats, zoom and version label', async () => {
    const got = await page.evaluate(() => [
      fmtBytes(0), fmtBytes(512), fmtBytes(1536), fmtBytes(1.5 * 1024 ** 3), fmtDur(0), fmtDur(65), fmtDur(3725),
      fmtTime(0), esc('<a href="x">\'&'), q("a b'(c)"),
      verLabel('1.2-120', [[100, '1.2'], [130, '1.3']], { s: [[110, '1.2.0']], b: [] }),
      verLabel('1.2-110', [[100, '1.2']], { s: [[110, '1.2.0']], b: [] }),
      verLabel('1.2-125', [[100, '1.2']], { s: [[110, '1.2.0']], b: [125] }),
      verLabel('1.2-90', [[100, '1.2']], { s: [] }),
      verLabel('1.2-105', [[100, '1.2']], { s: [[110, '1.2.0']] })]);
    assert.deepStrictEqual(got, ['', '512 B', '2 KB', '1.5 GB', '', '1:05', '1:02:05', '—',
      '&lt;a href=&quot;x&quot;&gt;&#39;&amp;', 'a%20b%27%28c%29',
      '1.2.1 (120) Alpha', '1.2.0', '1.2.1 (125) Beta', '1.2-90', '1.2 (105)']);
    await page.setViewportSize({ width: 1200, height: 800 });
    assert.strictEqual(await page.evaluate(() => thZoomOf('auto')), 1.25);
    assert.deepStrictEqual(await page.evaluate(() => [thZoomOf('3'), thZoomOf('x'), thZoomOf('1.5')]), [2, 1, 1.5]);
    await page.setViewportSize(PHONE);
    assert.strictEqual(await page.evaluate(() => thZoomOf('2')), 1);
  });

  await t.test('dark appearance is in place at first paint', async () => {
    await call(page, '/rapi/me/theme', { theme: 'dark' });
    await page.reload();
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
    // Hold the page at its first paint: a script that waits for the test goes before the main one.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route(srv.base + '/', async (route) => {
      const body = (await (await route.fetch()).text()).replace('<script src="/qrcode.js" defer>', '<script src="/hold.js">');
      await route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body });
    });
    await page.route('**/hold.js', async (route) => {
      await held;
      await route.fulfill({ contentType: 'application/javascript', body: '' }).catch(() => {});
    });
    await page.goto(srv.base + '/', { waitUntil: 'commit' });
    await page.waitForSelector('header.bar', { state: 'attached' });
    // Straight from the compositor: the page's own screenshot would wait for the load to end.
    const cdp = await page.context().newCDPSession(page);
    const png = Buffer.from((await cdp.send('Page.captureScreenshot', { format: 'png' })).data, 'base64');
    await cdp.detach();
    fs.mkdirSync(OUT, { recursive: true });
    fs.writeFileSync(path.join(OUT, 'firstpaint-dark-390.png'), png);
    assert.strictEqual(await page.evaluate(() => typeof boot), 'undefined', 'taken before the main script ran');
    release();
    await page.waitForSelector('#pinLayer:not([hidden]), #tabbar:not([hidden])');
    await page.unroute(srv.base + '/');
    await page.unroute('**/hold.js');
    assert.deepStrictEqual(await pixel(page, png, 200, 600), [0, 0, 0]);
    await shot(page, 'reload-dark-390');
    await call(page, '/rapi/me/theme', { theme: 'auto' });
  });

  await t.test('screenshots in every language', async () => {
    for (const lang of ['zh-TW', 'en', 'ja']) {
      await call(page, '/rapi/me/lang', { pref: lang, detected: 'zh-TW' });
      await page.evaluate(() => localStorage.setItem('thTheme', 'auto'));
      for (const [vp, tag] of [[PHONE, '390'], [DESK, '1440']]) {
        await page.setViewportSize(vp);
        await page.goto(srv.base + '/');
        await page.waitForSelector('#pinLayer:not([hidden]), #tabbar:not([hidden])');
        if (await page.isVisible('#pinLayer')) {
          await shot(page, `lock-${lang}-${tag}`);
          await typePin(page, PIN);
          await page.waitForSelector('#tabbar:not([hidden])');
        }
        assert.strictEqual(await page.evaluate(() => LANG), lang);
        await page.click('#btnMe');
        await shot(page, `settings-${lang}-${tag}`);
      }
      const fresh = await openBrowser({ locale: lang, viewport: PHONE });
      await fresh.page.goto(srv.base + '/');
      await fresh.page.waitForSelector('#joinBox:not([hidden])');
      await shot(fresh.page, `join-${lang}-390`);
      await fresh.page.setViewportSize(DESK);
      await shot(fresh.page, `join-${lang}-1440`);
      await fresh.close();
    }
    await page.setViewportSize(PHONE);
  });

  assert.deepStrictEqual(errors, []);
});
