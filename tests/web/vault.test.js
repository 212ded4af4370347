'use strict';
// The Vault tab against the real server: the entrances and what a person without a folder or
// under the household's switch sees, create, unlock, recovery, the listing, uploads in parts,
// locking, the decoy and the companion app's biometrics. Vaults other than the created one are
// written at 1,000 key rounds.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, call, signedIn, dev, PIN, clickSheet, expectToast, shotDir } = require('./household_fixture');
const { jpeg, until } = require('./media_fixture');
const { makeVault, appStub } = require('./vault_fixture');

const PASS = '73915824', DECOY = '51739264', NEW = '84261937';
const MiB = 1048576;
const UA_APP = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 ' +
  'TarnholdApp/1.0 TarnholdBuild/99';

const tx = (page, key, p) => page.evaluate(([k, q]) => window.t(k, q), [key, p || {}]);
async function openVault(page) {
  await page.evaluate(() => window.hooks.vaultOpen());
  await page.waitForSelector('#vBody > :not(.spin)');
}
async function unlockWith(page, pass) {
  await page.waitForSelector('#vKeys .key');
  for (const d of pass) await page.click(`#vKeys [data-k="${d}"]`);
  await page.click('#vKeys [data-k="OK"]');
}
const listed = (page) => page.$$eval('#vList .nm', (els) => els.map((e) => e.textContent));
async function waitListed(page, names) {
  await page.waitForFunction((want) => {
    const got = [...document.querySelectorAll('#vList .nm')].map((e) => e.textContent);
    return want.every((n) => got.includes(n));
  }, names);
}
// What the server holds, read with the session the page opened.
async function vaultGet(srv, tok, p) {
  const r = await fetch(srv.base + p, { headers: { Cookie: 'th=dOwn.s-dOwn', 'X-Vault': tok } });
  assert.strictEqual(r.status, 200, p);
  return r;
}
async function vaultItems(srv, tok, parent = '') {
  return (await (await vaultGet(srv, tok, '/rapi/vault/list?parent=' + encodeURIComponent(parent))).json()).items || [];
}
// Waits until every file of the upload panel has arrived, then closes it.
async function panelDone(page) {
  await page.waitForSelector('#upList');
  const close = await tx(page, 'up.close');
  await page.waitForFunction((c) => {
    const rows = [...document.querySelectorAll('#upList .uprow')];
    return rows.length && rows.every((r) => r.classList.contains('ok')) && document.getElementById('upCancel').textContent === c;
  }, close);
  await page.click('#upCancel');
  await page.waitForFunction(() => !document.querySelector('#backdrop.on'));
}
async function chooseFiles(page, files) {
  await page.click('#vUp');
  const chooser = page.waitForEvent('filechooser');
  await clickSheet(page, '#vUpFiles');
  await (await chooser).setFiles(files);
}
// Uploads through the upload button's file choice, up to the closed panel.
async function uploadFiles(page, files, before) {
  await chooseFiles(page, files);
  if (before) await before();
  await panelDone(page);
}

test('the vault tab', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    for (const [id, name] of [['ul', 'Lee'], ['ua', 'Ann']]) {
      d[id] = path.join(d.base, name.toLowerCase());
      fs.mkdirSync(d[id], { recursive: true });
      st.users.push({ id, name, folder: d[id], canUpload: true });
    }
    st.users.push({ id: 'un', name: 'Nell', folder: '', canUpload: false });
    st.devices.push(dev('dLee', 'Lee laptop', 'guest', { user: 'ul', folder: d.ul }),
      dev('dAnn', 'Ann iPhone', 'guest', { user: 'ua', folder: d.ua, app: true }),
      dev('dNell', 'Nell tablet', 'guest', { user: 'un', folder: '' }));
    fs.writeFileSync(path.join(d.mom, 'Trips', 'beach.txt'), 'sand');
  });
  t.after(() => srv.stop());
  makeVault(dirs.mom, PASS);
  makeVault(dirs.ul, PASS);
  const annCode = makeVault(dirs.ua, PASS);
  const policy = (on) => call(srv, 'dOwn', '/rapi/admin/policy', { key: 'vault', on });

  // The owner's browser; __vtok reads the token through the requests the page makes.
  const mom = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  t.after(() => mom.close());
  const page = mom.page;
  // The session token, as the page's requests carry it.
  let tok = '';
  page.on('request', (r) => { const v = r.headers()['x-vault']; if (v) tok = v; });
  const lockPosts = () => mom.posts.filter((p) => p === '/rapi/vault/lock').length;

  await t.test('what a person without a folder, and everyone under the switch, sees', async () => {
    const nell = await signedIn(srv, 'dNell');
    try {
      await openVault(nell.page);
      assert.strictEqual(await nell.page.textContent('#vBody'), await tx(nell.page, 'v.noRoot'));
      assert.ok(!(await nell.page.isVisible('#vBar')));
    } finally { await nell.close(); }

    assert.strictEqual((await policy(false)).status, 200);
    try {
      const lee = await signedIn(srv, 'dLee');
      try {
        // Lee has a vault: the list opens with the note and without the buttons that add.
        await openVault(lee.page);
        await unlockWith(lee.page, PASS);
        await lee.page.waitForSelector('#vOffNote');
        assert.strictEqual(await lee.page.textContent('#vOffNote'), await tx(lee.page, 'pol.vaultOffIn'));
        assert.ok(!(await lee.page.isVisible('#vUp')) && !(await lee.page.isVisible('#vNew')));
        assert.ok(await lee.page.isVisible('#vLock'));
      } finally { await lee.close(); }
      const kim = await signedIn(srv, 'dKim');
      try {
        await openVault(kim.page);
        assert.strictEqual(await kim.page.textContent('#vBody'), await tx(kim.page, 'err.policyOff'));
      } finally { await kim.close(); }
    } finally { await policy(true); }
  });

  await t.test('create shows the recovery code once, then the empty vault; a reload locks it', async () => {
    const kim = await signedIn(srv, 'dKim', { viewport: { width: 1280, height: 800 } });
    try {
      const p = kim.page;
      await openVault(p);
      await p.fill('#vPw1', PASS);
      await p.fill('#vPw2', PASS + '0');
      await p.click('#vCreate');
      await expectToast(p, await tx(p, 'v.pwMismatch'));
      await p.fill('#vPw2', PASS);
      await p.click('#vCreate');
      await p.waitForSelector('#vCode');
      assert.match(await p.textContent('#vCode'), /^([A-Z2-7]{4}-){7}[A-Z2-7]{4}$/);
      await p.screenshot({ path: path.join(shotDir(), 'vault-code-1280.png') });
      await p.setViewportSize({ width: 390, height: 844 });
      await p.screenshot({ path: path.join(shotDir(), 'vault-code-390.png') });
      assert.ok(await p.isDisabled('#vOpen'));
      await p.check('#vGot');
      await p.click('#vOpen');
      await p.waitForSelector('#vEmpty');
      assert.strictEqual(await p.textContent('#vEmpty'), await tx(p, 'v.empty'));
      await p.reload();
      await p.waitForSelector('#tabbar:not([hidden])');
      await openVault(p);
      await p.waitForSelector('#vLockBox');
      assert.strictEqual(await p.$('#vCode'), null);
      await p.screenshot({ path: path.join(shotDir(), 'vault-lock-390.png') });
      await p.setViewportSize({ width: 1280, height: 800 });
      await p.screenshot({ path: path.join(shotDir(), 'vault-lock-1280.png') });
    } finally { await kim.close(); }
  });

  await t.test('wrong passcodes shake and keep the lock; the sixth in a row is refused', async () => {
    const lee = await signedIn(srv, 'dLee');
    try {
      const p = lee.page;
      await openVault(p);
      await p.waitForSelector('#vKeys .key');
      const bad = await tx(p, 'err.vaultBadPw');
      for (let i = 0; i < 5; i++) {
        // The physical keyboard works the keypad too.
        await p.keyboard.type('11223344');
        await p.keyboard.press('Enter');
        await expectToast(p, bad);
        await p.waitForSelector('#vDots.shake:not(.dim)');
        await p.evaluate(() => document.getElementById('vDots').classList.remove('shake'));
        assert.ok(await p.isVisible('#vLockBox'));
      }
      await unlockWith(p, PASS);
      await expectToast(p, await tx(p, 'err.vaultTooMany'));
      assert.ok(await p.isVisible('#vLockBox'));
    } finally { await lee.close(); }
  });

  await t.test('recovery with a lower-case code over two lines resets the passcode', async () => {
    const ann = await signedIn(srv, 'dAnn');
    try {
      const p = ann.page;
      await openVault(p);
      await p.click('#vForgot');
      const code = annCode.toLowerCase();
      await p.fill('#vRecCode', code.slice(0, 19) + '\n ' + code.slice(19));
      await p.fill('#vRecPw1', NEW);
      await p.fill('#vRecPw2', NEW);
      await p.click('#vRecGo');
      await expectToast(p, await tx(p, 'v.recDone'));
      await p.waitForSelector('#vEmpty');
      await p.click('#vLock');
      await unlockWith(p, NEW);
      await p.waitForSelector('#vEmpty');
    } finally { await ann.close(); }
    // Back to the passcode the biometrics case starts from.
    const r = await call(srv, 'dAnn', '/rapi/vault/recover', { code: annCode, password: PASS });
    assert.strictEqual(r.status, 200, JSON.stringify(r.body));
  });

  await t.test('a 9 MiB file goes in three parts; a forced gap resumes at the server\'s offset under a free name', async () => {
    await openVault(page);
    await unlockWith(page, PASS);
    await page.waitForSelector('#vEmpty');
    await uploadFiles(page, { name: 'big.bin', mimeType: 'application/octet-stream', buffer: Buffer.from('taken') });
    await waitListed(page, ['big.bin']);

    // The last part is answered by a gap that goes back to 4 MiB: the server's own answer then
    // moves the upload on to where it really is.
    const offsets = [];
    const seen = (r) => { if (r.url().includes('/rapi/vault/upload?')) offsets.push(Number(new URL(r.url()).searchParams.get('offset'))); };
    page.on('request', seen);
    let forced = false;
    const lastPart = (u) => u.pathname === '/rapi/vault/upload' && u.searchParams.get('offset') === String(8 * MiB);
    await page.route(lastPart, (route) => {
      if (forced) return route.continue();
      forced = true;
      return route.fulfill({ status: 409, contentType: 'application/json',
        body: JSON.stringify({ error: 'E:uploadGap:', have: 4 * MiB, uid: new URL(route.request().url()).searchParams.get('uid') }) });
    });
    // Made in the page: 9 MiB through the file chooser costs the driver seconds.
    await page.evaluate((n) => {
      const b = new Uint8Array(n);
      for (let i = 0; i < n; i += 4096) b[i] = (i / 4096) % 251;
      window.vaultUploadFiles([new File([b], 'big.bin')]);
    }, 9 * MiB);
    await page.waitForSelector('#upList .uprow.ok', { timeout: 90000 });
    assert.strictEqual(await page.textContent('#upList .upto'), '（big (1).bin）');
    await panelDone(page);
    page.off('request', seen);
    await page.unroute(lastPart);
    assert.deepStrictEqual(offsets, [0, 4 * MiB, 8 * MiB, 4 * MiB, 8 * MiB]);
    await waitListed(page, ['big.bin', 'big (1).bin']);
    const got = (await vaultItems(srv, tok)).find((x) => x.name === 'big (1).bin');
    const back = new Uint8Array(await (await vaultGet(srv, tok, '/rapi/vault/file?id=' + got.id)).arrayBuffer());
    const want = new Uint8Array(9 * MiB);
    for (let i = 0; i < want.length; i += 4096) want[i] = (i / 4096) % 251;
    assert.ok(Buffer.from(back).equals(Buffer.from(want)));
  });

  await t.test('a folder of two levels reuses the folder of the same name; a drop shows its overlay', async () => {
    await page.click('#vNew');
    await page.fill('#vName', 'Trip');
    await page.click('#vNameOk');
    await waitListed(page, ['Trip']);
    await page.evaluate(() => {
      const f = (name, sub) => { const x = new File([name], name); x._sub = sub; return x; };
      window.vaultUploadFiles([f('a.txt', 'Trip'), f('b.txt', 'Trip/Day1'), f('c.txt', 'Trip/Day1/Night')]);
    });
    await panelDone(page);
    const top = await vaultItems(srv, tok);
    assert.strictEqual(top.filter((x) => x.name === 'Trip').length, 1);
    const trip = await vaultItems(srv, tok, top.find((x) => x.name === 'Trip').id);
    assert.deepStrictEqual(trip.map((x) => x.name).sort(), ['Day1', 'a.txt']);
    const day = await vaultItems(srv, tok, trip.find((x) => x.name === 'Day1').id);
    assert.deepStrictEqual(day.map((x) => x.name).sort(), ['Night', 'b.txt']);

    // A file dragged over the unlocked tab and dropped goes into the open folder.
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['drop'], 'dropped.txt'));
      document.body.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
      window.__dropText = document.getElementById('vDrop').textContent;
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert.strictEqual(await page.evaluate(() => window.__dropText), await tx(page, 'dd.dropVault', { name: await tx(page, 'v.title') }));
    await panelDone(page);
    await waitListed(page, ['dropped.txt']);
  });

  await t.test('the sort is remembered; the grid is off after every unlock', async () => {
    const pic = path.join(dirs.home, 'red.jpg');
    jpeg(pic);
    await uploadFiles(page, { name: 'red.jpg', mimeType: 'image/jpeg', buffer: fs.readFileSync(pic) });
    await waitListed(page, ['red.jpg']);
    await page.selectOption('#vSort', 'mtime');
    await page.waitForSelector('#vDir');
    assert.strictEqual(await page.textContent('#vDir'), '↓');
    assert.deepStrictEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('thView:vault'))), { view: 'list', sort: 'mtime', desc: true });
    // Folders stay first whatever the order.
    assert.strictEqual((await listed(page))[0], 'Trip');

    assert.strictEqual(await page.$('#vGrid'), null);
    await page.click('#vThumbs');
    await expectToast(page, await tx(page, 'v.thumbsShown'));
    await page.waitForFunction(() => { const i = document.querySelector('#vGrid img'); return i && i.complete && i.naturalWidth > 0; });
    await page.screenshot({ path: path.join(shotDir(), 'vault-grid-390.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.screenshot({ path: path.join(shotDir(), 'vault-grid-1280.png') });
    await page.setViewportSize({ width: 390, height: 844 });

    await page.click('#vLock');
    await expectToast(page, await tx(page, 'v.locked'));
    await unlockWith(page, PASS);
    await waitListed(page, ['red.jpg']);
    assert.strictEqual(await page.$('#vGrid'), null);
    assert.strictEqual(await page.inputValue('#vSort'), 'mtime');
  });

  await t.test('rename and delete a folder with their questions', async () => {
    const more = (name) => page.locator('#vList .ent', { has: page.locator('.nm', { hasText: name }) }).locator('[data-more]');
    await more('Trip').click();
    await clickSheet(page, '#viRen');
    await page.fill('#vName', '  Journey  ');
    await page.click('#vNameOk');
    await waitListed(page, ['Journey']);
    assert.ok(!(await listed(page)).includes('Trip'));

    await more('Journey').click();
    await clickSheet(page, '#viDel');
    await page.waitForSelector('#sheet [data-ok]');
    assert.strictEqual(await page.textContent('#sheet .stitle'), await tx(page, 'v.delDirQ', { name: 'Journey' }));
    await page.click('#sheet [data-ok]');
    await page.waitForFunction(() => ![...document.querySelectorAll('#vList .nm')].some((e) => e.textContent === 'Journey'));
  });

  await t.test('the decoy: set up through the picker, opened by its passcode, turned off', async () => {
    const decoyOpen = async () => {
      await page.click('#vSet');
      await clickSheet(page, '#vsDecoy');
      await page.waitForSelector('#sheet #dcState');
    };
    await decoyOpen();
    assert.strictEqual(await page.textContent('#dcState'), await tx(page, 'dc.off'));
    await page.click('#sheet #dcSet');
    await page.waitForSelector('#sheet #pkUse');
    assert.strictEqual(await page.textContent('#sheet .stitle'), await tx(page, 'dc.pickHint'));
    await page.locator('#sheet [data-path]', { hasText: 'Trips' }).click();
    await page.waitForFunction(() => /Trips$/.test(document.getElementById('pkPath').textContent));
    await page.click('#sheet #pkUse');
    await page.waitForSelector('#sheet #dcSave');
    await page.fill('#dcPw1', DECOY);
    await page.fill('#dcPw2', DECOY);
    await page.click('#dcSave');
    await expectToast(page, await tx(page, 'dc.saved'));

    await page.click('#vLock');
    await unlockWith(page, DECOY);
    await waitListed(page, ['beach.txt']);
    // Inside the decoy the decoy itself is not to be seen.
    await decoyOpen();
    assert.strictEqual(await page.textContent('#dcState'), await tx(page, 'dc.off'));
    await page.click('#sheet #dcX');

    await page.click('#vLock');
    await unlockWith(page, PASS);
    await waitListed(page, ['red.jpg']);
    await decoyOpen();
    assert.match(await page.textContent('#dcState'), /Trips/);
    await page.click('#sheet #dcOff');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, await tx(page, 'dc.offDone'));
    await decoyOpen();
    assert.strictEqual(await page.textContent('#dcState'), await tx(page, 'dc.off'));
    await page.click('#sheet #dcX');
  });

  await t.test('entry settings show the Files tab\'s vault row', async () => {
    await page.click('#vSet');
    await clickSheet(page, '#vsEntry');
    await page.check('#veShow');
    await page.click('#sheet #veOk');
    await expectToast(page, await tx(page, 've.saved'));
    assert.strictEqual(await page.evaluate(() => localStorage.getItem('thVaultShow')), '1');
    // Leaving the tab locks the vault.
    const locks = lockPosts();
    await page.click('#tabbar [data-tab="tBrowse"]');
    await page.waitForSelector('#brVaultRow');
    await until(() => lockPosts() === locks + 1, 'the lock request');
    await page.click('#brVaultRow');
    await page.waitForSelector('#vLockBox');
  });

  await t.test('hidden for 61 s locks on return; 59 s does not', async () => {
    await page.clock.install();
    const hide = (on) => page.evaluate((h) => {
      Object.defineProperty(document, 'hidden', { get: () => h, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, on);
    await unlockWith(page, PASS);
    await waitListed(page, ['red.jpg']);
    const before = lockPosts();
    await hide(true);
    await page.clock.fastForward(59000);
    await hide(false);
    assert.ok(await page.isVisible('#vList'));
    assert.strictEqual(lockPosts(), before);
    await hide(true);
    await page.clock.fastForward(61000);
    await hide(false);
    await page.waitForSelector('#vLockBox');
    await expectToast(page, await tx(page, 'v.locked'));
    await until(() => lockPosts() === before + 1, 'the lock request');
  });

  await t.test('a dropped connection is retried after the wait and the file completes', async () => {
    await unlockWith(page, PASS);
    await waitListed(page, ['red.jpg']);
    let dropped = false;
    const upload = (u) => u.pathname === '/rapi/vault/upload';
    await page.route(upload, (route) => {
      if (dropped) return route.continue();
      dropped = true;
      return route.abort('connectionreset');
    });
    await chooseFiles(page, { name: 'retry.txt', mimeType: 'text/plain', buffer: Buffer.from('again') });
    const again = await tx(page, 'up.retry');
    await page.waitForFunction((x) => ((document.querySelector('#upList .upst') || {}).textContent || '').includes(x), again);
    await page.clock.fastForward(1600);
    await panelDone(page);
    await page.unroute(upload);
    await waitListed(page, ['retry.txt']);
  });

  await t.test('biometrics in the app: the offer, the unlock by itself, the new passcode, a stale copy', async () => {
    await call(srv, 'dAnn', '/rapi/pin/unlock', { code: PIN });
    const ann = await signedIn(srv, 'dAnn', { userAgent: UA_APP, viewport: { width: 390, height: 844 } });
    try {
      await appStub(ann.context);
      const p = ann.page;
      await p.reload();
      await p.waitForSelector('#tabbar:not([hidden])');
      const sent = (type) => p.evaluate((x) => window.__sent.filter((m) => m.t === x), type);
      await openVault(p);
      await p.waitForSelector('#vLockBox');
      await unlockWith(p, PASS);
      await clickSheet(p, '#vfOn');
      await expectToast(p, await tx(p, 'vf.onDone', { k: 'Face ID' }));
      const save = (await sent('vaultFaceSave'))[0];
      assert.strictEqual(save.key, PASS);
      assert.ok(save.scope && save.reason);

      // The next opening reads the passcode from the app by itself, once.
      await p.click('#vLock');
      await p.waitForSelector('#vEmpty');
      assert.strictEqual((await sent('vaultFaceRead')).length, 1);

      await p.click('#vSet');
      await clickSheet(p, '#vsPw');
      await p.fill('#vCpOld', PASS);
      await p.fill('#vCpNew1', NEW);
      await p.fill('#vCpNew2', NEW);
      await p.click('#vCpGo');
      await expectToast(p, await tx(p, 'v.pwChanged'));
      await p.waitForFunction((k) => localStorage.getItem('__vfKey') === k, NEW);

      // A copy that no longer opens the vault is forgotten, with the toast that says so.
      await p.evaluate(() => localStorage.setItem('__vfKey', '90817263'));
      await p.reload();
      await p.waitForSelector('#tabbar:not([hidden])');
      await expectToast(p, await tx(p, 'vf.stale', { k: 'Face ID' }));
      assert.strictEqual((await sent('vaultFaceForget')).length, 1);
      assert.strictEqual(await p.evaluate(() => localStorage.getItem('__vfKey')), null);
      await p.waitForSelector('#vLockBox');
    } finally { await ann.close(); }
  });
});
