'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { household, signedIn, expectToast } = require('./household_fixture');

// The login-only warning of the manage home, against a server of a user other than root (the
// test runs as root and starts it as "nobody") whose service unit exists and whose lingering
// is answered by a loginctl script of the test: off until the test allows it.
test('the login-only warning switches to start at boot from this machine only', async (t) => {
  if (process.getuid() !== 0) { t.skip('needs root to start the server as another user'); return; }
  const fk = fs.mkdtempSync(path.join(os.tmpdir(), 'thsys-'));
  const bin = path.join(fk, 'bin'), cfg = path.join(fk, 'cfg');
  fs.mkdirSync(bin);
  fs.mkdirSync(path.join(cfg, 'systemd/user'), { recursive: true });
  fs.writeFileSync(path.join(cfg, 'systemd/user/tarnhold-nas.service'), '[Unit]\n');
  fs.writeFileSync(path.join(fk, 'linger'), 'no\n');
  fs.writeFileSync(path.join(bin, 'loginctl'), '#!/bin/sh\ncase "$1" in\n' +
    `  show-user) echo "Linger=$(cat ${fk}/linger)";;\n` +
    `  enable-linger) [ -e ${fk}/canlinger ] && echo yes > ${fk}/linger;;\nesac\nexit 0\n`);
  fs.chmodSync(path.join(bin, 'loginctl'), 0o755);
  fs.chmodSync(path.join(fk, 'linger'), 0o666);
  fs.chmodSync(fk, 0o755);
  const wrap = ['sh', '-c', 'd=$(dirname "$TARNHOLD_DATA"); chmod 755 "$d"; chown -R 65534:65534 "$d"; ' +
    'exec setpriv --reuid=65534 --regid=65534 --clear-groups "$@"', 'as-nobody'];
  const { srv } = await household(() => {}, { TARNHOLD_DEV: '1', XDG_CONFIG_HOME: cfg, PATH: bin + ':' + process.env.PATH },
    { wrap });
  t.after(async () => { await srv.stop(); fs.rmSync(fk, { recursive: true, force: true }); });

  await t.test('a browser elsewhere gets the warning without the button', async () => {
    const br = await signedIn(srv, 'dOwn', { extraHTTPHeaders: { 'X-Dev-IP': '198.18.0.1' } });
    try {
      await br.page.click('#btnAdmin');
      await br.page.waitForSelector('#admWarn [data-warn="loginOnly"]');
      const box = await br.page.textContent('#admWarn [data-warn="loginOnly"]');
      assert.match(box, /要先登入這台電腦，潭赫匯所才會啟動。/);
      assert.match(box, /請在這台電腦上打開潭赫匯所的管理頁/);
      assert.strictEqual(await br.page.$('#nwSysFix'), null);
    } finally { await br.close(); }
  });

  await t.test('on this machine the button names the command, then switches and waits for the server', async () => {
    const br = await signedIn(srv, 'dOwn');
    t.after(() => br.close());
    const page = br.page;
    await page.click('#btnAdmin');
    await page.waitForSelector('#nwSysFix');
    await page.click('#nwSysFix');
    await expectToast(page, '請在這台電腦的終端機執行：sudo loginctl enable-linger nobody');
    await page.waitForSelector('#nwSysFix:not([disabled])');

    fs.writeFileSync(path.join(fk, 'canlinger'), '');
    await page.click('#nwSysFix');
    assert.ok(await page.$eval('#nwSysFix', (b) => b.disabled), 'disabled while posting');
    await page.waitForSelector('#backdrop.on #sysWait .spin');
    assert.match(await page.textContent('#sysWait'), /正在改成開機就啟動⋯/);
    // After its 8 s the page finds the server answering and reloads: the warning is gone.
    await page.waitForEvent('load', { timeout: 60000 });
    await page.waitForSelector('#tabbar:not([hidden])');
    const warned = page.waitForResponse((r) => r.url().endsWith('/rapi/admin/netwarn'));
    await page.click('#btnAdmin');
    await warned;
    await page.waitForSelector('#admCats');
    assert.strictEqual(await page.$('#admWarn [data-warn="loginOnly"]'), null);
  });
});
