'use strict';
// The home-network row of the local control page against the real binary. This file runs in a
// network namespace of its own (scripts/netns-run): the server's machine gets a veth end with
// 10.77.0.2/24 and a default route via 10.77.0.1, whose peer lives in a second namespace made
// here. Nothing leaves the two.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');
const { startServer, openBrowser } = require('./harness');

const sh = (cmd) => execFileSync('sh', ['-c', cmd], { encoding: 'utf8' });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function makeRouter() {
  const peer = spawn('unshare', ['--net', 'sleep', '600'], { stdio: 'ignore' });
  const ns = '/proc/' + peer.pid + '/ns/net';
  const mine = fs.readlinkSync('/proc/self/ns/net');
  for (let i = 0; i < 200; i++) {
    try { if (fs.readlinkSync(ns) !== mine) break; } catch (e) { /* not started yet */ }
    await sleep(10);
  }
  sh('ip link add thhome0 type veth peer name eth0 netns ' + peer.pid);
  sh('nsenter --net=' + ns + " sh -c 'ip link set lo up && ip link set eth0 address 02:00:00:77:00:01" +
     " && ip addr add 10.77.0.1/24 dev eth0 && ip link set eth0 up'");
  sh('ip addr add 10.77.0.2/24 dev thhome0 && ip link set thhome0 up && ip route add default via 10.77.0.1');
  return {
    unplug: () => sh('ip route del default'),
    plug: () => sh('ip route replace default via 10.77.0.1'),
    close: () => { try { sh('ip link del thhome0'); } catch (e) { /* gone */ } peer.kill(); },
  };
}

test('home-network row of the local control page', async (t) => {
  if (process.env.TH_IN_NETNS !== '1' || process.getuid() !== 0) {
    t.skip('needs a network namespace of its own, as root');
    return;
  }
  const router = await makeRouter();
  t.after(() => router.close());
  // Another router is remembered, so this one is not home.
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'thweb-'));
  fs.mkdirSync(path.join(home, 'data'));
  fs.writeFileSync(path.join(home, 'data', 'state.json'), JSON.stringify({
    lanMig: true, lanDirect: true, lang: 'zh-TW', homeNets: ['mac:02:00:00:77:00:09'],
  }));
  // Outside container mode /setup sends a browser on to the web application: the page itself
  // comes from a container-mode server and then talks to this one.
  const pageSrv = await startServer({ TARNHOLD_DOCKER: '1' });
  const html = await (await fetch(pageSrv.base + '/setup')).text();
  await pageSrv.stop();
  // The 20 s caches at a tenth.
  const srv = await startServer({ TARNHOLD_DEV: '1', TARNHOLD_TIME_SCALE: '0.1' }, { home });
  const br = await openBrowser();
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  await page.route(srv.base + '/setup', (r) => r.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const rows = () => page.textContent('#rows');
  const waitRows = (text) => page.waitForFunction((s) => document.querySelector('#rows').textContent.includes(s), text);
  const nextDialog = (answer) => new Promise((resolve) => {
    page.once('dialog', async (d) => {
      const seen = { type: d.type(), message: d.message() };
      await (answer ? d.accept() : d.dismiss());
      resolve(seen);
    });
  });
  const status = async () => (await (await fetch(srv.base + '/local/status')).json()).home;

  await page.goto(srv.base + '/setup');
  await waitRows('目前不是家裡的網路：家中網路直連已暫停');
  assert.strictEqual(await page.textContent('#homeAdd'), '這也是家裡的網路');
  assert.match(await rows(), /用路由器辨認家裡的網路。筆電帶出門時自動暫停家中網路直連/);
  assert.ok(!(await page.$('#homeOnly')));

  await t.test('an action without a router alerts its error and the row says so', async () => {
    router.unplug();
    const alerted = nextDialog(true);
    await page.click('#homeAdd');
    assert.deepStrictEqual(await alerted, { type: 'alert', message: '發生錯誤：找不到路由器：請確認這台電腦連上了家裡的網路' });
    await page.reload();
    await waitRows('目前沒有連上路由器：家中網路直連已暫停');
    assert.ok(!(await page.$('#homeAdd')));
    router.plug();
  });

  await t.test('this network becomes home, then the only one', async () => {
    for (let i = 0; i < 60 && !(await status()).hasGateway; i++) await sleep(500);
    await page.reload();
    await waitRows('目前不是家裡的網路');
    await page.click('#homeAdd');
    await waitRows('目前在家裡的網路（已記住 2 個），家中網路直連開放中');
    assert.strictEqual(await page.textContent('#homeOnly'), '只記住目前這個網路');
    await page.click('#homeOnly');
    await waitRows('目前在家裡的網路（已記住 1 個），家中網路直連開放中');
    assert.ok(!(await page.$('#homeOnly')));
  });

  await t.test('any network only after the confirmation', async () => {
    const q = '這台電腦不會帶出門嗎？選了之後，接上任何網路（包括咖啡店、公司的 Wi-Fi）都會開放家中網路直連。';
    assert.strictEqual(await page.textContent('#homeAnyBtn'), '任何網路都開放（不會帶出門的桌機）');
    let asked = nextDialog(false);
    await page.click('#homeAnyBtn');
    assert.deepStrictEqual(await asked, { type: 'confirm', message: q });
    assert.strictEqual((await status()).homeAny, false);
    asked = nextDialog(true);
    await page.click('#homeAnyBtn');
    assert.strictEqual((await asked).message, q);
    await waitRows('任何網路都開放家中網路直連');
    assert.strictEqual(await page.textContent('#homeAnyOff'), '改回只在家裡的網路開放');
    await page.click('#homeAnyOff');
    await waitRows('目前在家裡的網路（已記住 1 個）');
    assert.strictEqual((await status()).homeAny, false);
  });

  assert.deepStrictEqual(errors, []);
});
