// Boot, the pairing and first-run screens, the tabs, polls and the display choices.
import { api } from '../core/api.js';
import { IN_APP, appSend, appVerLine } from '../core/bridge.js';
import { esc, fmtTime, verLabel } from '../core/format.js';
import { DOCKER, LANG_PREF, NATIVE, STANDALONE, applyStatic, detectLang, setDocker, setNative, setStandalone, t, takeMyLang } from '../core/lang.js';
import { JOIN_LOCAL, ME, ME_INFO, ME_VIA, NET, SITE, setJoinLocal, setMe, setMeInfo, setMeVia, setNet, setSite } from '../core/session.js';
import { lsGet, lsSet, ssGet, ssSet } from '../core/storage.js';
import { loadViews } from '../core/textload.js';
import { applyTheme } from '../core/theme.js';
import { ntOpen, ntPoll, ntStart } from './bell.js';
import { PIN, afterUnlock, boomLockShow, pinShow, pinStart, pinUnlock } from './lock.js';
import { $, fullBr, h } from '../ui/dom.js';
import { pickFolder } from '../ui/picker.js';
import { qrSvg } from '../ui/qr.js';
import { closeSheet, confirmSheet, openSheet, setSheetClose, sheetClose, sheetSetup } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { thZoomApply, thZoomOf } from '../core/zoom.js';
import { hooks } from '../core/hooks.js';

var FR = { local: false, qr: '', qnap: false, timer: 0 }, LQ = { exp: 0, timer: 0, busy: false };
var PCBK = null, bootTimer = 0, reqSeen = null, myReqSeen = null, SHORTCUT = null, SC_RAW = null, NAS_NAME = '';
var TABS = ['tPair', 'tBrowse', 'tVault', 'tSmart', 'tDl', 'tAdmin', 'tMe'];
var POLLS = { req: 0, my: 0 };

// The page's own address of a path. The front door's prefix rewrite looks for the literal
// xu('/') in the minified bundle, and minifying keeps property names (not variable names).
var U = { xu: function (p) { return new URL(p, location.href).href; } };

// Asks /health every `every` ms until the server answers (at most `tries` times when given),
// then runs done.
function awaitHealth(every, tries, done) {
  fetch(U.xu('/health'), { cache: 'no-store' }).then(function (r) {
    if (!r.ok) throw new Error('down');
    done();
  }).catch(function () {
    if (tries === 1) return done();
    setTimeout(function () { awaitHealth(every, tries && tries - 1, done); }, every);
  });
}
// The start page of the web application (behind the front door's path prefix).
function goStart() { location.href = U.xu('/'); }
// Waits until the server is back, then starts over from the top.
function awaitServer() { awaitHealth(3000, 0, goStart); }

function show(id, on) { var el = $(id); if (el) el.hidden = !on; }
// Marks, once, the moment a person first sees a screen they can use (read by bench/page).
var screenMarked = false;
function markScreen() {
  if (screenMarked || !(window.performance && performance.mark)) return;
  screenMarked = true;
  performance.mark('th-screen');
}
function setText(id, s) { var el = $(id); if (el) el.textContent = s; }
function onClick(id, fn) { var el = $(id); if (el) el.onclick = fn; }
// A note after a name, in full-width brackets.
function cut(s, n) { return Array.from(String(s || '')).slice(0, n).join(''); }

function baseDevName() {
  var ua = navigator.userAgent;
  if (/iPad/.test(ua)) return 'iPad';
  if (/iPhone/.test(ua)) return 'iPhone';
  var a = /Android[^;]*;([^)]*?)(?: Build|\))/.exec(ua);
  if (a) {
    var m = cut(a[1].trim(), 30);
    if (m && m !== 'wv' && m !== 'K') return m;
  }
  if (/Android/.test(ua)) return 'Android';
  if (/Macintosh/.test(ua)) return 'Mac';
  if (/Windows/.test(ua)) return 'Windows PC';
  return 'Phone';
}
function deviceName() {
  var stored = lsGet('thDevName');
  if (stored) return stored;
  var inNas = NATIVE && (location.pathname.indexOf('/tarnhold/') === 0 || window.top !== window.self);
  if (inNas && NAS_NAME) return cut(NAS_NAME + fullBr(baseDevName()), 30);
  return baseDevName();
}

// Reads (and removes) the hash parameters; returns them as an object.
function takeHash() {
  var raw0 = location.hash.replace(/^#/, '');
  var p = {};
  if (!raw0) return p;
  new URLSearchParams(raw0).forEach(function (v, k) { p[k] = v; });
  if (p.i || p.a || p.l || p.pc || p.dn || p.setup)
    history.replaceState(null, '', location.pathname + location.search);
  return p;
}

function pairErr(msg) {
  var el = $('pairErr');
  el.textContent = msg || '';
  el.hidden = !msg;
}

// Each view registers what to do when its tab is shown (TAB_LOAD) or left (TAB_LEAVE).
var TAB_LOAD = {}, TAB_LEAVE = {}, TAB_NOW = '';
function tabNow() { return TAB_NOW; }
function showTab(id) {
  if (TABS.indexOf(id) < 0) id = 'tBrowse';
  if (TAB_NOW && TAB_NOW !== id && TAB_LEAVE[TAB_NOW]) TAB_LEAVE[TAB_NOW]();
  TAB_NOW = id;
  TABS.forEach(function (x) { show(x, x === id); });
  document.querySelectorAll('#tabbar [data-tab]').forEach(function (b) {
    b.classList.toggle('on', b.getAttribute('data-tab') === id);
  });
  if (id !== 'tPair') ssSet('thTab', id);
  document.body.setAttribute('data-tab', id);
  if (ME && TAB_LOAD[id]) TAB_LOAD[id]();
  window.scrollTo(0, 0);
}

function claimed(j) {
  toast(t('pair.done', { name: j && j.me && j.me.name }));
  appSend({ t: 'paired' });
}

function boot() {
  clearTimeout(bootTimer);
  applyStatic();
  var hp = takeHash();
  if (hp.pc) PCBK = { nonce: hp.pc, n: cut((hp.pn || '').replace(/\+/g, ' '), 60) };
  if (hp.dn) lsSet('thDevName', cut(hp.dn.trim(), 30));
  if (hp.setup) FR.qr = hp.setup;
  if ($('tPair').hidden && !ME) { showTab('tPair'); show('pairBusy', true); }
  var step = Promise.resolve();
  if (hp.l) step = step.then(function () {
    return api('/rapi/link/claim', { secret: hp.l }).then(function () { toast(t('me.linked')); }, function (e) { pairErr(e.message); });
  });
  if (hp.a) step = step.then(function () {
    return api('/rapi/app/claim', { secret: hp.a, name: 'iPhone App' }).then(claimed, function (e) {
      pairErr(e.message);
      appSend({ t: 'pairFail', m: e.message });
    });
  });
  if (hp.i) step = step.then(function () {
    return api('/rapi/claim', { secret: hp.i, name: IN_APP ? 'iPhone App' : deviceName() }).then(claimed, function (e) { pairErr(e.message); });
  });
  step.then(function () { return api('/rapi/me'); }).then(bootWith, function (e) {
    show('pairBusy', false);
    pairErr(e.message);
    if (e.code === 'net') setTimeout(awaitServer, 3000);
  });
}

function bootWith(r) {
  if (r.paired) appSend({ t: 'paired' });
  if (r.myLang) takeMyLang(r.myLang);
  setNet(r.net || '');
  setJoinLocal(!!r.local);
  if (r.standalone !== undefined) setStandalone(!!r.standalone);
  if (r.nasKind !== undefined) setNative(r.nasKind || '');
  if (r.docker !== undefined) setDocker(!!(r.docker || r.standalone));
  applyStatic();
  if (r.myTheme !== undefined) applyTheme(r.myTheme);
  var hello = !r.paired && NATIVE && !NAS_NAME ? api('/rapi/hello').then(function (j) { NAS_NAME = j.name || ''; }, function () {}) : Promise.resolve();
  hello.then(function () { bootStage(r); });
}

// The views' script is asked for once the first screen is drawn, so that it is neither read nor
// run before it; entering the tabs asks for it at once and waits (a second of grace covers a
// page in the background, which draws nothing).
function viewsAfterPaint() {
  var go = function () { setTimeout(loadViews, 0); };
  if (window.requestAnimationFrame) requestAnimationFrame(go);
  setTimeout(loadViews, 1000);
}

function bootStage(r) {
  show('pairBusy', false);
  viewsAfterPaint();
  if (r.firstRun && !r.paired) return showFirstRun(r);
  if (!r.paired) {
    showJoin(r.join || 'none');
    showHelp();
    if (r.wrongNet && $('pairErr').hidden) pairErr(t('pair.wrongNet'));
    bootTimer = setTimeout(boot, IN_APP && !r.join ? 6000 : 3000);
    return;
  }
  if (r.pin) {
    PIN.booted = false;
    PIN.nas = !!r.nasUser;
    PIN.mode = '';
    return pinShow(r.pin);
  }
  PIN.booted = true;
  pinStart(r.pinIdle);
  if (r.boom) return boomLockShow(r.boom);
  setTimeout(function () { if (PCBK) pcbkOffer(); }, 600);
  // The tabs are the views' (their script was asked for when the page's script started).
  loadViews().then(function () { enterTabs(r); });
}

function enterTabs(r) {
  var first = !ME;
  setMe(Object.assign({}, r.me, {
    version: r.version, verMap: r.verMap, rel: r.rel, root: r.root, baseDir: r.base, docker: r.docker,
    standalone: r.standalone, myAcct: r.myAcct, homes: r.homes, ownerNas: r.ownerNas, lanOff: r.lanOff,
    show: r.show, smart: r.smart, albums: r.albums, demo: r.demo, viaP2P: r.viaP2P, p2pPhones: r.p2pPhones,
    policy: Object.assign({ vault: true, boom: true, adminSees: false }, r.policy || {})
  }));
  $('who').textContent = r.demo ? t('demo.who') : (r.account || (r.me && r.me.name) || '');
  ntStart(r.unread);
  if (first && r.myRequests > 0) setTimeout(function () { toast(t('md.newReq', { n: r.myRequests })); }, 1500);
  var admin = ME.role === 'admin';
  show('tabbar', true);
  document.body.classList.add('tabs');
  markScreen();
  show('btnAdmin', admin);
  show('smartRow', r.smart > 0);
  setShortcut(r.shortcut);
  setSite(admin ? (r.siteName || '') : '');
  document.title = SITE ? t('app.title', { site: SITE }) : 'Tarnhold';
  setMeVia(r.via || NET);
  setMeInfo([
    t('me.device', { name: ME.name }),
    t('me.role', { role: t('role.' + ME.role) }),
    t('me.version', { v: verLabel(r.version, r.verMap, r.rel) }),
    t('me.via', { v: t('via.' + ME_VIA) })
  ].concat(IN_APP ? [appVerLine()] : []));
  drawMe();
  autoLan(r);
  if (first) {
    var st = ssGet('thTab') || 'tBrowse';
    if (st === 'tAdmin' && !admin) st = 'tBrowse';
    if (st === 'tSmart' && !(r.smart > 0)) st = 'tBrowse';
    if (st === 'tPair') st = 'tBrowse';
    showTab(st);
    if (admin) { badge('btnAdmin', r.requests); reqPoll(); POLLS.req = setInterval(reqPoll, 5000); }
    myReqPoll();
    POLLS.my = setInterval(myReqPoll, 8000);
    if (r.demo) { toast(t('demo.hello')); appSend({ t: 'demo' }); }
    if (admin && hooks.updatedCheck) hooks.updatedCheck();
    if (hooks.vaultImportPoll) hooks.vaultImportPoll();
  }
  appSend({ t: 'unlocked' });
  afterUnlock();
}

function textWidth(s) {
  var w = 0;
  Array.from(s).forEach(function (c) { w += /[\u1100-\u115F\u2E80-\uA4CF\uAC00-\uD7A3\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFF60\uFFE0-\uFFE6]/.test(c) ? 2 : 1; });
  return w;
}
function shortLabel(s, max) {
  if (textWidth(s) <= max) return s;
  var out = '';
  Array.from(s).some(function (c) { if (textWidth(out + c) > max - 1) return true; out += c; return false; });
  return out + '…';
}
function setShortcut(sc) {
  SC_RAW = sc;
  SHORTCUT = sc && sc.path && !sc.missing && sc.path !== 'none' ? sc : null;
  var b = $('btnShortcut');
  b.hidden = !SHORTCUT;
  if (SHORTCUT) b.querySelector('span').textContent = shortLabel(SHORTCUT.name || SHORTCUT.path.split('/').pop(), 12);
}

function badge(btn, n) {
  var el = $(btn).querySelector('.badge');
  el.textContent = n > 99 ? '99+' : String(n || 0);
  el.hidden = !(n > 0);
}

function reqPoll() {
  if (document.hidden || PIN.mode) return;
  api('/rapi/admin/requests').then(function (j) {
    var items = j.items || [], ids = items.map(function (x) { return x.id; });
    badge('btnAdmin', items.length);
    if (reqSeen) items.forEach(function (x) {
      if (reqSeen.indexOf(x.id) < 0) toast(t('adm.newReq', { name: x.name, via: t('reqvia.' + (x.net || 'lan')) }));
    });
    reqSeen = ids;
  }).catch(function () {});
}
function myReqPoll() {
  if (document.hidden || PIN.mode) return;
  api('/rapi/mydev/list').then(function (j) {
    var items = j.requests || [], ids = items.map(function (x) { return x.id; });
    badge('btnMe', items.length);
    if (myReqSeen && ME && ME.role !== 'admin') items.forEach(function (x) {
      if (myReqSeen.indexOf(x.id) < 0) toast(t('md.newReq1', { name: x.name }));
    });
    myReqSeen = ids;
  }).catch(function () {});
}

function autoLan(r) {
  var lan = r.bases && r.bases.lan;
  if (NET === 'lan' || !lan || IN_APP || ssGet('thNoAutoLan')) return;
  var ac = new AbortController(), tm = setTimeout(function () { ac.abort(); }, 1500);
  fetch(lan.replace(/\/?$/, '/') + 'rapi/hello', { mode: 'no-cors', cache: 'no-store', signal: ac.signal }).then(function () {
    clearTimeout(tm);
    return api('/rapi/link', { target: 'lan' });
  }).then(function (j) {
    ssSet('thNoAutoLan', '1');
    if (j && j.url) location.href = j.url;
  }).catch(function () {});
}

// The PC connection app's backup request: asked only of a signed-in page that the PIN does not
// lock (the unlock offers it again).
function pcbkOffer() {
  var p = PCBK;
  if (!p || !ME || document.body.classList.contains('locked')) return;
  PCBK = null;
  var n = p.n || 'Tarnhold Connect';
  var sh = openSheet('<h3 class="stitle">' + esc(t('pk.ask', { n: n })) + '</h3><p class="muted" data-hint>' +
    esc(t('pk.hint', { n: n })) + '</p><div class="btns">' +
    '<button class="btn primary" data-ok>' + esc(t('pk.go')) + '</button><button class="btn" data-cancel>' +
    esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('[data-ok]').onclick = function () {
    api('/rapi/pcbk/key', { name: p.n, nonce: p.nonce }).then(function () { closeSheet(); toast(t('pk.done')); }, toastErr);
  };
  sh.querySelector('[data-cancel]').onclick = closeSheet;
}

// --- first run ---
function showFirstRun(r) {
  ['joinBox', 'waitBox', 'deniedBox', 'helpBox', 'lqBox'].forEach(function (x) { show(x, false); });
  var box = $('frBox');
  if (!box.hidden) return;
  box.hidden = false;
  FR.local = !!r.local;
  FR.qnap = !!r.qnap;
  var codeFree = (STANDALONE && FR.local) || !!FR.qr || !!NATIVE;
  $('frIntro').setAttribute('data-t', NATIVE === 'syno' ? 'fr.intro_y' : NATIVE === 'qnap' ? 'fr.intro_q' : 'fr.intro');
  show('frCodeRow', !codeFree);
  show('frPass2Row', STANDALONE);
  show('frBaseRow', STANDALONE);
  show('frSiteRow', !NATIVE);
  if (r.suggestBase && !$('frBase').value) $('frBase').value = r.suggestBase;
  $('frName').value = deviceName();
  $('frSite').value = t('fr.siteDef');
  $('frSite').oninput = function () { $('frSite').dataset.edited = '1'; };
  $('frUser').oninput = function () {
    if ($('frSite').dataset.edited) return;
    var u = $('frUser').value.trim();
    $('frSite').value = u ? t('fr.siteOf', { n: u }) : t('fr.siteDef');
  };
  $('frGo').onclick = function () { frSend(false); };
  $('frSkip').onclick = function () { frSend(true); };
  show('frBrowse', FR.local);
  $('frBrowse').onclick = function () {
    pickFolder($('frBase').value.trim(), function (p) { $('frBase').value = p; }, null, '', true);
  };
  applyStatic();
  markScreen();
  if (STANDALONE && FR.local) {
    frQR(0);
    api('/rapi/firstrun/restore').then(function (j) {
      var items = j.items || [];
      show('frRestore', items.length > 0);
      $('frRestore').onclick = function () { restoreSheet(items); };
    }, function () {});
  }
}

// Restores the household from a settings backup found on a disk, then waits for the restart.
function restoreSheet(items) {
  var rows = items.map(function (it, i) {
    return '<label class="radio"><input type="radio" name="mrFile" value="' + i + '"' + (i ? '' : ' checked') + '><span><b>' +
      esc(it.path) + '</b><br><small class="muted">' + esc(fmtTime(it.time)) + '</small></span></label>';
  }).join('');
  var sh = openSheet('<h3 class="stitle">' + esc(t('mr.restoreT')) + '</h3><p class="muted">' + esc(t('mr.restoreHint')) + '</p>' +
    rows + '<label class="field"><span>' + esc(t('mr.pass')) + '</span><input type="password" id="mrPass" autocomplete="current-password"></label>' +
    '<label class="radio"><input type="radio" name="mrUse" value="0" checked><span>' + esc(t('mr.useOrig')) + '</span></label>' +
    '<label class="radio"><input type="radio" name="mrUse" value="1"><span>' + esc(t('mr.useBackup')) + '</span></label>' +
    '<div class="btns"><button class="btn" data-cancel>' + esc(t('common.cancel')) + '</button><button class="btn primary" id="mrGo">' +
    esc(t('mr.restoreGo')) + '</button></div>');
  sh.querySelector('[data-cancel]').onclick = closeSheet;
  $('mrGo').onclick = function () {
    var go = $('mrGo'), f = items[Number(sh.querySelector('[name=mrFile]:checked').value)];
    go.disabled = true;
    api('/rapi/firstrun/restore', { path: f.path, pass: $('mrPass').value,
      useBackup: sh.querySelector('[name=mrUse]:checked').value === '1' }).then(function () {
      setSheetClose(null);
      var s2 = openSheet('<div class="center"><div class="spin"></div><p></p></div>');
      s2.querySelector('p').textContent = t('mr.restoring');
      setTimeout(function () { awaitHealth(1000, 90, function () { location.reload(); }); }, 5000);
    }, function (e) { go.disabled = false; toastErr(e); });
  };
}

function frSend(skip) {
  var codeFree = (STANDALONE && FR.local) || !!FR.qr || !!NATIVE;
  var body = { code: $('frCode').value.trim(), qr: FR.qr, user: $('frUser').value.trim(), pass: $('frPass').value,
    name: $('frName').value.trim() || deviceName(), site: NATIVE ? '' : $('frSite').value.trim(), skipNas: !!skip };
  if (!codeFree && !body.code) return toast(t('fr.needCode'), true);
  if (!skip && !body.user) return toast(t('fr.needUser'), true);
  if (STANDALONE) {
    if (Array.from(body.pass).length < 6) return toast(t('err.passShort'), true);
    if (body.pass !== $('frPass2').value) return toast(t('ac.passMismatch'), true);
    body.base = $('frBase').value.trim();
    if (!body.base) return toast(t('fr.needBase'), true);
  }
  var go = $('frGo');
  go.disabled = true;
  api('/rapi/firstrun', body).then(function () {
    clearTimeout(FR.timer);
    toast(t('pair.done', { name: body.name }));
    appSend({ t: 'paired' });
    show('frBox', false);
    boot();
  }, function (e) {
    go.disabled = false;
    toastErr(e);
    if (e.code === 'nasNoSMB') show('frSkip', true);
  });
}

function frQR(n) {
  var draw = n % 160 === 0 ? api('/rapi/firstrun/qr').then(function (j) {
    $('frQR').innerHTML = qrSvg(j.qr);
    show('frQRBox', true);
  }, function () { show('frQRBox', false); }) : Promise.resolve();
  draw.then(function () {
    FR.timer = setTimeout(function () {
      api('/rapi/me').then(function (m) {
        if (!m.firstRun) { toast(t('fr.qrDone')); show('frBox', false); return boot(); }
        frQR(n + 1);
      }, function () { frQR(n + 1); });
    }, 3000);
  });
}

// --- join screen ---
function showJoin(status) {
  if (status === 'approved') status = 'pending';
  show('frBox', false);
  var req = status !== 'pending' && status !== 'denied';
  show('joinBox', req);
  show('waitBox', status === 'pending');
  show('deniedBox', status === 'denied');
  var intro = STANDALONE && JOIN_LOCAL ? 'join.introLocal' : DOCKER ? 'join.introNas'
    : NET === 'guest' ? 'join.introGuest' : NET === 'admin' ? 'join.introAdmin' : 'join.introLan';
  $('joinIntro').setAttribute('data-t', intro);
  $('waitText').setAttribute('data-t', NET === 'guest' ? 'join.waitGuest' : 'join.waitText');
  show('joinAcct', DOCKER);
  if (!$('joinName').value) $('joinName').value = deviceName();
  applyStatic();
  markScreen();
  if (status === 'pending') joinWait();
  if (req && !IN_APP) lqShow(); else lqStop();
}

function joinSend() {
  var body = { name: $('joinName').value.trim() || deviceName(), user: $('joinUser').value.trim(), pass: $('joinPass').value };
  if (DOCKER && !(body.user && body.pass)) return toast(t('join.needUser'), true);
  var b = $('joinSend');
  b.disabled = true;
  api('/rapi/join', body).then(function () {
    b.disabled = false;
    $('joinPass').value = '';
    showJoin('pending');
  }, function (e) { b.disabled = false; toastErr(e); });
}

function joinWait() {
  api('/rapi/join/status').then(function (j) {
    if (j.status === 'approved') {
      toast(t('pair.done', { name: j.name }));
      appSend({ t: 'paired' });
      return boot();
    }
    if (j.status === 'denied') return showJoin('denied');
    if (j.status === 'none') showJoin('none');
  }).catch(function () {});
}

function lqStop() { clearTimeout(LQ.timer); LQ.timer = 0; show('lqBox', false); }
function lqShow() {
  if (LQ.timer || LQ.busy) return;
  lqFetch();
}
function lqFetch() {
  if ($('joinBox').hidden) return lqStop();
  LQ.busy = true;
  api('/rapi/join/qr', { name: $('joinName').value.trim() || deviceName() }).then(function (j) {
    LQ.busy = false;
    LQ.exp = Date.now() + (j.expires || 60) * 1000;
    $('lqQR').innerHTML = qrSvg(j.qr);
    var c = String(j.code || '');
    $('lqCode').textContent = c.slice(0, 4) + '-' + c.slice(4);
    show('lqBox', true);
    LQ.timer = setTimeout(lqFetch, Math.max(1000, LQ.exp - Date.now() - 5000));
  }, function () {
    LQ.busy = false;
    show('lqBox', false);
    LQ.timer = setTimeout(lqFetch, 30000);
  });
}

function showHelp() {
  var guest = NET === 'guest';
  show('helpAdmin', !guest);
  show('helpGuest', guest);
  var s1 = $('helpS1');
  if (DOCKER) s1.setAttribute('data-t', 'pair.s1_n');
  else {
    s1.removeAttribute('data-t');
    var want = t('pair.s1', { setup: 'http://127.0.0.1:' + (location.port || '8867') + '/setup' });
    if (s1.textContent !== want) s1.textContent = want;
  }
  $('helpS3').setAttribute('data-t', IN_APP ? 'pair.s3_app' : 'pair.s3');
  show('helpApp', IN_APP);
  show('helpBox', true);
  applyStatic();
}

// --- settings frame ---
function drawMe() {
  var box = $('meInfo');
  if (box) {
    box.innerHTML = '';
    ME_INFO.forEach(function (line) { box.appendChild(h('p', '', line)); });
  }
  setText('langRow', LANG_PREF === 'auto' ? t('lang.autoIs', { l: t('lang.' + detectLang()) }) : t('lang.' + LANG_PREF));
  setText('thRow', t('th.' + (lsGet('thTheme') || 'auto')));
  show('zmItem', !IN_APP && window.innerWidth >= 900);
  var zp = lsGet('thZoom') || 'auto';
  setText('zmRow', zp === 'auto' ? t('zm.auto', { p: Math.round(thZoomOf('auto') * 100) }) : Math.round(parseFloat(zp) * 100) + '%');
}

function choiceSheet(title, opts, cur, onPick) {
  var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3><div class="choices"></div>');
  var box = sh.querySelector('.choices');
  opts.forEach(function (o) {
    var b = h('button', 'choice' + (o[0] === cur ? ' on' : ''), o[1]);
    b.onclick = function () { onPick(o[0]); };
    box.appendChild(b);
  });
}
function langPick() {
  choiceSheet(t('lang.title'), [['auto', t('lang.autoIs', { l: t('lang.' + detectLang()) })], ['zh-TW', '繁體中文'], ['en', 'English'], ['ja', '日本語']],
    LANG_PREF, function (v) {
      api('/rapi/me/lang', { pref: v, detected: detectLang() }).then(function () {
        lsSet('thLangPref', v);
        location.reload();
      }, toastErr);
    });
}
function themePick() {
  var cur = lsGet('thTheme') || 'auto';
  choiceSheet(t('th.title'), [['auto', t('th.auto')], ['light', t('th.light')], ['dark', t('th.dark')]], cur, function (v) {
    api('/rapi/me/theme', { theme: v }).then(function () { applyTheme(v); closeSheet(); }, toastErr);
  });
}
function zoomPick() {
  var cur = lsGet('thZoom') || 'auto';
  choiceSheet(t('zm.title'), [['auto', t('zm.auto', { p: Math.round(thZoomOf('auto') * 100) })], ['1', '100%'], ['1.25', '125%'],
    ['1.5', '150%'], ['1.75', '175%'], ['2', '200%']], cur, function (v) {
    lsSet('thZoom', v);
    thZoomApply();
    closeSheet();
    drawMe();
  });
}
function logout() {
  confirmSheet(t('me.logoutQ'), t('me.logout'), true).then(function (ok) {
    if (!ok) return;
    api('/rapi/logout', {}).catch(function () {}).then(function () { location.reload(); });
  });
}

// The brand goes to the files top level once the tabs show; held for 1.2 s it opens the vault.
function brandWire() {
  var b = $('brand'), hold = 0, held = false;
  var stop = function () { clearTimeout(hold); };
  b.addEventListener('pointerdown', function () {
    held = false;
    stop();
    hold = setTimeout(function () {
      if (!ME || PIN.mode || $('tabbar').hidden || (ME.policy && ME.policy.vault === false)) return;
      held = true;
      try { navigator.vibrate && navigator.vibrate(30); } catch (e) {}
      showTab('tVault');
    }, 1200);
  });
  ['pointerup', 'pointerleave', 'pointercancel'].forEach(function (ev) { b.addEventListener(ev, stop); });
  b.addEventListener('contextmenu', function (e) { if (ME) e.preventDefault(); });
  b.onclick = function (e) {
    if (!ME) return;
    e.preventDefault();
    if (held) { held = false; return; }
    showTab('tBrowse');
  };
}

function wire() {
  sheetSetup();
  $('joinSend').onclick = joinSend;
  $('joinAgain').onclick = function () { showJoin('none'); };
  $('bell').onclick = ntOpen;
  $('pinTextGo').onclick = function () { pinUnlock($('pinTextIn').value, false); };
  document.querySelectorAll('#tabbar [data-tab]').forEach(function (b) {
    b.onclick = function () { showTab(b.getAttribute('data-tab')); };
  });
  brandWire();
  onClick('langItem', langPick);
  onClick('thItem', themePick);
  onClick('zmItem', zoomPick);
  onClick('logoutItem', logout);
  onClick('helpScan', function () { appSend({ t: 'scan' }); });
  onClick('helpSwitch', function () { appSend({ t: 'servers' }); });
  onClick('smartRow', function () { showTab('tSmart'); });
  document.addEventListener('visibilitychange', function () {
    if (document.hidden || !ME) return;
    if (ME.role === 'admin') reqPoll();
    myReqPoll();
    ntPoll();
  });
  window.addEventListener('hashchange', function () {
    if (/[#&](i|pc)=/.test(location.hash)) { clearTimeout(bootTimer); boot(); }
  });
}

export { PCBK, SC_RAW, TABS, TAB_LEAVE, TAB_LOAD, tabNow, autoLan, awaitHealth, badge, goStart, boot, langPick, logout, pcbkOffer, setShortcut, showTab, themePick, wire, zoomPick };
