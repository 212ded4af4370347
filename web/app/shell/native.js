// The page's side of the companion app: what changes inside the app, the app's events
// (thNative), Face ID for the app lock, the back gesture, pull-to-refresh, and the actions
// that wait for the unlock.
import { api } from '../core/api.js';
import { APP, IN_APP, appReply, appSend } from '../core/bridge.js';
import { esc } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME, SITE } from '../core/session.js';
import { loadViews } from '../core/textload.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet, sheetOpen } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { TAB_LOAD, showTab, tabNow } from './boot.js';
import { PIN, UNLOCK_HOOKS, faceKeyUnlock, faceOffer, pinShow } from './lock.js';

// Per tab: what the back gesture does (true when it did something) and what a pull reloads.
var TAB_BACK = {}, TAB_REFRESH = {};

function locked() { return !!PIN.mode || !$('boomLayer').hidden; }
function signedIn() { return !!ME; }
function viewerOpen() { return !!(hooks.viewerOpen && hooks.viewerOpen()); }
function rows() { if (hooks.appRows) hooks.appRows(); }

// --- Face ID for the app lock ---
function faceOn() {
  return api('/rapi/app/key', {}).then(function (j) { appSend({ t: 'faceSave', key: j.key }); }, toastErr);
}
function faceOff() {
  api('/rapi/app/keyoff', {}).catch(function () {}).then(function () {
    appSend({ t: 'faceForget' });
    APP.face = false;
    toast(t('ap.faceOffDone'));
    rows();
  });
}
function faceSaved(ok) {
  if (ok) {
    APP.face = true;
    toast(t('ap.faceDone'));
  } else {
    APP.face = false;
    api('/rapi/app/keyoff', {}).catch(function () {});
    toast(t('ap.faceFailSave'), true);
  }
  rows();
}

// --- actions that wait for the unlock ---
function runPending() {
  if (!signedIn() || locked()) return;
  if (APP.pendingDl) {
    var urls = APP.pendingDl;
    api('/rapi/dl/add', { urls: urls.join('\n'), dest: hooks.dlDest ? hooks.dlDest() || '' : '' }).then(function (r) {
      APP.pendingDl = null;
      toast(t('dl.added', { n: (r.ids || []).length }));
      showTab('tDl');
    }, function (e) {
      if (locked()) return;
      APP.pendingDl = null;
      toastErr(e);
    });
  }
  if (APP.pendingLogin && hooks.approveCode) {
    var code = APP.pendingLogin;
    APP.pendingLogin = '';
    hooks.approveCode(code);
  }
  if (APP.pendingLink) linkAsk();
}
function linkAsk() {
  var p = APP.pendingLink;
  APP.pendingLink = null;
  var n = p.n || 'Tarnhold Connect';
  var sh = openSheet('<h3 class="stitle">' + esc(t('lk.ask', { n: n, s: SITE || 'Tarnhold' })) + '</h3><div class="btns"><button type="button" class="btn primary" id="lkGo">' +
    esc(t('lk.go')) + '</button><button type="button" class="btn" id="lkX">' + esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#lkX').onclick = closeSheet;
  sh.querySelector('#lkGo').onclick = function () {
    var b = this;
    b.disabled = true;
    b.textContent = t('lk.ing');
    api('/rapi/mydev/linkinvite', { name: n }).then(function (r) {
      appSend({ t: 'sendLink', c: p.c, k: p.k, link: r.link, n: n });
    }, function (e) { closeSheet(); toastErr(e); });
  };
}
UNLOCK_HOOKS.push(runPending);

// --- the back gesture and pull-to-refresh ---
function back() {
  if (hooks.vaultViewerClose && hooks.vaultViewerClose()) return;
  if (hooks.viewerClose && hooks.viewerClose()) return;
  if (sheetOpen()) return closeSheet();
  if (locked()) return;
  var f = TAB_BACK[tabNow()];
  if (f) f();
}
function refresh() {
  if (!signedIn()) { location.reload(); return Promise.resolve(); }
  if (locked() || sheetOpen() || viewerOpen()) return Promise.resolve();
  var f = TAB_REFRESH[tabNow()] || TAB_LOAD[tabNow()];
  return Promise.resolve(f ? f() : null).catch(function () {}).then(function () {
    if (hooks.vaultImportPoll) hooks.vaultImportPoll();
  });
}

var PULL = null;
function pullCheck() {
  var on = !sheetOpen() && !viewerOpen();
  if (on === PULL) return;
  PULL = on;
  appSend({ t: 'pull', on: on });
}

// --- the app's events ---
var EVENTS = {
  state: function (d) {
    ['native', 'face', 'bio', 'vaultFace', 'backup', 'clean', 'multi', 'servers'].forEach(function (k) { if (d[k] !== undefined) APP[k] = d[k]; });
    rows();
    if (PIN.mode === 'appLocked') faceOffer();
  },
  awake: function (d) { PIN.awake = !!d.on; },
  awakeWake: function (d) {
    if ((Number(d.secs) || 0) * 1000 > PIN.idle && PIN.booted && !PIN.mode) {
      api('/rapi/pin/lock', {}).catch(function () {});
      pinShow('appLocked');
    }
  },
  faceKey: function (key) { return faceKeyUnlock(typeof key === 'object' && key ? key.key : key).catch(function () {}); },
  faceSaved: function (ok) { faceSaved(ok === true || (ok && ok.ok === true)); },
  faceFail: function () {},
  resume: function () {
    if (PIN.mode === 'appLocked') return faceOffer();
    if (signedIn() && !PIN.mode) appSend({ t: 'unlocked' });
  },
  back: back,
  refresh: function () { return refresh().then(function () { appSend({ t: 'refreshDone' }); }); },
  download: function (urls) { APP.pendingDl = [].concat(urls || []); runPending(); },
  loginCode: function (code) { APP.pendingLogin = String(code || ''); runPending(); },
  linkCode: function (d) { APP.pendingLink = d || {}; runPending(); },
  linkDone: function (d) {
    d = d || {};
    closeSheet();
    if (d.ok) toast(t('lk.done', { n: d.n || '' }));
    else toast(t('lk.fail', { m: d.err || '' }), true);
  },
  backup: function (d) {
    var old = APP.backup || {};
    APP.backup = Object.assign({}, old, d || {});
    if (old.used !== undefined && (d || {}).used === undefined) APP.backup.used = old.used;
    if (old.limit !== undefined && (d || {}).limit === undefined) APP.backup.limit = old.limit;
    rows();
    if (hooks.backupRefresh) hooks.backupRefresh();
  },
};
// Events that belong to views: each view names its handler in hooks.appEvents (once the views'
// script has run: an event that comes before waits for it).
function thNative(event, data) {
  if (appReply(event, data)) return Promise.resolve();
  return (EVENTS[event] ? Promise.resolve() : loadViews()).then(function () {
    var f = EVENTS[event] || (hooks.appEvents && hooks.appEvents[event]);
    return f ? f(data) : null;
  }).then(function () {}, function () {});
}

if (IN_APP) {
  document.documentElement.classList.add('inapp');
  appSend({ t: 'ready' });
  hooks.pullCheck = pullCheck;
  var bd = document.getElementById('backdrop');
  if (bd && window.MutationObserver) new MutationObserver(pullCheck).observe(bd, { attributes: true, attributeFilter: ['class'] });
}

export { TAB_BACK, TAB_REFRESH, faceOff, faceOn, pullCheck, thNative };
