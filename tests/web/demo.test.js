'use strict';
// Demo mode in the page: the owner's demo box, and what a demo device sees in a browser and
// inside the companion app.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { household, signedIn, dev } = require('./household_fixture');

const HELLO = '這是展示用的 Tarnhold：可以看、搜尋、播放，不能上傳或修改';
const NOTE = '這是展示用的 Tarnhold，照片來自免費圖庫。可以看、搜尋、播放，不能上傳、刪除或修改。';
const UA = (build) => 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 ' +
  'TarnholdApp/1.0 TarnholdBuild/' + build;

// Counts the toasts showing the hello text, and records what the page sends to the app.
function watch(br) {
  return br.context.addInitScript((hello) => {
    window.__hello = 0;
    window.__sent = [];
    window.webkit = { messageHandlers: { thapp: { postMessage: (m) => window.__sent.push(JSON.parse(JSON.stringify(m))) } } };
    // Watched from the start of the document: the page may show its hello before
    // DOMContentLoaded (its status is asked for in the head).
    new MutationObserver((recs) => {
      // Each text the toast took, even one replaced before this callback ran.
      for (const r of recs) {
        if (r.target.id !== 'toast') continue;
        for (const n of r.addedNodes) if (n.textContent === hello) window.__hello++;
      }
    }).observe(document, { childList: true, subtree: true });
  }, HELLO);
}
async function openSettings(page) {
  await page.click('#btnMe');
  await page.waitForSelector('#meViews .list');
}

test('demo mode in the page', async (t) => {
  let folder = '';
  const { srv } = await household((st, d) => {
    folder = path.join(d.base, 'demo');
    fs.mkdirSync(folder, { recursive: true });
    st.users.push({ id: 'ud', name: '展示', folder, canUpload: false });
    st.demoUser = 'ud';
    st.demoSecret = 'dddddddddddddddddddddA';
    // Paired an hour ago: the fixture's usual day-old devices are what the demo sweep removes.
    const created = Math.floor(Date.now() / 1000) - 3600;
    for (const id of ['dDemo', 'dDemoApp', 'dDemoOld']) st.devices.push(dev(id, 'Visitor', 'guest', { user: 'ud', folder, created }));
  }, { TARNHOLD_DEMO: '1' });
  t.after(() => srv.stop());

  await t.test('the admin home shows the demo box with its count and folder', async () => {
    const br = await signedIn(srv, 'dOwn');
    t.after(() => br.close());
    await br.page.click('#btnAdmin');
    await br.page.waitForSelector('#admDemo .demobox');
    const text = await br.page.textContent('#admDemo .demobox');
    assert.ok(text.includes('展示模式'), text);
    assert.ok(text.includes('目前 3 台裝置在看展示。照片放在：' + folder), text);
    assert.ok(text.includes('點對點還沒準備好，等一下再打開'), text);
    assert.strictEqual(await br.page.$('#admDemo [data-democopy]'), null);
  });

  await t.test('a demo device: its account, one hello per page load and the note in Settings', async () => {
    const br = await signedIn(srv, 'dDemo');
    t.after(() => br.close());
    await watch(br);
    const page = br.page;
    for (let load = 0; load < 2; load++) {
      await page.reload();
      await page.waitForSelector('#tabbar:not([hidden])');
      assert.strictEqual(await page.textContent('#who'), '展示');
      await page.waitForFunction(() => window.__hello > 0);
      await openSettings(page);
      assert.strictEqual(await page.textContent('#meViews .infobox'), NOTE);
      await page.click('#tabbar [data-tab="tBrowse"]');
      await openSettings(page);
      assert.strictEqual(await page.evaluate(() => window.__hello), 1);
      // Outside the app there is no way to leave; the page tells nobody.
      assert.strictEqual(await page.$('[data-demoleave]'), null);
    }
    assert.deepStrictEqual(br.errors, []);
  });

  for (const [build, offered] of [[104, true], [103, false]]) {
    await t.test('inside an app of build ' + build + ' the leave button is ' + (offered ? 'offered' : 'absent'), async () => {
      const br = await signedIn(srv, 'dDemoApp', { userAgent: UA(build), viewport: { width: 390, height: 844 } });
      t.after(() => br.close());
      await watch(br);
      const page = br.page;
      await page.reload();
      await page.waitForSelector('#tabbar:not([hidden])');
      await page.waitForFunction(() => window.__sent.some((m) => m.t === 'demo'));
      await openSettings(page);
      if (!offered) {
        assert.strictEqual(await page.$('[data-demoleave]'), null);
        return;
      }
      await page.waitForSelector('[data-demoleave]');
      assert.strictEqual(await page.textContent('[data-demoleave]'), '離開展示');
      await page.click('[data-demoleave]');
      await page.waitForFunction(() => window.__sent.some((m) => m.t === 'leaveDemo'));
    });
  }
});
