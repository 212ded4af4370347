'use strict';
// The Downloads tab: adding links, the job list with its texts, its refresh plan and the choices.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { household, signedIn, expectToast } = require('./household_fixture');

const XSS = '<img src=x onerror=window.__x=1>';

// Jobs really run: their links point at an address that takes connections and never answers,
// put on this namespace's loopback (the suite runs in a namespace of its own), so that a job
// stays running and one past every slot stays queued while the list is checked.
const QUIET = 'http://198.51.100.10:9099/';
let quiet;

// Kim has a failed job and a paused one with a hostile name in the jobs file.
let house;
test.before(async () => {
  execFileSync('ip', ['addr', 'add', '198.51.100.10/32', 'dev', 'lo']);
  quiet = net.createServer(() => {});
  await new Promise((ok) => quiet.listen(9099, '198.51.100.10', ok));
  house = await household((st, d) => {
    st.devices[1].canUpload = true;
    const job = (id, status, extra) => Object.assign({ id, url: 'https://example.com/' + id, dest: d.kim, destName: 'kim',
      name: id, size: 2000, got: 500, speed: 0, status, created: 100, resume: true, owner: 'uk', devId: 'dKim' }, extra);
    fs.mkdirSync(path.join(d.home, 'data', 'dl'), { recursive: true });
    fs.writeFileSync(path.join(d.home, 'data', 'dl', 'jobs.json'), JSON.stringify([
      job('failed1', 'error', { err: 'E:dlHTTP:404' }),
      job('hostile', 'paused', { name: XSS, created: 101 }),
    ]));
  });
});
test.after(() => { house.srv.stop(); quiet.close(); });

test('the Downloads tab', async (t) => {
  const br = await signedIn(house.srv, 'dKim');
  t.after(() => br.close());
  const page = br.page;
  let lists = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/rapi/dl/list') lists++; });
  const open = async () => {
    await page.click('#tabbar [data-tab="tDl"]');
    await page.waitForSelector('#dlList .dljob, #dlEmpty');
  };
  const row = (name) => page.locator('#dlList .dljob').filter({ has: page.locator('.nm', { hasText: name }) });

  await t.test('stored jobs: the error text with its parameter, names stay text', async () => {
    await open();
    assert.strictEqual(await page.textContent('#dlNote'), '一行一個網址，手機可以關掉。');
    assert.strictEqual(await page.textContent('#dlDest'), '我的資料夾');
    assert.strictEqual(await page.textContent('#dlHead'), '我的下載');
    assert.strictEqual(await row('failed1').locator('.dlline').textContent(), '對方回應錯誤（404） · 存到 kim');
    assert.strictEqual(await row(XSS).locator('.nm').textContent(), XSS);
    assert.strictEqual(await row(XSS).locator('.dlline').textContent(), '已暫停 · 存到 kim');
    assert.strictEqual(await row(XSS).locator('.pbar i').getAttribute('style'), 'width:25%');
    assert.deepStrictEqual(await row('failed1').locator('[data-act]').allTextContents(), ['繼續', '取消']);
    assert.strictEqual(await page.evaluate(() => window.__x), undefined);
    assert.ok(await page.isHidden('#dlSocial'), 'social downloads are off');
  });

  await t.test('links added show the count and queue', async () => {
    await page.click('#dlStart');
    assert.ok(await page.evaluate(() => document.activeElement.id === 'dlUrls'), 'an empty box only takes the focus');
    // Ten links: more than the eight slots there are in all, so the last waits whatever runs.
    const names = ['a.zip', 'b.iso', 'c.tar', 'd.bin', 'e.bin', 'f.bin', 'g.bin', 'h.bin', 'i.bin', 'j.bin'];
    await page.fill('#dlUrls', '  ' + names.map((n) => QUIET + n).join('\n') + '  ');
    await page.click('#dlStart');
    await expectToast(page, '已加入 10 個下載');
    await page.waitForSelector('#dlList .dljob[data-status="queued"]');
    assert.strictEqual(await page.inputValue('#dlUrls'), '');
    assert.strictEqual(await page.textContent('#dlHead'), '我的下載 · 10 個進行中');
    assert.strictEqual(await row('j.bin').locator('.dlline').textContent(), '排隊中 · 存到 kim');
    assert.deepStrictEqual(await row('j.bin').locator('[data-act]').allTextContents(), ['暫停', '取消']);
    await page.fill('#dlUrls', 'ftp://x');
    await page.click('#dlStart');
    await expectToast(page, '網址不對：ftp://x');
  });

  await t.test('refreshes every 1.5 s while active, keeps a focused choice, stops when the tab is left', async () => {
    await page.clock.install();
    await page.reload();
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.waitForSelector('#tabbar:not([hidden])');
    if (await page.isHidden('#tDl')) await open();
    // Each refresh after the first follows 1.5 s after the reply before it.
    const drawn = () => page.getAttribute('#dlList', 'data-n').then(Number);
    const step = async (ms) => {
      const before = lists, n = await drawn();
      await page.clock.runFor(ms);
      await page.waitForFunction((x) => Number(document.querySelector('#dlList').getAttribute('data-n')) > x, n);
      assert.strictEqual(lists, before + 1);
    };
    await page.waitForFunction(() => document.querySelector('#dlList').hasAttribute('data-n') &&
      document.querySelector('#dlHead').textContent.includes('進行中'));
    await step(1600);
    await page.clock.runFor(1000);
    assert.strictEqual(await page.inputValue('#dlConc'), '2');
    await page.focus('#dlConc');
    await page.evaluate(() => { document.querySelector('#dlConc').value = '4'; });
    await step(600);
    assert.strictEqual(await page.inputValue('#dlConc'), '4', 'a focused choice is not overwritten');
    await page.evaluate(() => document.activeElement.blur());
    await step(1600);
    assert.strictEqual(await page.inputValue('#dlConc'), '2');

    await page.click('#tabbar [data-tab="tBrowse"]');
    const left = lists;
    await page.clock.runFor(20000);
    assert.strictEqual(lists, left, 'no refresh once the tab is left');
  });

  await t.test('a choice posts the settings', async () => {
    await open();
    await page.selectOption('#dlThreads', '8');
    await expectToast(page, '已更新下載設定');
    const r = await fetch(house.srv.base + '/rapi/dl/prefs', { headers: { Cookie: 'th=dKim.s-dKim' } });
    assert.deepStrictEqual(await r.json(), { concurrent: 2, threads: 8 });
    assert.deepStrictEqual(br.errors, []);
  });
});
