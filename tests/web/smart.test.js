'use strict';
// The smart-home pages against the real binary on a home LAN of namespaces made here: the
// owner's Smart home page (the bridge's QR code and pairing, plug cards, the search sheet, the
// Tuya link, infrared appliances and their learn sheet) and the Home appliances view. This file
// runs in a namespace of its own (scripts/netns-run), which stands for the server's machine: a
// veth end "lan0" with 10.77.0.1/24 on a bridge in a second namespace, and one namespace per
// fake device on that bridge. Broadcasts, sweeps and multicast never leave them.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { execFileSync, spawn } = require('node:child_process');
const qrcode = require('qrcode-generator');
const { call, expectToast, household, shotDir, signedIn } = require('./household_fixture');

const SRC = process.env.TH_SRC || path.resolve(__dirname, '../..');
const support = (f) => path.join(SRC, 'tests/support', f);
const sh = (cmd) => execFileSync('sh', ['-c', cmd], { encoding: 'utf8' });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A name that runs script when it is ever taken as markup.
const XSS = '<img src=x onerror=window.__x=1>';
const ACCESS = 'acc123', SECRET = 'topSecretValue', HUB_KEY = '0123456789abcdef';

// A helper that speaks JSON lines: send(obj), and until(pred) for the next line that matches.
function lineProc(argv) {
  const p = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let at = 0, err = '', wake = () => {};
  readline.createInterface({ input: p.stdout }).on('line', (l) => {
    try { lines.push(JSON.parse(l)); } catch (e) { return; }
    wake();
  });
  p.stderr.on('data', (d) => { err += d; });
  const until = (pred, ms = 90000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(argv.join(' ') + ': no line in time; stderr: ' + err)), ms);
    const look = () => {
      for (; at < lines.length; at++) {
        if (pred(lines[at])) {
          clearTimeout(timer);
          wake = () => {};
          resolve(lines[at++]);
          return;
        }
      }
    };
    wake = look;
    look();
  });
  return { proc: p, until, send: (o) => p.stdin.write(JSON.stringify(o) + '\n'), kill: () => p.kill('SIGKILL') };
}

// A namespace held open by a sleeping process; its path for nsenter.
async function netns() {
  const p = spawn('unshare', ['--net', 'sleep', '600'], { stdio: 'ignore' });
  const ns = '/proc/' + p.pid + '/ns/net', mine = fs.readlinkSync('/proc/self/ns/net');
  for (let i = 0; i < 500; i++) {
    try { if (fs.readlinkSync(ns) !== mine) break; } catch (e) { /* not started yet */ }
    await sleep(10);
  }
  return { pid: p.pid, ns, enter: (cmd) => sh('nsenter --net=' + ns + " sh -c '" + cmd + "'"), kill: () => p.kill() };
}

// The LAN: a bridge, this namespace as the server's machine, and device hosts.
async function makeLan(t) {
  const br = await netns();
  const hosts = [br];
  t.after(() => { hosts.forEach((h) => h.kill()); });
  br.enter('ip link set lo up && ip link add br0 type bridge && ip link set br0 up');
  br.enter('ip link add h0 type veth peer name lan0 netns ' + process.pid + ' && ip link set h0 master br0 && ip link set h0 up');
  sh('ip addr add 10.77.0.1/24 dev lan0 && ip link set lan0 up && ip route add default dev lan0');
  // A host with these addresses (the first is the one it sends from).
  const add = async (ips) => {
    const h = await netns(), port = 'h' + hosts.length;
    hosts.push(h);
    br.enter('ip link add ' + port + ' type veth peer name eth0 netns ' + h.pid + ' && ip link set ' + port + ' master br0 && ip link set ' + port + ' up');
    h.enter('ip link set lo up && ' + ips.map((ip) => 'ip addr add ' + ip + '/24 dev eth0').join(' && ') +
      ' && ip link set eth0 up && ip route add default dev eth0');
    return h;
  };
  return { add };
}

function plug(id, name, aid, bridge, ip) {
  return { id, kind: 'dohome', model: 'Plug-1', name, type: 'outlet', ip, aid, bridge, on: false };
}

// The path of the drawing of a QR code as the page's QR script makes it.
function qrPath(text) {
  const qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  return /<path[^>]* d="([^"]+)"/.exec(qr.createSvgTag({ cellSize: 4, margin: 0, scalable: true }))[1];
}

test('smart-home pages', async (t) => {
  if (process.env.TH_IN_NETNS !== '1' || process.getuid() !== 0) {
    t.skip('needs a network namespace of its own, as root');
    return;
  }
  const lan = await makeLan(t);
  const procs = [];
  t.after(() => procs.forEach((p) => p.kill()));
  const run = (host, argv) => {
    const p = lineProc(host ? ['nsenter', '--net=' + host.ns, ...argv] : argv);
    procs.push(p);
    return p;
  };
  // Two device hosts: plug A with the infrared hub and the Tuya plug; plug X with the mDNS
  // responder and the HomeKit controller. Every helper starts at once; the server with them.
  const hostA = await lan.add(['10.77.0.10', '10.77.0.30', '10.77.0.31']);
  const hostX = await lan.add(['10.77.0.11', '10.77.0.60', '10.77.0.50']);
  const cloudDir = fs.mkdtempSync(path.join(os.tmpdir(), 'thcloud-'));
  t.after(() => fs.rmSync(cloudDir, { recursive: true, force: true }));
  const cloud = run(null, ['python3', support('fake_tuya_cloud.py'), cloudDir, ACCESS, SECRET]);
  const tuya = (ip, id, args) => {
    const p = run(hostA, ['python3', support('fake_tuya.py'), '--bind', ip, '--id', id, ...args]);
    p.ready = p.until((j) => j.ready).then(() => {
      p.send({ beacon: { gwId: id, ip, version: '3.3', productKey: 'pk' }, every: 0.2 });
      return p.until((j) => 'sent' in j, 5000);
    });
    return p;
  };
  const hub = tuya('10.77.0.30', 'hub1', ['--key', HUB_KEY, '--hub', 'new', '--code', 'CODEAAAA0001', '--dps', '{"201":"","202":""}']);
  const tplug = tuya('10.77.0.31', 'tplug', ['--key', 'aaaabbbbccccdddd']);
  const plugs = [run(hostA, ['python3', support('fake_dohome.py'), '--id', 'pA']), run(hostX, ['python3', support('fake_dohome.py'), '--id', 'pX'])];
  // Two HomeKit accessories and a cast device, answered from one host with the A records of three.
  const mdns = run(hostX, [process.execPath, path.join(__dirname, 'smart_mdns.js'), JSON.stringify([
    { type: '_hap._tcp', name: 'Free Lamp', host: 'free', ip: '10.77.0.60', txt: ['md=Acme', 'sf=1'] },
    { type: '_hap._tcp', name: 'Paired Lamp', host: 'paired', ip: '10.77.0.61', txt: ['md=Acme', 'sf=0'] },
    { type: '_googlecast._tcp', name: XSS, host: 'cast', ip: '10.77.0.62', txt: ['md=Chromecast'] }])]);
  const ctl = run(hostX, [process.execPath, path.join(SRC, 'tests/smarthome/js/hap_driver.js')]);
  const hello = await cloud.until((j) => j.ready, 60000);
  cloud.send({ endpoint: 0, devices: {
    hub1: { local_key: HUB_KEY, name: XSS, category: 'wnykq', product_name: 'IR hub' },
    tplug: { local_key: 'aaaabbbbccccdddd', name: 'Tuya plug', category: 'cz', product_name: 'Smart plug' } } });

  // The worker's minute takes 12 s, the link's listen 1.4 s, a learning run at most 6 s.
  const [{ srv }] = await Promise.all([household((st) => {
    st.smart = { pin: '51808582', setupId: '7OSX', nextAid: 3,
      devices: [plug('pA', 'Desk lamp', 2, true, '10.77.0.10'), plug('pX', XSS, 3, false, '10.77.0.11')] };
  }, { TARNHOLD_DEV: '1', TARNHOLD_TIME_SCALE: '0.2', TARNHOLD_TUYA_CLOUD: hello.bases.join(','), SSL_CERT_FILE: hello.ca }),
  cloud.until((j) => 'set' in j, 5000), ctl.until((j) => j.ready), hub.ready, tplug.ready, mdns.until((j) => j.ready),
  ...plugs.map((p) => p.until((j) => j.ready))]);
  t.after(() => srv.stop());
  const bridgeUp = async () => {
    for (let i = 0; i < 300 && !/HomeKit 橋接器啟動：/.test(srv.log()); i++) await sleep(100);
    const m = [...srv.log().matchAll(/HomeKit 橋接器啟動：\d+ 個設備，連接埠 (\d+)/g)].pop();
    assert.ok(m, 'the bridge started:\n' + srv.log());
    return Number(m[1]);
  };
  await bridgeUp();

  const shots = shotDir();
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 1280, height: 860 } });
  t.after(() => br.close());
  const page = br.page;
  // Markup taken from a name would load "x" from the server before its handler runs.
  const xLoads = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/x') xLoads.push(r.url()); });
  const sets = () => br.posts.filter((p) => p === '/rapi/admin/smart/set').length;
  const card = (id) => '#smDevs [data-id="' + id + '"]';
  const cardOf = async (name) => page.evaluate((n) => {
    const el = [...document.querySelectorAll('#smDevs .smDev')].find((c) => c.querySelector('.name').textContent === n);
    return el ? el.getAttribute('data-id') : null;
  }, name);
  const sheetClosed = () => page.waitForSelector('#backdrop:not(.on)', { state: 'attached' });
  const openSmart = async () => {
    await page.click('#btnAdmin');
    await page.click('#admCats [data-cat="smart"]');
    await page.waitForSelector('#smPage .smPair');
  };

  await t.test('unpaired: the QR code of the setup address and the code in three groups', async () => {
    await page.click('#btnAdmin');
    await page.waitForFunction(() => /把家裡的設備放進 Apple 家庭/.test(document.querySelector('#admCats [data-cat="smart"]').textContent));
    await openSmart();
    const view = (await call(srv, 'dOwn', '/rapi/admin/smart')).body;
    assert.match(view.uri, /^X-HM:\/\//);
    assert.strictEqual(await page.textContent('#smCode'), '518-08-582');
    assert.strictEqual(await page.getAttribute('#smQR svg path', 'd'), qrPath(view.uri));
    const text = await page.textContent('#smPage');
    for (const s of ['加入 Apple 家庭', 'iPhone「家庭」App › ＋ › 加入配件，掃這個 QR code', '出現「未認證的配件」時按「強制加入」', '設備',
      '插座和紅外線設備回報不了開關狀態，顯示的是最後一次的操作。', '搜尋家中網路', '連結 Tuya 紅外線遙控器'])
      assert.ok(text.includes(s), s);
    // The bridged plug offers its three looks, the other none.
    assert.deepStrictEqual(await page.$$eval(card('pA') + ' [data-type]', (els) => els.map((e) => e.textContent + (e.classList.contains('on') ? '*' : ''))),
      ['插座*', '風扇', '開關']);
    assert.strictEqual((await page.$$(card('pX') + ' [data-type]')).length, 0);
    assert.strictEqual(await page.textContent(card('pX') + ' .name'), XSS);
    await page.screenshot({ path: path.join(shots, 'smart-admin-unpaired-zh-desktop.png'), fullPage: true });
  });

  await t.test('rename and the other changes go one at a time', async () => {
    const before = sets();
    await page.click(card('pA') + ' [data-rename]');
    await page.fill('#smName', '   ');
    await page.click('#smNameGo');
    assert.ok(await page.isVisible('#smName'), 'an empty name keeps the sheet');
    await page.fill('#smName', ' Desk lamp ');
    await page.click('#smNameGo');
    await sheetClosed();
    assert.strictEqual(sets(), before, 'an unchanged name sends nothing');
    await page.click(card('pA') + ' [data-rename]');
    await page.fill('#smName', 'Reading lamp');
    await page.click('#smNameGo');
    await sheetClosed();
    await page.waitForFunction((sel) => document.querySelector(sel + ' .name').textContent === 'Reading lamp', card('pA'));
    assert.strictEqual(sets(), before + 1);
    // Two quick taps on two controls: the first goes, the second finds the controls disabled.
    await page.evaluate(([a, b]) => {
      document.querySelector(a + ' [data-type="fan"]').click();
      document.querySelector(b + ' [data-bridge]').click();
    }, [card('pA'), card('pX')]);
    await page.waitForFunction((sel) => document.querySelector(sel + ' [data-type="fan"]').classList.contains('on'), card('pA'));
    assert.strictEqual(sets(), before + 2);
    assert.strictEqual(await page.isChecked(card('pX') + ' [data-bridge]'), false);
    await page.click(card('pA') + ' [data-on]');
    await expectToast(page, '已打開「Reading lamp」');
  });

  await t.test('search: the groups in order with their hints, our own bridge left out', async () => {
    assert.deepStrictEqual(await page.evaluate(() => {
      const b = document.querySelector('#smSearch');
      b.click();
      return [b.textContent, b.disabled];
    }), ['搜尋中，大約 10 秒⋯', true]);
    await page.waitForSelector('#sheet .srGroup', { timeout: 60000 });
    const groups = await page.$$eval('#sheet .srGroup', (els) => els.map((g) => ({
      status: g.getAttribute('data-status'), hint: !!g.querySelector('.srHint'),
      rows: [...g.querySelectorAll('.srRow')].map((r) => r.textContent) })));
    assert.deepStrictEqual(groups.map((g) => g.status), ['connected', 'needKey', 'hkFree', 'later', 'inHome'], JSON.stringify(groups));
    assert.deepStrictEqual(groups.filter((g) => g.hint).map((g) => g.status), ['needKey', 'hkFree', 'inHome']);
    const n = groups.reduce((s, g) => s + g.rows.length, 0);
    assert.strictEqual(await page.textContent('#sheet .stitle'), '找到 ' + n + ' 個設備');
    const all = groups.flatMap((g) => g.rows).join('\n');
    assert.ok(!all.includes('Tarnhold'), all);
    assert.ok(groups[0].rows.includes('Reading lampDoHome 插座 · Plug-1 · 10.77.0.10') ||
      groups[0].rows.some((r) => r.startsWith('Reading lampDoHome 插座')), all);
    assert.ok(groups[1].rows.includes('Tuya（塗鴉）10.77.0.31'), all);
    assert.deepStrictEqual(groups[2].rows, ['Free LampHomeKit · Acme · 10.77.0.60']);
    assert.ok(groups[3].rows[0].startsWith('<img src=x onerror=window'), all);
    await page.screenshot({ path: path.join(shots, 'smart-search-zh-desktop.png') });
    await page.click('#srOk');
    await sheetClosed();
    assert.strictEqual(await page.textContent('#smSearch'), '搜尋家中網路');
  });

  let acId = '';
  await t.test('link, add and learn in a row', async () => {
    await page.click('#smLink');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'irLinkId');
    await page.fill('#irLinkId', ' ' + ACCESS + ' ');
    await page.click('#irLinkGo');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'irLinkSecret', 'an empty secret takes the focus');
    await page.fill('#irLinkSecret', SECRET);
    // What the button says while the request runs, read in the same turn as the tap.
    assert.strictEqual(await page.evaluate(() => { const b = document.querySelector('#irLinkGo'); b.click(); return b.textContent; }),
      '連結中，大約 15 秒⋯');
    await expectToast(page, '接上了：' + XSS + '；還不支援：Tuya plug');
    assert.ok(!(await page.evaluate(() => document.querySelector('#toast').classList.contains('err'))));
    await page.waitForSelector(card('hub1'));
    assert.strictEqual(await page.textContent(card('hub1') + ' .name'), XSS);
    // Linking again starts from the remembered id, at the secret.
    await page.click('#smLink');
    assert.strictEqual(await page.inputValue('#irLinkId'), ACCESS);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'irLinkSecret');
    await page.click('#irLinkX');

    await page.click(card('hub1') + ' [data-add]');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '新增用「' + XSS + '」遙控的設備');
    assert.strictEqual(await page.textContent('#sheet .pick.on'), '冷氣');
    await page.click('#irAddGo');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'irAddName');
    await page.fill('#irAddName', 'Living AC');
    await page.click('#irAddGo');
    await page.waitForSelector('#irLearnGo');
    assert.strictEqual(await page.textContent('#sheet .stitle'), '學「Living AC」的新按鈕');
    assert.deepStrictEqual(await page.$$eval('#sheet [data-role]', (els) => els.map((e) => e.textContent + (e.classList.contains('on') ? '*' : ''))),
      ['一般', '開', '關', '電源*']);
    await page.click('#sheet [data-role="on"]');
    assert.strictEqual(await page.inputValue('#irBtnName'), '開');
    assert.deepStrictEqual(await page.evaluate(() => {
      document.querySelector('#irLearnGo').click();
      return [document.querySelector('#irBtnName').disabled, document.querySelector('#irLearnHint b').textContent];
    }), [true, '現在拿原本的遙控器，對著紅外線遙控器按一下「開」']);
    await expectToast(page, '學會了「開」');
    await sheetClosed();
    acId = await cardOf('Living AC');
    assert.ok(acId);
    assert.strictEqual(await page.textContent(card(acId) + ' .smChip'), '開×');
  });

  await t.test('the appliance joins the bridge only with a power button; a closed learn sheet stays quiet', async () => {
    const ac = card(acId);
    assert.ok(await page.isDisabled(ac + ' [data-bridge]'));
    assert.strictEqual(await page.textContent(ac + ' .smNeed'), '學了「開」「關」或「電源」按鈕才能放進 Apple 家庭');
    // A page whose copy is behind: the server refuses, the toast says why and the switch goes back.
    await page.evaluate((sel) => { const sw = document.querySelector(sel + ' [data-bridge]'); sw.disabled = false; sw.click(); }, ac);
    await expectToast(page, '要先學「開」「關」或「電源」按鈕');
    await page.waitForFunction((sel) => { const sw = document.querySelector(sel + ' [data-bridge]'); return sw.disabled && !sw.checked; }, ac);

    await page.click(ac + ' [data-learn]');
    assert.strictEqual(await page.textContent('#sheet .pick.on'), '一般');
    await page.click('#sheet [data-role="off"]');
    await page.click('#irLearnGo');
    await expectToast(page, '學會了「關」');
    await page.waitForFunction((sel) => !document.querySelector(sel + ' [data-bridge]').disabled && !document.querySelector(sel + ' .smNeed'), ac);

    // The sheet closed while the hub listens: the button arrives, nothing is shown.
    await page.click(ac + ' [data-learn]');
    await page.fill('#irBtnName', 'Speed');
    await page.evaluate(() => {
      document.querySelector('#irLearnGo').click();
      document.querySelector('#sheet [data-sclose]').click();
    });
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' .smPress')].some((b) => b.textContent === 'Speed'), ac);
    assert.ok(!(await page.evaluate(() => window.__toasts.includes('學會了「Speed」'))));
    assert.ok(!(await page.isVisible('#backdrop.on')));
    assert.deepStrictEqual(await page.$$eval(ac + ' .smPress', (els) => els.map((e) => e.textContent)), ['開', '關', 'Speed']);
    await page.click(ac + ' .smPress >> text=Speed');
    await expectToast(page, '已送出「Speed」');
    await page.screenshot({ path: path.join(shots, 'smart-admin-devices-zh-desktop.png'), fullPage: true });
  });

  await t.test('paired: the page reopened says so and shows the code', async () => {
    const port = await bridgeUp();
    ctl.send({ op: 'pair-setup', name: 'phone', address: '10.77.0.1', port, code: '518-08-582' });
    const r = await ctl.until((j) => j.ok || j.error, 60000);
    assert.ok(r.ok, JSON.stringify(r));
    await page.click('#admBack');
    await page.click('#btnMe');
    await openSmart();
    await page.waitForSelector('#smPaired');
    assert.strictEqual(await page.textContent('#smPaired'), '已加入 Apple 家庭配對代碼 518-08-582');
    assert.strictEqual(await page.$('#smQR'), null);
    await page.click('#admBack');
    assert.match(await page.textContent('#admCats [data-cat="smart"]'), /Apple 家庭裡有 1 個設備/);
  });

  await t.test('the Home view at phone width in English: tiles, a plug switched, the remote', async () => {
    const ph = await signedIn(srv, 'dOwn', { locale: 'en', viewport: { width: 390, height: 844 } });
    t.after(() => ph.close());
    const p = ph.page;
    p.on('request', (r) => { if (new URL(r.url()).pathname === '/x') xLoads.push(r.url()); });
    await p.click('#btnMe');
    await p.click('[data-grp="mg.more"]');
    await p.click('[data-row="smart"]');
    await p.waitForSelector('#hmBody .hmTile');
    const tiles = await p.$$eval('#hmBody .hmTile', (els) => els.map((e) => e.querySelector('.hmName').textContent));
    assert.deepStrictEqual(tiles.slice().sort(), ['Living AC', 'Reading lamp', XSS].sort());
    const state = (name) => p.evaluate((n) => [...document.querySelectorAll('.hmTile')].find((e) => e.querySelector('.hmName').textContent === n)
      .querySelector('.hmState').textContent, name);
    assert.strictEqual(await state('Reading lamp'), 'On');
    assert.strictEqual(await state('Living AC'), 'Off');
    await p.click('.hmTile:has-text("Reading lamp")');
    await p.waitForFunction(() => [...document.querySelectorAll('.hmTile')].some((e) => e.textContent.includes('Reading lamp') &&
      e.querySelector('.hmState').textContent === 'Off'));
    assert.strictEqual(await p.textContent('#hmBody .hmNote'), 'Outlets and IR devices cannot report whether they are on; the last action is shown.');
    await p.screenshot({ path: path.join(shots, 'smart-home-en-phone.png'), fullPage: true });
    await p.click('.hmTile:has-text("Living AC")');
    await p.waitForSelector('#sheet .hmRemote');
    assert.deepStrictEqual(await p.$$eval('#sheet [data-btn]', (els) => els.map((e) => e.textContent + (e.classList.contains('primary') ? '*' : ''))),
      ['開*', '關', 'Speed']);
    await p.click('#sheet [data-btn] >> text=Speed');
    await expectToast(p, 'Sent "Speed"');
    await p.click('#hmOk');
    // The owner's page in English at this width.
    await p.click('#btnAdmin');
    await p.click('#admCats [data-cat="smart"]');
    await p.waitForSelector('#smPaired');
    assert.strictEqual(await p.textContent('#smPaired'), 'Added to Apple HomeSetup code 518-08-582');
    await p.screenshot({ path: path.join(shots, 'smart-admin-en-phone.png'), fullPage: true });
    assert.strictEqual(await p.evaluate(() => window.__x), undefined);
    assert.deepStrictEqual(ph.errors, []);
  });

  await t.test('no name was ever taken as markup', async () => {
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);
    assert.deepStrictEqual(xLoads, []);
    assert.deepStrictEqual(br.errors, []);
  });
});
