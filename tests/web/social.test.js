'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, signedIn, clickSheet, expectToast } = require('./household_fixture');

const json = (route, body, status = 200) =>
  route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });

const base = { on: false, ytdlp: false, gallery: false, node: true, canInstall: true, job: { state: '', msg: '' }, maxVideos: 20, maxImages: 50 };

// The social-tools card of the system page in container mode, with the social routes answered by
// the test: the install followed to its end, the switch's question, and the Node.js line.
test('the social-tools card', async (t) => {
  const { srv } = await household(() => {}, { TARNHOLD_DOCKER: '1' });
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  let states = [base];
  const posts = [];
  let installs = 0, failOn = false;
  await page.route('**/rapi/admin/social**', (route) => {
    const req = route.request();
    if (new URL(req.url()).pathname === '/rapi/admin/social/install') {
      installs++;
      return json(route, { ...base, job: { state: 'running', msg: '…' } });
    }
    if (req.method() === 'POST') {
      const on = JSON.parse(req.postData()).on;
      posts.push(on);
      if (failOn) return json(route, { error: 'E:socialNotReady:' }, 400);
      states = [{ ...states[0], on }];
    }
    return json(route, states.length > 1 ? states.shift() : states[0]);
  });

  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#socCard #socGo');
  assert.strictEqual(await page.textContent('#socCard h3'), '社群網站下載');
  assert.match(await page.textContent('#socCard'), /一次最多 20 部影片、50 張照片/);
  assert.strictEqual(await page.textContent('#socMissing'), '還沒安裝下載工具（yt-dlp、gallery-dl，約 150 MB）');
  // The card follows the update card.
  assert.ok(await page.evaluate(() => document.querySelector('#updCard').nextElementSibling.id === 'socCard'));

  await t.test('the install is followed to its end', async () => {
    const ready = { ...base, ytdlp: true, gallery: true, node: false };
    states = [{ ...base, job: { state: 'running', msg: 'apk add python3 py3-pip nodejs gpgv' } },
      { ...base, job: { state: 'running', msg: 'yt-dlp' } },
      { ...ready, job: { state: 'done', msg: '' } }];
    await page.click('#socGo');
    await page.waitForSelector('#socMsg:text-is("安裝中：yt-dlp")', { timeout: 20000 });
    await expectToast(page, '下載工具已安裝');
    await page.waitForSelector('#socCard #socOn');
    assert.strictEqual(installs, 1);
    assert.strictEqual(await page.textContent('#socNode'), '少了 Node.js，YouTube 部分畫質可能抓不到，請重新按一次「安裝下載工具」。');
  });

  await t.test('the switch asks first and turns back on decline or error', async () => {
    await page.click('#socOn');
    await page.waitForSelector('#sheet :text("打開後家裡每個人都能下載社群網站的公開內容。確定打開嗎？")');
    await clickSheet(page, '[data-cancel]');
    await page.waitForFunction(() => !document.querySelector('#socOn').checked);
    assert.deepStrictEqual(posts, []);

    await page.click('#socOn');
    await clickSheet(page, '[data-ok]');
    await expectToast(page, '已打開社群網站下載');
    assert.deepStrictEqual(posts, [true]);
    assert.ok(await page.isChecked('#socOn'));

    failOn = true;
    await page.click('#socOn');  // off asks nothing
    await expectToast(page, '還沒安裝社群網站下載工具');
    assert.deepStrictEqual(posts, [true, false]);
    assert.ok(await page.isChecked('#socOn'));
    assert.deepStrictEqual(br.errors, []);
  });
});

test('no social-tools card outside container mode', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="system"]');
  await page.waitForSelector('#updCard');
  assert.strictEqual(await page.$('#socCard'), null);
});
