'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { household, call, signedIn, clickSheet, expectToast, overflowing } = require('./household_fixture');

// The household AI views: the Manage page with its on-box section, the consent sheet and the
// caption panel. The page's states are prepared replies on the routes; the consent sheet runs
// against the server's own routes. Polls run on the page's fake clock.

const T = 90000;
const GB = 1024 ** 3;
const BASE = {
  hasKey: false, keyTail: '', on: false, docs: false, capUsd: 5, model: 'claude-haiku-5-5', month: '2026-12', spent: 1.234,
  done: 12, pending: 3, counts: { indexed: 40, inScope: 30, done: 27, retry: 0, refused: 0 },
  index: { roots: ['/base'], walked: 40, err: '', busy: false, neverRan: false, end: 1760000000 }, err: '', exposure: [],
  members: [{ name: '', owner: true, consent: true, hasFolder: true, dirs: 0, acct: 'mom' }, { name: 'Kim', consent: false, hasFolder: true, dirs: 0 }],
  live: { note: 'idle', at: 0 }, devices: [],
};
const NA = {
  support: true, why: '', detail: '', hw: { ram: 16e9, cpu: 'Ryzen', cores: 8, gpu: '', kind: 'x86', level: 'ok', why: '' },
  on: false, model: '2b', label: 'Qwen3-VL-2B', auto: true, models: [{ id: '2b', label: 'Qwen3-VL-2B', size: 2 * GB, need: 2 * GB, ok: true }],
  need: 2 * GB, used: 0, ready: false, state: 'off', err: '', have: 0, total: 0, ngl: '', sec: 0, confirmed: false, testSec: 0,
  testModel: '', left: 30, done: 0, last: 0, session: 0, claudeOn: false,
};

// One server for the file; each test has a browser of its own.
let shared = null;
function server() { return shared || (shared = household()); }
test.after(async () => { if (shared) await (await shared).srv.stop(); });

// Waits in the test for a condition on what the stubs recorded.
async function until(fn, what) {
  for (let i = 0; !fn() && i < 900; i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fn(), what);
}

function json(route, body, status = 200) {
  return route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
}

// Serves the two status routes from `s` (s.st, s.na; 'fail' answers an error) and records the
// POSTs with their bodies; a handler in s.post may answer a POST itself. While s.hold is a
// promise, the household status waits for it.
async function stubAI(page, s) {
  s.posts = [];
  s.gets = 0;
  await page.route(/\/rapi\/admin\/(houseai|nasai)(\/.*)?$/, async (route) => {
    const req = route.request(), p = new URL(req.url()).pathname;
    const na = p.startsWith('/rapi/admin/nasai');
    if (req.method() === 'POST' && p !== '/rapi/admin/houseai' && p !== '/rapi/admin/nasai') {
      const body = req.postDataJSON();
      s.posts.push([p, body]);
      const r = s.post && s.post(p, body);
      if (r) return json(route, r[1], r[0]);
      return json(route, na ? s.na : s.st);
    }
    if (!na) s.gets++;
    if (!na && s.hold) await s.hold;
    const v = na ? s.na : s.st;
    if (v === 'fail') return json(route, { error: 'E:badAction:' }, 400);
    return json(route, v);
  });
}

async function openAI(page) {
  await page.click('#btnAdmin');
  await page.click('#admCats [data-cat="ai"]');
  await page.waitForSelector('#admPage #aiProg, #admPage #aiErr', { timeout: T });
}

// The exposure sign at a width and language of its own: the key form is disabled, "seen" offers
// the reset, and nothing runs past its box or the window.
async function exposedLook(page, s, want) {
  s.st = { ...BASE, exposure: [{ code: 'seen', ip: '203.0.113.9', at: 1760000000 }] };
  s.na = NA;
  if (await page.$('#admBack')) await page.click('#admBack');
  await openAI(page);
  assert.ok(await page.isDisabled('#aiKey'));
  assert.ok(await page.isDisabled('#aiKeySave'));
  assert.strictEqual(await page.textContent('#aiKeyBlocked'), want.blocked);
  assert.strictEqual(await page.textContent('#aiPubClear'), want.clear);
  assert.deepStrictEqual(await overflowing(page, '#tAdmin'), []);
}

test('household AI page', async (t) => {
  const { srv } = await server();
  const br = await signedIn(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  const s = { st: { ...BASE, exposure: [{ code: 'seen', ip: '203.0.113.9', at: 1760000000 }] }, na: NA };
  await stubAI(page, s);
  await page.clock.install();

  await t.test('an exposure sign disables the key form and "seen" offers a reset', async () => {
    await openAI(page);
    assert.ok(await page.isDisabled('#aiKey'));
    assert.ok(await page.isDisabled('#aiKeySave'));
    assert.match(await page.textContent('#aiKeyBlocked'), /不能設定金鑰/);
    assert.match(await page.textContent('#aiExp'), /203\.0\.113\.9/);
    assert.strictEqual(await page.getAttribute('#aiKey', 'type'), 'password');
    assert.strictEqual(await page.getAttribute('#aiKey', 'autocomplete'), 'off');
    s.st = { ...BASE };
    await page.click('#aiPubClear');
    await page.waitForSelector('#aiKey:not([disabled])', { timeout: T });
    assert.deepStrictEqual(s.posts.at(-1), ['/rapi/admin/houseai/pubclear', {}]);
    assert.strictEqual(await page.$('#aiExp'), null);
    assert.match(await page.textContent('#aiLeft'), /還有 3 個/);
    assert.ok(await page.$eval('#aiGuide', (e) => e.open));
  });

  await t.test('a key set through the form shows the prefix and tail, and leaves the page', async () => {
    const key = 'sk-ant-' + 'x'.repeat(90) + 'WXYZ';
    s.post = (p, b) => (p === '/rapi/admin/houseai/key' && b.key === key ? (s.st = { ...BASE, hasKey: true, keyTail: 'WXYZ' }, [200, s.st]) : null);
    await page.fill('#aiKey', key);
    await page.click('#aiKeySave');
    await page.waitForSelector('#aiKeyLine', { timeout: T });
    assert.strictEqual(await page.textContent('#aiKeyLine'), '已存金鑰：sk-ant-…WXYZ');
    assert.ok(await page.isHidden('#aiKeyForm'));
    assert.strictEqual(await page.inputValue('#aiKey'), '');
    const kept = await page.evaluate(() => JSON.stringify(localStorage) + JSON.stringify(sessionStorage) + location.href + document.body.innerHTML);
    assert.ok(!kept.includes('xxxxxxxxxx'), 'the key stays out of storage, address and page');
    s.post = null;
  });

  await t.test('the 5 s poll replaces only the status text and stops while hidden', async () => {
    await page.fill('#aiCap', '77');
    const before = s.gets;
    s.st = { ...s.st, done: 99 };
    await page.clock.runFor(5000);
    await page.waitForFunction(() => /99/.test(document.querySelector('#aiStat [data-l="1"]').textContent), null, { timeout: T });
    assert.ok(s.gets > before);
    assert.strictEqual(await page.inputValue('#aiCap'), '77');
    await page.evaluate(() => { Object.defineProperty(document, 'hidden', { value: true, configurable: true }); });
    const hid = s.gets;
    await page.clock.runFor(15000);
    assert.strictEqual(s.gets, hid);
    await page.evaluate(() => { Object.defineProperty(document, 'hidden', { value: false, configurable: true }); });
    await page.clock.runFor(5000);
    await until(() => s.gets > hid, 'polls again once visible');
  });

  await t.test('the documents switch asks first; save sends the cap and the trimmed model', async () => {
    s.post = (p, b) => (p === '/rapi/admin/houseai/save' ? (s.st = { ...s.st, ...b }, [200, s.st]) : null);
    await page.click('#aiDocs', { force: true });
    await clickSheet(page, '[data-cancel]');
    await page.waitForSelector('#aiDocs:not(:checked)', { timeout: T });
    assert.ok(!s.posts.some((x) => x[1] && 'docs' in x[1]));
    // The page reloads after the switch is saved; what is typed while that reload is on its way
    // is still there when it lands.
    let release;
    s.hold = new Promise((r) => { release = r; });
    const asked = s.gets;
    await page.$eval('#aiSet', (e) => { e.dataset.old = '1'; });
    await page.click('#aiDocs', { force: true });
    await clickSheet(page, '[data-ok]');
    await until(() => s.posts.some((x) => x[0] === '/rapi/admin/houseai/save' && JSON.stringify(x[1]) === '{"docs":true}'), 'docs saved alone');
    await until(() => s.gets > asked, 'the page reloads');
    await page.fill('#aiCap', '-3');
    await page.evaluate(() => { document.querySelector('#aiModel').value = '  my-model  '; });
    s.hold = null;
    release();
    await page.waitForSelector('#aiSet:not([data-old]) #aiDocs:checked', { timeout: T });
    assert.strictEqual(await page.inputValue('#aiCap'), '-3');
    assert.strictEqual(await page.inputValue('#aiModel'), '  my-model  ');
    await page.click('#aiSave');
    await expectToast(page, '已儲存');
    assert.deepStrictEqual(s.posts.filter((x) => x[0] === '/rapi/admin/houseai/save').at(-1), ['/rapi/admin/houseai/save', { capUsd: 0, model: 'my-model' }]);
    // Once saved, the reload shows the stored values.
    await page.waitForFunction(() => document.querySelector('#aiCap').value === '0', null, { timeout: T });
    assert.strictEqual(await page.inputValue('#aiModel'), 'my-model');
    s.post = null;
  });

  await t.test('inScope 0 shows no count left; odd replies never throw', async () => {
    s.st = { hasKey: true, counts: { indexed: 0, inScope: 0 }, devices: [], live: {} };
    s.na = 'fail';
    await page.click('#admBack');
    await openAI(page);
    assert.strictEqual(await page.$('#aiLeft'), null);
    assert.strictEqual(await page.$('#naBox'), null);
    assert.match(await page.textContent('#aiNoDev'), /還沒有裝置/);
    assert.match(await page.textContent('#aiNoPpl'), /還沒有/);
    s.st = 'fail';
    await page.click('#admBack');
    await openAI(page);
    assert.strictEqual(await page.$('#aiProg'), null);
  });

  await t.test('the Manage summary follows its order', async () => {
    const cases = [
      [{ ...BASE, hasKey: true, on: true, exposure: [{ code: 'now', ip: '1.2.3.4' }] }, { ...NA, on: true }, '可從網際網路連進來：請先修好'],
      [{ ...BASE, hasKey: true, on: true }, { ...NA, on: true }, '由這台 Tarnhold 寫說明'],
      [{ ...BASE }, NA, '還沒有金鑰'],
      [{ ...BASE, hasKey: true }, NA, '已設金鑰，背景說明已關閉'],
      [{ ...BASE, hasKey: true, on: true, spent: 1.5, capUsd: 10 }, 'fail', '已開啟 · 本月 US$1.50／US$10.00'],
    ];
    for (const [st, na, want] of cases) {
      s.st = st;
      s.na = na;
      if (await page.$('#admBack')) await page.click('#admBack');
      await page.click('#btnMe');
      await page.click('#btnAdmin');
      await page.waitForFunction((w) => {
        const el = document.querySelector('#admCats [data-cat="ai"] .muted');
        return el && el.textContent === w;
      }, want, { timeout: T });
    }
  });

  await t.test('at phone width', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await exposedLook(page, s, { blocked: '這台 Tarnhold 可能可以從網際網路連進來，不能設定金鑰。', clear: '已修好，重新檢查' });
  });
  assert.deepStrictEqual(br.errors, []);
});

test('on-box section', async (t) => {
  const { srv } = await server();
  const br = await signedIn(srv, 'dOwn', { locale: 'en', viewport: { width: 390, height: 844 } });
  // The owner's language again for the tests that follow on the same server.
  t.after(async () => { await br.close(); await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'zh-TW', detected: 'zh-TW' }); });
  const page = br.page;
  await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'en', detected: 'en' });
  await page.evaluate(() => localStorage.setItem('thLangPref', 'en'));
  await page.reload();
  await page.waitForSelector('#tabbar:not([hidden])');
  const s = { st: { ...BASE }, na: { ...NA, support: false, why: 'oldSystem', detail: 'libvulkan1, libgomp1' } };
  await stubAI(page, s);
  await page.clock.install();

  await openAI(page);
  assert.strictEqual(await page.textContent('#naWhy'), 'This system is too old (missing: libvulkan1, libgomp1).');

  // A low machine with the cloud captioner on: one sheet with both questions; declining sends nothing.
  s.na = { ...NA, hw: { ...NA.hw, level: 'low' }, claudeOn: true };
  await page.click('#admBack');
  await openAI(page);
  assert.match(await page.textContent('#naLow'), /Less than 6 GB/);
  await page.click('#naOn', { force: true });
  await page.waitForSelector('#backdrop.on #sheet [data-ok]');
  const ask = await page.textContent('#sheet .stitle');
  assert.match(ask, /less than 6 GB of memory and may be very slow\. Download 2\.0 GB/);
  assert.match(ask, /Claude background descriptions will be turned off\./);
  await page.click('#sheet [data-cancel]');
  await page.waitForSelector('#naOn:not(:checked)', { timeout: T });
  assert.deepStrictEqual(s.posts, []);

  // Downloading: the percentage is rounded down; the 4 s poll redraws only the status line.
  s.na = { ...NA, on: true, state: 'downloading', have: 999, total: 1000 };
  await page.click('#admBack');
  await openAI(page);
  assert.match(await page.textContent('#naLine'), /^Downloading the model: 99% /);
  s.na = { ...s.na, total: 0 };
  await page.clock.runFor(4000);
  await page.waitForFunction(() => /: 0% /.test((document.querySelector('#naLine') || {}).textContent), null, { timeout: T });

  // The slow-machine question: its numbers, and Continue confirms.
  s.na = { ...NA, on: true, state: 'ask', testSec: 95.5, left: 120, days: 0.1 };
  await page.clock.runFor(4000);
  await page.waitForSelector('#naAsk', { timeout: T });
  assert.match(await page.textContent('#naAsk p'), /about 95\.5s per photo; 120 to go, about 0\.1 days/);
  await page.$eval('#naBox', (e) => { e.dataset.old = '1'; });
  await page.click('#naGo');
  await until(() => s.posts.length > 0, 'Continue saves');
  assert.deepStrictEqual(s.posts.at(-1), ['/rapi/admin/nasai/save', { confirm: true }]);
  // The page reloads after a save; its polls start again with the reloaded page.
  await page.waitForSelector('#naBox:not([data-old])', { timeout: T });

  // The timing line while the first file is written; "days" absent shows "?".
  s.na = { ...NA, on: true, state: 'working', sec: 0, left: 7 };
  await page.clock.runFor(4000);
  await page.waitForFunction(() => /Writing the first one \(timing\)… 7 to go/.test((document.querySelector('#naLine') || {}).textContent), null, { timeout: T });

  // Delete while off: confirm, remove, "Deleted".
  s.na = { ...NA, used: 3 * GB };
  await page.click('#admBack');
  await openAI(page);
  s.post = (p) => (p === '/rapi/admin/nasai/remove' ? (s.na = { ...NA, used: 0 }, [200, s.na]) : null);
  await page.click('#naDel');
  await page.waitForSelector('#sheet .stitle');
  assert.match(await page.textContent('#sheet .stitle'), /AI model and llama-server \(3\.0 GB\)/);
  await page.click('#sheet [data-ok]');
  await expectToast(page, 'Deleted');
  await page.waitForFunction(() => document.querySelector('#naBox') && !document.querySelector('#naDel'), null, { timeout: T });
  assert.deepStrictEqual(s.posts.at(-1), ['/rapi/admin/nasai/remove', {}]);

  // A plain machine turns on without a question; a model is chosen among those that fit, saved
  // alone, and shown from the reloaded status.
  s.na = { ...NA, models: [...NA.models, { id: '4b', label: 'Qwen3-VL-4B', size: 4 * GB, need: 4 * GB, ok: true },
    { id: '8b', label: 'Qwen3-VL-8B', size: 8 * GB, need: 8 * GB, ok: false }] };
  s.post = (p, b) => (p === '/rapi/admin/nasai/save' ? (s.na = { ...s.na, ...b, state: 'loading', auto: b.model ? false : s.na.auto }, [200, s.na]) : null);
  await page.click('#admBack');
  await openAI(page);
  s.posts.length = 0;
  await page.click('#naOn', { force: true });
  await page.waitForSelector('#naLine[data-st="loading"]', { timeout: T });
  assert.deepStrictEqual(s.posts, [['/rapi/admin/nasai/save', { on: true }]]);
  assert.deepStrictEqual(await page.$$eval('#naModel option', (o) => o.map((x) => x.value)), ['auto', '2b', '4b']);
  await page.$eval('#naModel', (e) => { e.dataset.old = '1'; });
  await page.selectOption('#naModel', '4b');
  await page.waitForSelector('#naModel:not([data-old])', { timeout: T });
  assert.deepStrictEqual(s.posts.at(-1), ['/rapi/admin/nasai/save', { model: '4b' }]);
  assert.strictEqual(await page.inputValue('#naModel'), '4b');

  // Failed saves: the reason as a toast, and nothing shown as saved that was not.
  s.st = { ...BASE, hasKey: true, keyTail: 'WXYZ' };
  s.na = NA;
  await page.click('#admBack');
  await openAI(page);
  // Each refusal has its own text: the page's clock stands still, so a toast stays up.
  for (const [what, act, after] of [
    ['the on-box switch', () => page.click('#naOn', { force: true }), () => page.waitForSelector('#naOn:not(:checked)', { timeout: T })],
    ['the on-box model', () => page.selectOption('#naModel', '2b'), async () => {
      await page.waitForFunction(() => document.querySelector('#naModel').value === 'auto', null, { timeout: T });
    }],
    ['the cap', async () => { await page.fill('#aiCap', '9'); await page.click('#aiSave'); },
      async () => assert.strictEqual(await page.inputValue('#aiCap'), '9')],
    ['a new key', async () => { await page.click('#aiKeyChange'); await page.fill('#aiKey', 'sk-ant-refused'); await page.click('#aiKeySave'); },
      async () => {
        await page.waitForSelector('#aiKeySave:not([disabled])', { timeout: T });
        assert.strictEqual(await page.textContent('#aiKeySave'), 'Test and save');
        assert.strictEqual(await page.inputValue('#aiKey'), 'sk-ant-refused');
        assert.strictEqual(await page.textContent('#aiKeyLine'), 'Key stored: sk-ant-…WXYZ');
      }],
  ]) {
    const n = s.posts.length;
    s.post = () => [400, { error: 'Refused: ' + what }];
    await act();
    await expectToast(page, 'Refused: ' + what);
    assert.strictEqual(s.posts.length, n + 1, what);
    await after();
  }
  s.post = null;

  await page.setViewportSize({ width: 1280, height: 800 });
  await exposedLook(page, s, { blocked: 'A key cannot be set while this Tarnhold may be reachable from the internet.', clear: 'I fixed it, check again' });
  assert.deepStrictEqual(br.errors, []);
});

test('consent sheet', async (t) => {
  const { srv } = await server();
  const br = await signedIn(srv, 'dKim');
  t.after(() => br.close());
  const page = br.page;
  const row = async () => {
    await page.waitForSelector('[data-row="aic"]', { timeout: T });
    return page.textContent('[data-row="aic"] .muted');
  };
  await page.click('#btnMe');
  await page.click('[data-grp="mg.photo"]');
  assert.strictEqual(await row(), '未同意');

  // The member's introduction follows "local", then "available", then nobody.
  let over = null;
  await page.route('**/rapi/houseai/me', (route) => (over === 'fail' ? json(route, { error: 'E:badAction:' }, 400) :
    over ? json(route, over) : route.continue()));
  for (const [v, want] of [[{ local: true, available: true }, 'local'], [{ available: true, hasKey: true }, 'cloud'], [{ hasKey: true }, 'none']]) {
    over = { available: false, hasKey: false, local: false, consent: false, admin: false, dirs: [], hasFolder: true, ...v };
    await page.click('[data-row="aic"]');
    await page.waitForSelector('#sheet #aicIntro', { timeout: T });
    assert.strictEqual(await page.getAttribute('#aicIntro', 'data-in'), want);
    await page.click('#sheet [data-sclose]');
  }
  over = null;

  // Consent on, a sub-folder through the picker, removing it, and the whole folder again.
  await page.click('[data-row="aic"]');
  await page.waitForSelector('#sheet #aicOn', { timeout: T });
  // Clicked where it is, not where it was: the sheet may still be sliding in.
  await page.$eval('#sheet #aicOn', (e) => e.click());
  await page.waitForSelector('#sheet #aicWhole', { timeout: T });
  await page.waitForFunction(() => document.querySelector('[data-row="aic"] .muted').textContent === '已同意：整個資料夾', null, { timeout: T });
  await page.click('#sheet #aicPick');
  await page.click('#sheet [data-path$="/Photos"]', { timeout: T });
  await page.waitForSelector('#sheet #pkPath:has-text("Photos")', { timeout: T });
  await page.click('#sheet #pkUse');
  await page.waitForSelector('#sheet [data-rm]', { timeout: T });
  assert.match(await page.textContent('#sheet .aicdirs'), /Photos/);
  assert.strictEqual(await row(), '已同意：1 個資料夾');
  assert.strictEqual(await page.textContent('#sheet #aicPick'), '加入資料夾');
  await page.click('#sheet [data-rm]');
  await page.waitForSelector('#sheet #aicWhole', { timeout: T });
  await page.waitForFunction(() => document.querySelector('[data-row="aic"] .muted').textContent === '已同意：整個資料夾', null, { timeout: T });
  const r = await call(srv, 'dKim', '/rapi/houseai/dirs', { add: (await page.evaluate(() => ME.root)) + '/Photos' });
  assert.strictEqual(r.status, 200, JSON.stringify(r.body));
  await page.click('#sheet [data-sclose]');
  await page.click('[data-row="aic"]');
  await page.click('#sheet #aicAll');
  await page.waitForSelector('#sheet #aicWhole', { timeout: T });
  assert.strictEqual((await call(srv, 'dKim', '/rapi/houseai/me')).body.dirs.length, 0);

  // A failing consent request turns the switch back.
  await page.route('**/rapi/houseai/consent', (route) => json(route, { error: 'E:badAction:' }, 400));
  // Clicked where it is, not where it was: the sheet may still be sliding in.
  await page.$eval('#sheet #aicOn', (e) => e.click());
  await page.waitForFunction(() => document.querySelector('#sheet #aicOn').checked, null, { timeout: T });
  await page.click('#sheet [data-sclose]');

  // An older server's reply has no "hasFolder": the row shows while a key is stored or this
  // machine writes; a "hasFolder" given wins; a failed request hides it. Each state differs from
  // the one before, so each wait sees the page's answer to its own request.
  for (const [v, want] of [
    [{ consent: false }, null],
    [{ hasKey: true, consent: false }, '未同意'],
    ['fail', null],
    [{ local: true, consent: true, dirs: ['/x'] }, '已同意：1 個資料夾'],
    [{ hasFolder: false, hasKey: true, local: true, consent: true }, null],
  ]) {
    over = v;
    await page.click('#btnMe');
    if (!want) {
      await page.waitForFunction(() => !document.querySelector('[data-row="aic"], [data-grp="mg.photo"]'), null, { timeout: T });
      continue;
    }
    await page.waitForSelector('[data-row="aic"], [data-grp="mg.photo"]', { timeout: T });
    if (await page.$('[data-grp="mg.photo"]')) await page.click('[data-grp="mg.photo"]');
    assert.strictEqual(await row(), want, JSON.stringify(v));
  }
  assert.deepStrictEqual(br.errors, []);
});

test('caption panel', async (t) => {
  const { srv } = await server();
  const br = await signedIn(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  let info = null, asked = 0;
  const posts = [];
  await page.route(/\/rapi\/fileinfo(\/.*)?(\?.*)?$/, (route) => {
    const req = route.request();
    if (req.method() === 'GET') { asked++; return json(route, info); }
    posts.push([new URL(req.url()).pathname, req.postDataJSON()]);
    return json(route, info);
  });
  const open = async (v) => {
    info = v;
    await page.evaluate(() => hooks.fileInfo({ path: '/base/mom/a.jpg', kind: 'image' }));
    await page.waitForSelector('#sheet #cpName', { timeout: T });
  };
  const photo = { name: 'a.jpg', kind: 'image', size: 2048, mtime: 1760000000, canEdit: true, canRedo: true, manual: false, capDev: false };

  await open({ ...photo, ai: 'done', caption: '一隻貓', tags: '貓, 狗、鳥', capBy: 'nas', capModel: 'qwen3-vl-4b' });
  assert.deepStrictEqual(await page.$$eval('#cpTags .chip', (e) => e.map((x) => x.textContent)), ['貓', '狗', '鳥']);
  assert.strictEqual(await page.textContent('#cpSrc'), '由 這台 Tarnhold（Qwen3-VL 4B）寫的');

  // A hand edit, then describing again asks the stronger question and shows the new caption.
  info = { ...photo, ai: 'done', caption: '我的貓', tags: '貓', manual: true };
  await page.click('#cpEdit');
  assert.strictEqual(await page.getAttribute('#cpFCap', 'maxlength'), '300');
  assert.strictEqual(await page.getAttribute('#cpFTags', 'maxlength'), '400');
  await page.fill('#cpFCap', '我的貓');
  await page.fill('#cpFTags', '貓');
  await page.click('#cpFSave');
  await page.waitForSelector('#sheet #cpRedo', { timeout: T });
  assert.deepStrictEqual(posts.at(-1), ['/rapi/fileinfo/caption', { path: '/base/mom/a.jpg', caption: '我的貓', tags: '貓' }]);
  assert.strictEqual(await page.textContent('#cpSrc'), '手動編輯');
  await page.click('#cpRedo');
  await page.waitForSelector('#sheet .stitle');
  assert.match(await page.textContent('#sheet .stitle'), /手動編輯.*本月的花費/);
  info = { ...photo, ai: 'done', caption: '窗邊的貓', tags: '貓 窗', capBy: 'claude' };
  await page.click('#sheet [data-ok]');
  await page.waitForFunction(() => (document.querySelector('#cpCap') || {}).textContent === '窗邊的貓', null, { timeout: T });

  // The states with their sentences; a tag string of separators only shows no chip.
  for (const [v, sel, want] of [
    [{ ...photo, ai: 'failed', canRetry: true }, '#cpAi', /失敗/],
    [{ name: 'a.pdf', kind: 'pdf', size: 1, mtime: 1, ai: 'noText' }, '#cpAi', /沒有可描述的文字/],
    [{ name: 'a.doc', kind: 'doc', size: 1, mtime: 1, ai: 'oldOffice' }, '#cpAi', /舊版 Office/],
    [{ ...photo, ai: 'queued', capRefused: true, tags: ' 、,， ' }, '#cpRefused', /兩次/],
    [{ name: 'b.CR2', kind: 'file', size: 1, mtime: 1, ai: 'notMedia' }, '#cpKind', /RAW 照片/],
    [{ name: 'b.xyz', kind: 'file', size: 1, mtime: 1, ai: 'notMedia' }, '#cpKind', /^XYZ$/],
  ]) {
    await open(v);
    assert.match(await page.textContent(sel), want);
    if (v.capRefused) assert.strictEqual(await page.$$eval('#cpTags .chip', (e) => e.length), 0);
  }
  await open({ ...photo, ai: 'failed', canRetry: true });
  info = { ...photo, ai: 'queued' };
  await page.click('#cpRetry');
  await page.waitForSelector('#cpAi[data-ai="queued"]', { timeout: T });
  assert.deepStrictEqual(posts.at(-1), ['/rapi/fileinfo/retry', { path: '/base/mom/a.jpg' }]);

  // Never for a network-folder or vault file.
  await page.evaluate(() => closeSheet());
  const n = asked;
  await page.evaluate(() => { hooks.fileInfo({ path: 'smb://nas/share/a.jpg' }); hooks.fileInfo({ path: '/v/a.jpg', vault: true }); });
  assert.strictEqual(asked, n);
  assert.ok(!(await page.$('#backdrop.on')));
  assert.deepStrictEqual(br.errors, []);
});
