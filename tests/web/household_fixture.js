// A household written straight into the data folder before the server starts: an owner
// device, a member with her own device and folder, a base folder, and whatever the test adds.
'use strict';
const assert = require('node:assert');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startServer, openBrowser } = require('./harness');

const sha = (s) => crypto.createHash('sha256').update(s).digest('hex');
const now = () => Math.floor(Date.now() / 1000);
const PIN = '135792';

function dev(id, name, role, extra = {}) {
  return { id, name, role, hash: sha('s-' + id), created: now() - 86400, lastSeen: now() - 60, ip: '127.0.0.1', ...extra };
}

// change(state, dirs) may add to the record; env goes to the server, opts to startServer.
async function household(change = () => {}, env = {}, opts = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'thhh-'));
  const base = path.join(home, 'base');
  const dirs = { home, base, mom: path.join(base, 'mom'), kim: path.join(base, 'kim') };
  for (const d of [dirs.mom, dirs.kim, path.join(dirs.kim, 'Photos'), path.join(dirs.mom, 'Trips')]) fs.mkdirSync(d, { recursive: true });
  const st = {
    lang: 'zh-TW',
    ownerNas: 'mom',
    owner: { root: dirs.mom },
    base: dirs.base,
    users: [{ id: 'uk', name: 'Kim', folder: dirs.kim, canUpload: true }],
    devices: [dev('dOwn', 'Mom laptop', 'admin'), dev('dKim', 'Kim tablet', 'guest', { user: 'uk', folder: dirs.kim })],
    invites: [],
    requests: [],
    shares: [],
  };
  change(st, dirs);
  fs.mkdirSync(path.join(home, 'data'), { recursive: true });
  fs.writeFileSync(path.join(home, 'data', 'state.json'), JSON.stringify(st));
  // Invitation links name the server's home-network address; loopback stands in for it.
  const srv = await startServer({ TARNHOLD_LAN_IP: '127.0.0.1', ...env }, { ...opts, home });
  // One passcode per person; setting it unlocks that device.
  const done = new Set();
  for (const d of st.devices) {
    const who = d.user || (d.role === 'admin' ? '@owner' : d.id);
    if (done.has(who) || (st.demoUser && d.user === st.demoUser)) continue;  // demo devices have no PIN
    done.add(who);
    const r = await call(srv, d.id, '/rapi/pin/set', { code: PIN });
    if (r.status !== 200) throw new Error('pin/set ' + d.id + ': ' + JSON.stringify(r.body));
  }
  return { srv, st, dirs };
}

// One request as the device `id`.
async function call(srv, id, p, body) {
  const opt = { headers: { Cookie: 'th=' + id + '.s-' + id } };
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.headers['X-TH'] = '1';
    opt.body = JSON.stringify(body);
  }
  const r = await fetch(srv.base + p, opt);
  const txt = await r.text();
  let j = {};
  try { j = JSON.parse(txt); } catch (e) { /* not JSON */ }
  return { status: r.status, body: j };
}

// A browser signed in as device `id`, its page booted into the tabs.
async function signedIn(srv, id, opts = {}) {
  const br = await openBrowser({ locale: 'zh-TW', ...opts });
  await br.context.addCookies([{ name: 'th', value: id + '.s-' + id, url: srv.base }]);
  br.errors = [];
  br.page.on('pageerror', (e) => br.errors.push(String(e)));
  br.posts = [];
  br.page.on('request', (r) => { if (r.method() === 'POST') br.posts.push(new URL(r.url()).pathname); });
  await br.page.goto(srv.base + '/');
  await br.page.waitForSelector('#tabbar:not([hidden])', { timeout: 20000 });
  return br;
}

// Elements inside `root` whose text runs past their own box.
function overflowing(page, root) {
  return page.evaluate((sel) => {
    const out = [];
    document.querySelectorAll(sel + ' *').forEach((el) => {
      if (!el.offsetParent || el.closest('svg')) return;
      if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX === 'visible' && el.clientWidth > 0)
        out.push(el.tagName + '.' + el.className + ': ' + el.textContent.slice(0, 40));
    });
    if (document.documentElement.scrollWidth > window.innerWidth + 1) out.push('page is wider than the window');
    return out;
  }, root);
}

// Clicks a control of the open sheet once it is there.
async function clickSheet(page, sel) {
  await page.waitForSelector('#backdrop.on #sheet ' + sel);
  await page.click('#sheet ' + sel);
}
// Waits for the toast to show exactly this text.
// Waits for a toast with this text: one shown since the page loaded and not yet waited for, or
// the one shown now.
async function expectToast(page, text) {
  await page.waitForFunction((x) => {
    const log = window.__toasts || [];
    const i = log.indexOf(x);
    if (i >= 0) { log.splice(i, 1); return true; }
    const el = document.querySelector('#toast');
    return el.classList.contains('on') && el.textContent === x;
  }, text, { timeout: 90000 }).catch(async () => {
    const seen = await page.evaluate(() => ({ log: window.__toasts, now: document.querySelector('#toast').textContent }));
    assert.fail('no toast "' + text + '"; shown: ' + JSON.stringify(seen));
  });
}

// Problems of the open layer (the lock screens, else the open sheet): a title or control that lies
// outside the window even after it is scrolled into view, and a shown toast over a control that
// can be seen where it stands.
async function layoutProblems(page) {
  // A toast is judged where it comes to rest, once the fonts are in and a frame has been drawn.
  await page.evaluate(() => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
  // A reply that changes the layer's layout moves the toast on the next frame: it is judged
  // once it and its layer have kept their places for three frames.
  await page.evaluate(() => { window.__lpQuiet = { key: '', n: 0 }; });
  await page.waitForFunction(() => {
    const t = document.getElementById('toast'), cs = getComputedStyle(t);
    if (t.classList.contains('on') && !(cs.opacity === '1' && new DOMMatrix(cs.transform).f === 0)) return false;
    const layer = document.getElementById('backdrop').classList.contains('on') ? document.getElementById('sheet') : document.body;
    const r = layer.getBoundingClientRect();
    const key = JSON.stringify([t.className, t.getBoundingClientRect().top, layer.scrollHeight, r.top, r.height]);
    const q = window.__lpQuiet;
    if (q.key === key) q.n++;
    else { q.key = key; q.n = 0; }
    return q.n >= 3;
  }, null, { polling: 'raf' });
  return page.evaluate(() => {
    const out = [];
    const layer = ['pinLayer', 'boomLayer'].map((id) => document.getElementById(id)).find((el) => !el.hidden) ||
      (document.getElementById('backdrop').classList.contains('on') ? document.getElementById('sheet') : document.body);
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 8));
      return at && (at === el || el.contains(at) || at.contains(el));
    };
    const parts = [...layer.querySelectorAll('h2, h3, .stitle, img, button, input, a[href], .key, label.switch, .ent .nm')]
      .filter((el) => el.getClientRects().length > 0 && !el.closest('.qr') && !el.closest('#toast'));
    const toast = document.getElementById('toast');
    if (toast.classList.contains('on')) {
      const t = toast.getBoundingClientRect();
      for (const el of parts.filter(shown)) {
        const r = el.getBoundingClientRect();
        if (r.right > t.left && r.left < t.right && r.bottom > t.top && r.top < t.bottom)
          out.push('toast covers ' + el.tagName + ' ' + (el.id || el.className) + ' ' + el.textContent.slice(0, 30));
      }
    }
    const scroller = layer === document.body ? document.scrollingElement : layer;
    const top = scroller.scrollTop;
    for (const el of parts) {
      el.scrollIntoView({ block: 'nearest' });
      if (!shown(el)) out.push('cut off: ' + el.tagName + ' ' + (el.id || el.className) + ' ' + el.textContent.slice(0, 30));
    }
    scroller.scrollTop = top;
    return out;
  });
}

function shotDir() {
  const d = path.join(process.env.TH_SHOTS || path.join(os.tmpdir(), 'th-shots'));
  fs.mkdirSync(d, { recursive: true });
  return d;
}

// Runs fn(lang, width) on a freshly loaded page for each display language at phone and desktop widths.
async function eachLook(srv, id, page, fn) {
  for (const lang of ['zh-TW', 'en', 'ja']) {
    await call(srv, id, '/rapi/me/lang', { pref: lang, detected: lang });
    await page.evaluate((l) => localStorage.setItem('thLangPref', l), lang);
    for (const [w, hgt] of [[390, 844], [1280, 800]]) {
      await page.setViewportSize({ width: w, height: hgt });
      await page.reload();
      await page.waitForSelector('#tabbar:not([hidden])');
      await fn(lang, w);
    }
  }
  // Back to the household's language for the tests that follow on the same server.
  await call(srv, id, '/rapi/me/lang', { pref: 'zh-TW', detected: 'zh-TW' });
  await page.evaluate(() => localStorage.setItem('thLangPref', 'zh-TW'));
  await page.setViewportSize({ width: 390, height: 844 });
}

module.exports = { layoutProblems, clickSheet, eachLook, expectToast, household, call, signedIn, overflowing, shotDir, sha, now, PIN, dev };
