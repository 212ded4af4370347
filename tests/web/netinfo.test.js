'use strict';
// The network warnings of the Manage home and the connection details of the Connection page,
// from the replies the server gives (routes answered by the test where the server would need
// a public address, a second copy or a running node).
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn } = require('./household_fixture');

const PEER = '12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp';
const AT = 1767225600; // 2026-01-01 00:00 UTC

test('network warnings and connection details', async (t) => {
  const { srv } = await household((st) => { st.lanMig = true; st.lanDirect = true; st.p2pOff = true; }, { TARNHOLD_DEV: '1' });
  const br = await signedIn(srv, 'dOwn', { timezoneId: 'UTC' });
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  const json = (body) => (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(body) });

  await t.test('each warning code shows its text with the values filled', async () => {
    let gets = 0;
    await page.route('**/rapi/admin/netwarn', (r) => {
      gets++;
      return json({
        local: false,
        items: [
          { code: 'pubIface', ip: '203.0.113.7' },
          { code: 'pubSeen', ip: '203.0.113.9', at: AT },
          { code: 'loginOnly', name: 'linux' },
          { code: 'mirrorNone' }, { code: 'mirrorPaused' }, { code: 'mirrorFull', name: 'Backup-2T' },
          { code: 'mirrorOld', at: AT }, { code: 'mirrorGone', name: 'Backup-2T' },
        ],
      })(r);
    });
    await page.click('#btnAdmin');
    await page.waitForSelector('#admWarn [data-warn="mirrorGone"]');
    const text = (c) => page.textContent('#admWarn [data-warn="' + c + '"]');
    const bold = (c) => page.textContent('#admWarn [data-warn="' + c + '"] b');
    assert.strictEqual(await bold('pubIface'), '這台電腦直接接在公開網路上（203.0.113.7）');
    assert.match(await text('pubIface'), /，請接到家裡的路由器後面再使用。/);
    assert.match(await bold('pubSeen'), /^有人從公開網路連進來（203\.0\.113\.9，2026.*1.*1.*），已擋下。$/);
    assert.match(await text('pubSeen'), /請關掉路由器的連接埠轉送/);
    assert.match(await text('loginOnly'), /請在這台電腦上打開潭赫匯所的管理頁/);
    assert.strictEqual(await page.$('#nwSysFix'), null, 'not from this machine: no button');
    assert.strictEqual(await bold('mirrorNone'), '你的照片只有一份。');
    assert.strictEqual(await bold('mirrorPaused'), '第二份備份已暫停。');
    assert.match(await text('mirrorFull'), /第二份備份的硬碟空間不夠（Backup-2T），請換一顆比較大的。/);
    assert.match(await text('mirrorOld'), /（上次 2026.*）。/);
    assert.match(await text('mirrorGone'), /（Backup-2T）。/);
    assert.strictEqual(gets, 1, 'one request per load of the tab');
    // A second-copy warning opens the disks page; the others do not react.
    await page.click('#admWarn [data-warn="pubIface"]');
    assert.ok(await page.$('#admCats'));
    await page.click('#admWarn [data-warn="mirrorFull"]');
    await page.waitForSelector('#admBack');
    await page.click('#admBack');
    await page.waitForSelector('#admWarn [data-warn="mirrorFull"]');
  });

  await t.test('a failed request leaves the box as it was', async () => {
    await page.unroute('**/rapi/admin/netwarn');
    await page.route('**/rapi/admin/netwarn', (r) => r.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"boom"}' }));
    await page.click('#btnMe');
    const failed = page.waitForResponse((r) => r.url().endsWith('/rapi/admin/netwarn'));
    await page.click('#btnAdmin');
    await failed;
    await page.waitForSelector('#admCats');
    assert.strictEqual((await page.$$('#admWarn .warnbox')).length, 8);
  });

  await t.test('marking a network private is refused: elsewhere as local only, here as unavailable', async () => {
    const post = (b) => b.page.evaluate(() => fetch('/rapi/admin/winprivate', {
      method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json', 'X-TH': '1' },
      body: '{"index":3}' }).then((r) => r.json()));
    assert.deepStrictEqual(await post(br), { error: 'E:badAction:' });
    const far = await signedIn(srv, 'dOwn', { extraHTTPHeaders: { 'X-Dev-IP': '198.18.0.1' } });
    try { assert.deepStrictEqual(await post(far), { error: 'E:localOnly:' }); } finally { await far.close(); }
  });

  await t.test('the connection box shows its rows and not the overlay address', async () => {
    const view = {
      state: 'ready', remote: true, relay: true, since: 1, peer: PEER, peers: [],
      net: {
        port: 8867, home: 'http://192.168.50.2:8867', lanFixed: true, mdns: 'http://tarnhold-box.local:8867',
        tarnlume: '10.100.0.250', peer: PEER, connectMac: 'http://th-0badc0de.localhost:41000',
        connectWin: 'http://127.0.0.99:41000', p2pAddrs: ['/ip4/192.168.50.2/udp/4001/quic-v1'],
        addrs: [
          { ip: '192.168.50.2', iface: 'eth1', kind: 'lan', main: true },
          { ip: '10.3.0.1', iface: 'tailscale0', kind: 'tunnel', note: 'tailscale' },
          { ip: '10.100.0.1', iface: 'eth2', kind: 'tunnel', note: 'tarnlume' },
        ],
      },
    };
    await page.route('**/rapi/admin/p2p', json(view));
    await page.click('#admCats [data-cat="net"]');
    await page.waitForSelector('#netInfo details.grp');
    assert.strictEqual(await page.$eval('#netInfo details.grp', (d) => d.open), false, 'collapsed');
    assert.match(await page.textContent('#netInfo summary'), /連線資訊.*家人連不上時對照用/);
    await page.click('#netInfo summary');
    const row = (k) => page.$eval('#netInfo [data-ni="' + k + '"]', (r) => r.innerText);
    assert.match(await row('lan'), /^家中網路：\s*192\.168\.50\.2（eth1） · App 記住的$/);
    assert.match(await row('tunnel'), /10\.3\.0\.1（tailscale0 · Tailscale）\n10\.100\.0\.1（eth2 · Tarnlume）/);
    assert.match(await row('home'), /家裡位址：\s*http:\/\/192\.168\.50\.2:8867 · Docker 設定的位址/);
    assert.match(await row('mdns'), /主機名稱：\s*http:\/\/tarnhold-box\.local:8867/);
    assert.match(await row('connect'), /Mac：http:\/\/th-0badc0de\.localhost:41000\nWindows：http:\/\/127\.0\.0\.99:41000/);
    assert.match(await row('peer'), new RegExp('點對點代碼（Peer ID）：\\s*' + PEER));
    const all = await page.$eval('#netInfo', (b) => b.innerText);
    assert.ok(!all.includes('quic-v1'), 'node addresses are not shown');
    assert.ok(!all.includes('10.100.0.250'), all);

    // Nothing but a LAN row saying none when the server knows no address.
    view.net = { port: 8867, addrs: [] };
    await page.click('#admBack');
    await page.click('#admCats [data-cat="net"]');
    await page.waitForSelector('#netInfo [data-ni="lan"]');
    assert.deepStrictEqual(await page.$$eval('#netInfo [data-ni]', (rs) => rs.map((r) => r.getAttribute('data-ni'))), ['lan']);
    assert.match(await row('lan'), /沒有/);
    assert.deepStrictEqual(br.errors, []);
  });
});
