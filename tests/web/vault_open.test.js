'use strict';
// Opening vault files and moving files into the vault, against the real server: the viewer over
// the folder's pictures, videos and audio, the common player on the vault's routes, the document
// sheet, and the move from the Files tab and from "+ Add from Tarnhold" with its progress.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { household, signedIn, clickSheet, expectToast } = require('./household_fixture');
const { jpeg, video, audio, until } = require('./media_fixture');
const { MiB, openPath, pdf, put } = require('./files_fixture');
const { makeVault } = require('./vault_fixture');

const PASS = '73915824';
const WAIT = { timeout: 90000 };
const haveDocx = fs.existsSync('/usr/bin/soffice') &&
  spawnSync('/usr/bin/python3', ['-c', 'import docx'], { stdio: 'ignore' }).status === 0;

const tx = (page, key, p) => page.evaluate(([k, q]) => window.t(k, q), [key, p || {}]);
async function unlockVault(page) {
  await page.evaluate(() => window.hooks.vaultOpen());
  await page.waitForSelector('#vKeys .key');
  for (const d of PASS) await page.click(`#vKeys [data-k="${d}"]`);
  await page.click('#vKeys [data-k="OK"]');
  await page.waitForSelector('#vList');
}
// With the page's clock paused, a job's end reaches the page only as that clock moves on; the job
// itself runs on the server's time, so the clock is moved on until the toast is seen, for at most
// as long as a toast is waited for.
async function runClockUntilToast(page, text) {
  const seen = (x) => {
    const el = document.querySelector('#toast');
    return (window.__toasts || []).includes(x) || (el.classList.contains('on') && el.textContent === x);
  };
  for (const end = Date.now() + WAIT.timeout; Date.now() < end && !(await page.evaluate(seen, text));) {
    await page.clock.runFor(1000);
    await new Promise((res) => setTimeout(res, 100));
  }
}
const listed = (page) => page.$$eval('#vList [data-i] .nm', (els) => els.map((e) => e.textContent));
// The server's side, with a session of its own.
async function vaultApi(srv, p, body, tok) {
  const headers = { Cookie: 'th=dOwn.s-dOwn', 'X-TH': '1', 'Content-Type': 'application/json' };
  if (tok) headers['X-Vault'] = tok;
  const r = await fetch(srv.base + p, { method: 'POST', headers, body: JSON.stringify(body || {}) });
  const j = await r.json();
  assert.strictEqual(r.status, 200, p + ' ' + JSON.stringify(j));
  return j;
}

test('opening vault files and moving files in', async (t) => {
  const { srv, dirs } = await household((st, d) => {
    const s = path.join(d.mom, 'stage');
    jpeg(path.join(s, 'a1.jpg'));
    jpeg(path.join(s, 'b2.png'), { color: 'blue' });
    video(path.join(s, 'c3.mp4'));
    audio(path.join(s, 'd4.mp3'));
    pdf(path.join(s, 'e5.pdf'));
    put(path.join(s, 'f6.txt'), MiB + 10, 'y');
    if (fs.existsSync('/usr/bin/heif-enc')) {
      const png = path.join(d.home, 'h.png');
      execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=green:s=64x48', '-frames:v', '1', png]);
      execFileSync('heif-enc', ['-q', '60', '-o', path.join(s, 'g7.heic'), png], { stdio: 'ignore' });
    }
    if (haveDocx) {
      const r = spawnSync('/usr/bin/python3', ['-c', 'import sys, docx\nd = docx.Document()\nd.add_paragraph("合約")\nd.save(sys.argv[1])',
        path.join(s, 'h8.docx')]);
      assert.strictEqual(r.status, 0, String(r.stderr));
    }
    for (const n of ['one.txt', 'two.txt']) put(path.join(d.mom, 'Out', n), 100);
    put(path.join(d.mom, 'PickA', 'pa.txt'), 50);
    put(path.join(d.mom, 'PickB', 'pb.txt'), 50);
    put(path.join(d.mom, 'Later', 'later.txt'), 50);
    put(path.join(d.mom, 'Slow', 'slow.txt'), 50);
    put(path.join(d.mom, 'Kept', 'kept.txt'), 50);
    // Large enough that Stop lands while the job still runs, even on a fast machine.
    for (let i = 0; i < 6; i++) put(path.join(d.mom, 'Many', 'm' + i + '.bin'), 48 * MiB);
  }, { LANG: 'zh_TW.UTF-8', LC_ALL: '' });
  t.after(() => srv.stop());
  makeVault(dirs.mom, PASS);
  const { token } = await vaultApi(srv, '/rapi/vault/unlock', { password: PASS });
  await vaultApi(srv, '/rapi/vault/import', { path: path.join(dirs.mom, 'stage'), parent: '' }, token);
  const top = (await (await fetch(srv.base + '/rapi/vault/list?parent=', { headers: { Cookie: 'th=dOwn.s-dOwn', 'X-Vault': token } })).json()).items;
  const stage = top.find((x) => x.name === 'stage');
  assert.ok(stage, JSON.stringify(top));

  const br = await signedIn(srv, 'dOwn', { viewport: { width: 1280, height: 800 } });
  t.after(() => br.close());
  const page = br.page;
  const reqs = [];
  page.on('response', (r) => { if (r.url().includes('/rapi/vault/')) reqs.push({ url: new URL(r.url()), status: r.status() }); });
  await page.addInitScript(() => {
    window.__revoked = [];
    const rv = URL.revokeObjectURL.bind(URL);
    URL.revokeObjectURL = (u) => { window.__revoked.push(u); rv(u); };
  });
  await page.reload();
  await page.waitForSelector('#tabbar:not([hidden])');
  const openStage = async () => {
    await unlockVault(page);
    await page.locator('#vList [data-i]', { hasText: 'stage' }).first().click();
    await page.waitForFunction(() => [...document.querySelectorAll('#vList .nm')].some((e) => e.textContent === 'a1.jpg'));
  };
  await openStage();

  await t.test('the viewer walks the media of the folder in list order', async () => {
    const shown = await page.$$eval('#vList [data-i]', (els) => els.map((e) => e.querySelector('.nm').textContent));
    const media = shown.filter((n) => /\.(jpg|png|mp4|mp3|heic)$/.test(n));
    await page.locator('#vList [data-i]', { hasText: media[0] }).first().click();
    await page.waitForSelector('#vaultViewer:not([hidden])');
    const walked = [];
    for (;;) {
      const name = await page.textContent('#vvName');
      walked.push(name);
      const dl = new URL(await page.getAttribute('#vvDl', 'href'), srv.base);
      assert.strictEqual(dl.searchParams.get('dl'), '1');
      assert.ok(dl.searchParams.get('id') && dl.searchParams.get('vt'));
      if (/\.(jpg|png)$/.test(name)) {
        const src = new URL(await page.getAttribute('#vvImg', 'src'), srv.base);
        assert.strictEqual(src.pathname, '/rapi/vault/file');
        await page.waitForFunction(() => document.getElementById('vvImg').naturalWidth > 0, null, WAIT);
      }
      if (name.endsWith('.heic')) {
        const src = new URL(await page.getAttribute('#vvImg', 'src'), srv.base);
        assert.strictEqual(src.pathname + '?s=' + src.searchParams.get('s'), '/rapi/vault/thumb?s=2048');
        assert.ok(src.searchParams.get('vt'));
        await page.waitForFunction(() => document.getElementById('vvImg').naturalWidth > 0, null, WAIT);
      }
      if (name.endsWith('.mp3')) assert.ok(await page.$eval('#vvAudio', (a) => a.controls && a.autoplay && a.src.includes('/rapi/vault/file?')));
      if (await page.isHidden('#vvNext')) break;
      await page.click('#vvNext');
      await page.waitForFunction((n) => document.getElementById('vvName').textContent !== n, name);
    }
    assert.deepStrictEqual(walked, media);
    assert.ok(await page.isHidden('#vvNext') && !(await page.isHidden('#vvPrev')));
    await page.keyboard.press('Escape');
    await page.waitForSelector('#vaultViewer', { state: 'hidden' });
  });

  await t.test('a vault video goes through vinfo and the common player on the vault routes', async () => {
    reqs.length = 0;
    await page.locator('#vList [data-i]', { hasText: 'c3.mp4' }).first().click();
    await page.waitForSelector('#vvPlay video');
    const vinfo = reqs.find((r) => r.url.pathname === '/rapi/vault/vinfo');
    assert.ok(vinfo && vinfo.status === 200 && vinfo.url.searchParams.get('vt'));
    const h264 = await page.evaluate(() => document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E, mp4a.40.2"') !== '');
    // The stored file first; then a lower quality from the menu, which converts.
    await page.waitForFunction(() => document.querySelector('#vvPlay video').currentSrc.includes('/rapi/vault/file?'), null, WAIT);
    await page.click('#vvQ [data-vq="low"]');
    const ends = (r) => ['/rapi/vault/hls/index.m3u8', '/rapi/vault/vstream'].includes(r.url.pathname) && r.url.searchParams.get('q') === 'low';
    await page.waitForFunction(() => document.querySelector('#vvPlay video'), null, WAIT);
    for (let i = 0; i < 900 && !reqs.some(ends); i++) await new Promise((r) => setTimeout(r, 100));
    const conv = reqs.find(ends);
    assert.ok(conv, JSON.stringify(reqs.map((r) => r.url.pathname + r.url.search)));
    assert.strictEqual(conv.status, 200);
    assert.ok(conv.url.searchParams.get('id') && conv.url.searchParams.get('vt'));
    if (conv.url.pathname === '/rapi/vault/vstream') assert.match(conv.url.searchParams.get('t'), /^\d+\.\d$/);
    if (h264) {
      await page.waitForFunction(() => document.querySelector('#vvPlay video').ended, null, WAIT);
    } else {
      // This browser decodes no H.264: the server's part is checked on the streams themselves.
      t.diagnostic('no H.264 in this browser: checked the stream with ffprobe instead');
      const at = '/rapi/vault/vstream?t=0.0&q=low&id=' + encodeURIComponent(conv.url.searchParams.get('id')) + '&vt=' +
        encodeURIComponent(conv.url.searchParams.get('vt'));
      const r = await fetch(srv.base + at, { headers: { Cookie: 'th=dOwn.s-dOwn' } });
      const out = path.join(dirs.home, 'probe.bin');
      fs.writeFileSync(out, Buffer.from(await r.arrayBuffer()));
      const p = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-of', 'json', out]).toString());
      assert.ok(p.streams.some((s) => s.codec_name === 'h264'));
    }
    await page.click('#vvClose');
    await page.waitForSelector('#vaultViewer', { state: 'hidden' });
  });

  await t.test('the document sheet: a PDF by width, a converted document, a long text', async () => {
    const open = async (name) => {
      await page.locator('#vList [data-i]', { hasText: name }).first().click();
      await page.waitForSelector('#pvBox[data-kind]', WAIT);
    };
    await open('e5.pdf');
    const src = new URL(await page.getAttribute('#pvFrame', 'src'), srv.base);
    assert.strictEqual(src.pathname, '/rapi/vault/preview');
    assert.strictEqual(src.searchParams.get('as'), 'doc');
    assert.ok(src.searchParams.get('id') && src.searchParams.get('vt'));
    assert.match(await page.textContent('#pvMeta'), / · \d{4}-\d\d-\d\d \d\d:\d\d$/);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#sheet [data-sclose]');
    await open('e5.pdf');
    assert.ok(await page.isVisible('#pvOpen'));
    assert.ok(!(await page.$('#pvFrame')));
    await page.click('#sheet [data-sclose]');
    await page.setViewportSize({ width: 1280, height: 800 });

    await open('f6.txt');
    await page.waitForSelector('#pvMore', WAIT);
    assert.strictEqual(await page.textContent('#pvMore'), await tx(page, 'pv.more'));
    assert.strictEqual((await page.textContent('#pvText')).length, MiB);
    await page.click('#sheet [data-sclose]');

    if (!haveDocx) return t.diagnostic('no LibreOffice or python-docx: the converted document is not checked');
    await open('h8.docx');
    const kind = await page.getAttribute('#pvBox', 'data-kind');
    if (kind === 'noShm') return t.diagnostic('no RAM file system on /dev/shm here: the conversion is not checked');
    assert.strictEqual(kind, 'office');
    assert.strictEqual(await page.textContent('#pvWait span'), await tx(page, 'pv.converting'));
    await page.waitForSelector('#pvFrame', WAIT);
    const blob = await page.getAttribute('#pvFrame', 'src');
    assert.match(blob, /^blob:/);
    await page.click('#sheet [data-sclose]');
    assert.ok((await page.evaluate(() => window.__revoked)).includes(blob));
  });

  await t.test('move to vault from the Files tab: unlock, two confirmations, locked at once, progress', async () => {
    await page.click('#vLock');
    await page.waitForSelector('#vKeys .key');
    await page.evaluate(() => localStorage.setItem('thVaultShow', '1'));
    await openPath(page, 'mom');
    await page.waitForSelector('#brList');
    // The polls wait for the test's clock, so the sheet is seen before the first one.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const row = page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: 'Out' }) }).first();
    await row.locator('[data-more]').click();
    await clickSheet(page, '[data-em="vault"]');
    // Locked: the passcode first.
    await page.waitForSelector('#sheet #vmPw');
    await page.fill('#vmPw', PASS);
    await page.click('#vmPwOk');
    await page.waitForFunction(() => document.querySelector('#sheet .stitle') && document.querySelector('#sheet [data-ok]'));
    assert.match(await page.textContent('#sheet .stitle'), /Out/);
    await page.click('#sheet [data-ok]');
    await page.waitForFunction(() => document.querySelector('#sheet [data-ok]'));
    const locksBefore = br.posts.filter((p) => p === '/rapi/vault/lock').length;
    await page.click('#sheet [data-ok]');
    await page.waitForSelector('#sheet #vmCount');
    assert.strictEqual(await page.textContent('#vmCount'), await tx(page, 'vm.counting'));
    assert.ok(br.posts.includes('/rapi/vault/importjob'));
    await until(() => br.posts.filter((p) => p === '/rapi/vault/lock').length === locksBefore + 1, 'the lock right after the start');
    await page.click('#vmHide');
    await page.waitForSelector('#vmCorner');
    await page.click('#vmCorner');
    await page.waitForSelector('#sheet #vmCount');
    // The job goes on with the vault locked; the polls bring its end.
    const doneText = await tx(page, 'vm.done', { n: 2 });
    await runClockUntilToast(page, doneText);
    await expectToast(page, doneText);
    await page.waitForFunction(() => !document.getElementById('vmCorner') && !document.getElementById('vmProg'));
    await page.waitForFunction(() => ![...document.querySelectorAll('#brList .nm')].some((e) => e.textContent === 'Out'), null, WAIT);
    assert.ok(br.posts.filter((p) => p === '/rapi/vault/importstatus').length >= 2);
    assert.ok(!fs.existsSync(path.join(dirs.mom, 'Out', 'one.txt')));
  });

  await t.test('+ Add from Tarnhold ticks across folders into the open folder', async () => {
    await page.clock.resume();
    await openStage();
    await page.click('#vAdd');
    await page.waitForSelector('#sheet #vmPick .vmrow');
    const tick = async (name) => {
      await page.locator('#vmPick .vmrow', { hasText: name }).first().locator('[data-pick]').check();
    };
    const enter = async (name) => {
      await page.locator('#vmPick .vmrow', { hasText: name }).first().locator('[data-enter]').click();
      await page.waitForSelector('#vmPickUp');
      await page.waitForSelector('#vmPick .vmrow');
    };
    await enter('PickA');
    await tick('pa.txt');
    await page.click('#vmPickUp');
    await page.waitForFunction(() => !document.getElementById('vmPickUp') && document.querySelector('#vmPick .vmrow'));
    await enter('PickB');
    await tick('pb.txt');
    assert.strictEqual(await page.textContent('#vmPickGo'), await tx(page, 'vm.pickGo', { n: 2 }));
    await page.click('#vmPickGo');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, await tx(page, 'vm.done', { n: 2 }));
    await page.waitForFunction(() => ['pa.txt', 'pb.txt'].every((n) =>
      [...document.querySelectorAll('#vList .nm')].some((e) => e.textContent === n)), null, WAIT);
    assert.ok(!(await listed(page)).includes('Out'));
  });

  // The suite runs in a mount namespace of its own, where a folder can be made read-only.
  await t.test('originals on a read-only mount: the files are in the vault and the page says the originals are left',
    { skip: process.env.TH_IN_MNTNS !== '1' && 'needs a mount namespace' }, async () => {
      const kept = path.join(dirs.mom, 'Kept');
      execFileSync('mount', ['--bind', kept, kept]);
      execFileSync('mount', ['-o', 'remount,bind,ro', kept]);
      try {
        await page.click('#vAdd');
        await page.waitForSelector('#sheet #vmPick .vmrow');
        await page.locator('#vmPick .vmrow', { hasText: 'Kept' }).first().locator('[data-enter]').click();
        await page.waitForSelector('#vmPickUp');
        await page.locator('#vmPick .vmrow', { hasText: 'kept.txt' }).first().locator('[data-pick]').check();
        await page.click('#vmPickGo');
        await clickSheet(page, '[data-ok]');
        await clickSheet(page, '[data-ok]');
        const e = await tx(page, 'err.vaultOrigLeft', { p: 'kept.txt' });
        // Moved counts files gone from their place: none here, and the error says where it is.
        await expectToast(page, await tx(page, 'vm.failed', { n: 0, e }));
        await page.waitForFunction(() => [...document.querySelectorAll('#vList .nm')].some((x) => x.textContent === 'kept.txt'), null, WAIT);
        assert.ok(fs.existsSync(path.join(kept, 'kept.txt')), 'the original stays where it was');
      } finally {
        execFileSync('umount', [kept]);
      }
    });

  await t.test('Stop ends the move with what is in the vault and the rest in place', async () => {
    await page.click('#vAdd');
    await page.waitForSelector('#sheet #vmPick .vmrow');
    await page.locator('#vmPick .vmrow', { hasText: 'Many' }).first().locator('[data-pick]').check();
    await page.click('#vmPickGo');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '[data-ok]');
    await clickSheet(page, '#vmStop');
    const [head, tail] = (await tx(page, 'vm.stopped', { n: '\u0001' })).split('\u0001');
    const n = await page.waitForFunction(([a, b]) => {
      const all = (window.__toasts || []).concat([document.querySelector('#toast').textContent]);
      const hit = all.find((x) => x.startsWith(a) && x.endsWith(b));
      return hit ? Number(hit.slice(a.length, hit.length - b.length)) : null;
    }, [head, tail], WAIT).then((h) => h.jsonValue(), async (e) => {
      assert.fail(e.message + '; toasts: ' + JSON.stringify(await page.evaluate(() => [window.__toasts, document.querySelector('#toast').textContent])));
    });
    const left = fs.readdirSync(path.join(dirs.mom, 'Many')).length;
    assert.ok(left >= 1 && n + left === 6, JSON.stringify({ n, left }));
  });

  await t.test('a page reloaded during a job picks it up from its first poll', async () => {
    // A job started by another page is picked up by this one's first poll after a reload.
    const job = await vaultApi(srv, '/rapi/vault/importjob', { paths: [path.join(dirs.mom, 'Later')], parent: '' }, token);
    assert.ok(job.job);
    await page.reload();
    await expectToast(page, await tx(page, 'vm.done', { n: 1 }));
    // The page clears the finished job.
    for (let i = 0; i < 300 && (await vaultApi(srv, '/rapi/vault/importstatus', {})).job; i++) await new Promise((r) => setTimeout(r, 200));
    assert.strictEqual((await vaultApi(srv, '/rapi/vault/importstatus', {})).job, '');
  });
  await t.test('a failed vinfo and a failed conversion show their texts', async () => {
    await page.route('**/rapi/vault/vinfo?*', (r) => r.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"E:noFile:"}' }));
    await page.route('**/rapi/vault/preview?*', (r) => {
      const u = new URL(r.request().url());
      if (u.searchParams.get('as') === 'doc') return r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"E:previewFail:"}' });
      return r.fulfill({ status: 200, contentType: 'application/json', body: '{"kind":"office"}' });
    });
    try {
      await openStage();
      await page.locator('#vList [data-i]', { hasText: 'c3.mp4' }).first().click();
      await page.waitForSelector('#vvErr');
      assert.strictEqual(await page.textContent('#vvErr'), await tx(page, 'err.noFile'));
      await page.click('#vvClose');
      await page.locator('#vList [data-i]', { hasText: 'e5.pdf' }).first().click();
      await page.waitForSelector('#pvErr', WAIT);
      assert.strictEqual(await page.textContent('#pvErr'), await tx(page, 'err.previewFail'));
      await page.click('#sheet [data-sclose]');
    } finally { await page.unrouteAll(); }
  });
  await t.test('a failed status poll is asked again at the slower pace', async () => {
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    let asked = 0;
    await page.route('**/rapi/vault/importstatus', (r) => (++asked === 1 ? r.abort() : r.continue()));
    try {
      await vaultApi(srv, '/rapi/vault/importjob', { paths: [path.join(dirs.mom, 'Slow')], parent: '' }, token);
      await page.evaluate(() => window.hooks.vaultImportPoll());
      await page.clock.runFor(10);
      await until(() => asked === 1, 'the first poll');
      await page.evaluate(() => fetch('/health'));
      // Not at the running pace of a second...
      await page.clock.runFor(2500);
      await page.evaluate(() => fetch('/health'));
      assert.strictEqual(asked, 1);
      // ...but asked again.
      for (let i = 0; i < 40 && asked < 2; i++) {
        await page.clock.runFor(500);
        await page.evaluate(() => fetch('/health'));
      }
      assert.ok(asked >= 2, 'the poll after the failed one');
      const done = await tx(page, 'vm.done', { n: 1 });
      await runClockUntilToast(page, done);
      await expectToast(page, done);
    } finally { await page.unrouteAll(); await page.clock.resume(); }
  });
});
