'use strict';
// Remote access on the Manage › Connection page: the switch, the phones the worker reports and
// the switch's failure.
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn } = require('./household_fixture');

const PEER = '12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp';

async function openNet(page) {
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="net"]');
  await page.waitForSelector('#p2Remote');
}

test('the remote-access section of the connection page', async (t) => {
  const { srv } = await household((st) => { st.lanMig = true; st.lanDirect = true; st.p2pOff = true; });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;

  await t.test('switched off: the switch and the note alone', async () => {
    await openNet(page);
    assert.strictEqual(await page.isChecked('#p2Remote'), false);
    assert.match(await page.textContent('#p2Note'), /關閉時只有在家裡的網路連得到/);
    assert.strictEqual(await page.$('#p2Devs'), null);
  });

  await t.test('phones through the relay and direct, and an error text without addresses', async () => {
    const view = {
      state: 'ready', remote: true, relay: true, since: 1, net: {}, peer: PEER,
      error: 'Relay 連不上：dial /ip4/10.0.0.1/udp/8870/quic-v1 (peer ' + PEER + ') refused',
      peers: [
        { name: 'Mom phone', connected: true, transport: 'relay', who: 'owner', whoName: 'mom', whoKind: 'owner',
          remote: '/ip4/10.0.0.1/udp/4006/quic-v1/p2p/' + PEER + '/p2p-circuit' },
        { name: 'Mom tablet', connected: true, transport: 'direct QUIC', who: 'owner', whoName: 'mom', whoKind: 'owner',
          remote: '/ip4/192.168.1.30/udp/50123/quic-v1' },
        { name: '', connected: false, transport: 'offline', who: '', whoName: '', whoKind: '', remote: '' },
      ],
    };
    await page.route('**/rapi/admin/p2p', (r) => r.fulfill({ contentType: 'application/json', body: JSON.stringify(view) }));
    await page.click('#admBack');
    await page.click('#admCats [data-cat="net"]');
    await page.waitForSelector('#p2Devs');
    const err = await page.textContent('#p2Devs .p2Err');
    assert.ok(!err.includes('/ip4/') && !err.includes('12D3Koo'), err);
    assert.match(err, /Relay 連不上：dial/);
    assert.strictEqual(await page.$('#p2Devs .p2State'), null, 'ready with the relay: no status line');
    const rows = await page.$$eval('#p2Devs .p2Peer', (rs) => rs.map((r) => r.textContent));
    assert.match(rows[0], /Mom phone.*經由中繼站/);
    assert.match(rows[1], /Mom tablet.*直接連線.*從 192\.168\.1\.30:50123/);
    assert.match(rows[2], /\?.*目前沒連線/);
    const titles = await page.$$eval('#p2Devs details.grp summary', (ss) => ss.map((s) => s.textContent));
    assert.match(titles[0], /本人（mom）.*2／2 台連線中/);
    assert.match(titles[1], /其他.*0／1 台連線中/);
  });

  await t.test('a refused switch goes back and says why', async () => {
    await page.route('**/rapi/admin/p2p/remote', (r) => r.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"E:p2pSelfLock:"}' }));
    await page.$eval('#p2Remote', (el) => el.click());
    await page.waitForFunction(() => { const s = document.querySelector('#p2Remote'); return s.checked && !s.disabled; });
    await page.waitForFunction(() => document.body.textContent.includes('你現在是從外面連進來的'));
    assert.deepStrictEqual(br.errors.filter((e) => !/400/.test(e)), []);
  });
});
