import { api, apiOwn } from '../core/api.js';
import { esc, fmtBytes, fmtTime, verLabel } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { IN_APP } from '../core/inapp.js';
import { t } from '../core/lang.js';
import { $, copyText } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast } from '../ui/toast.js';
import { loadStaged } from './update.js';
import { sysSubscribe } from './sysinfo.js';

// The online part of the update card (automatic checks, following beta, "check now" and the
// status line) and the sheet of companion downloads on the settings tab's more page.

var ON = { st: null, again: 0 };

// Date parts and build compared as numbers: >0 when a is newer than b.
function verNewer(a, b) {
  var pa = String(a || '').split(/[.-]/).map(Number), pb = String(b || '').split(/[.-]/).map(Number);
  for (var i = 0; i < Math.max(pa.length, pb.length); i++) {
    var x = pa[i] || 0, y = pb[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

function statusLine(s) {
  if (!s) return { text: '' };
  if (s.busy) return { text: t('uo.busy') };
  if (s.error) return { text: t('uo.failed', { e: s.error }), bad: true };
  if (s.latest && verNewer(s.latest, s.current)) return { text: t('uo.newer', { v: verLabel(s.latest) }) };
  if (s.last) return { text: t('uo.upToDate', { t: fmtTime(s.last) }) };
  return { text: t(s.auto ? 'uo.autoOn' : 'uo.autoOff') };
}

function draw(s) {
  ON.st = s;
  var box = $('uoBox');
  if (!box || !s) return;
  var line = statusLine(s), p = $('uoLine');
  p.textContent = line.text;
  p.style.color = line.bad ? '#d33' : '';
  $('uoAuto').checked = !!s.auto;
  $('uoBeta').checked = !!s.beta;
  $('uoCheck').disabled = !!s.busy;
  if (s.busy && !ON.again) {
    ON.again = setTimeout(function () {
      ON.again = 0;
      load().then(function () { loadStaged().catch(function () {}); }, function () {});
    }, 3000);
  }
}

// The status carries an "error" member of its own (the last run's text): only the reply's status
// tells a failed request.
function load() {
  return apiOwn('/rapi/admin/update/online').then(function (s) { draw(s); return s; });
}

function post(body, okToast) {
  return apiOwn('/rapi/admin/update/online', body).then(function (s) {
    draw(s);
    if (okToast) toast(okToast);
  }, function (e) {
    draw(ON.st);  // the switches flip back to what the server holds
    toast(e.message, true);
  });
}

hooks.updOnline = function (box) {
  box.innerHTML = '<div id="uoBox"><p class="uoLine" id="uoLine"></p>' +
    '<label class="row"><span>' + esc(t('uo.auto')) + '</span><input type="checkbox" class="switch" id="uoAuto"></label>' +
    '<label class="row"><span>' + esc(t('uo.beta')) + '</span><input type="checkbox" class="switch" id="uoBeta"></label>' +
    '<div class="btns"><button class="btn" id="uoCheck">' + esc(t('uo.check')) + '</button></div></div>';
  $('uoAuto').onchange = function () { post({ auto: this.checked }); };
  $('uoBeta').onchange = function () {
    var on = this.checked;
    post({ beta: on }, t(on ? 'uo.betaOn' : 'uo.betaOff'));
  };
  $('uoCheck').onclick = function () { post({ check: true }); };
  if (ON.st) draw(ON.st);
  load().catch(function () {});
};

// The system page's poll refreshes the line whenever no quicker request is pending.
sysSubscribe(function () {
  if ($('uoBox') && !ON.again) load().catch(function () {});
});

// ---- companion downloads ----

var APP_PLATS = ['app:connect-mac', 'app:connect-windows-x64', 'app:connect-windows-arm64'];
var APP_TITLES = { 'app:connect-mac': 'ap2.mac', 'app:connect-windows-x64': 'ap2.win', 'app:connect-windows-arm64': 'ap2.winArm' };

// The platform that suits this browser, or '' (inside the companion app, phones and tablets).
function suiting(ua, inApp) {
  if (inApp || /iPhone|iPad|Android/i.test(ua)) return '';
  if (/Macintosh|Mac OS X/.test(ua)) return 'app:connect-mac';
  if (/Windows/.test(ua)) return /ARM64|aarch64/i.test(ua) ? 'app:connect-windows-arm64' : 'app:connect-windows-x64';
  return '';
}

// The rows to show, in order: the DMG stands in for the Mac entry when there is one.
function appRows(list, ua, inApp) {
  list = list || [];
  var dmg = list.filter(function (a) { return a.platform === 'app:connect-mac-dmg'; });
  var rows = list.filter(function (a) { return a.platform !== 'app:connect-mac-dmg'; });
  if (dmg.length) {
    rows = rows.filter(function (a) { return a.platform !== 'app:connect-mac'; });
    rows = dmg.map(function (a) { return Object.assign({}, a, { platform: 'app:connect-mac' }); }).concat(rows);
  }
  rows = rows.filter(function (a) { return APP_PLATS.indexOf(a.platform) >= 0; });
  var mine = suiting(ua, inApp);
  var order = mine ? [mine].concat(APP_PLATS.filter(function (p) { return p !== mine; })) : APP_PLATS;
  var out = [];
  order.forEach(function (p) {
    rows.forEach(function (a) { if (a.platform === p) out.push(Object.assign({ mine: p === mine }, a)); });
  });
  return out;
}

function appsSheet() {
  api('/rapi/apps').then(function (j) {
    var rows = appRows(j.apps, navigator.userAgent, IN_APP);
    var html = rows.length ? rows.map(function (a, i) {
      var desc = t(APP_TITLES[a.platform] + 'Desc');
      return '<div class="card apRow"><b>' + esc(t(APP_TITLES[a.platform])) + '</b>' +
        (a.mine ? ' <span class="badge">' + esc(t('ap2.mine')) + '</span>' : '') +
        '<p class="muted">' + esc(a.label || verLabel(a.version)) + ' · ' + esc(fmtBytes(a.size)) + '</p>' +
        (desc && desc !== APP_TITLES[a.platform] + 'Desc' ? '<p class="muted">' + esc(desc) + '</p>' : '') +
        '<div class="btns">' + (IN_APP ? '' : '<button class="btn primary" data-apdl="' + i + '">' + esc(t('ap2.dl')) + '</button>') +
        '<button class="btn" data-apcp="' + i + '">' + esc(t('ap2.copy')) + '</button></div></div>';
    }).join('') : '<p class="muted">' + esc(t('ap2.none')) + '</p>';
    var sh = openSheet('<h3 class="stitle">' + esc(t('ap2.title')) + '</h3>' + html +
      '<div class="btns"><button class="btn primary" id="apOK">' + esc(t('common.ok')) + '</button></div>');
    sh.querySelectorAll('[data-apdl]').forEach(function (b) {
      b.onclick = function () { window.open(rows[+b.dataset.apdl].url, '_blank', 'noopener'); };
    });
    sh.querySelectorAll('[data-apcp]').forEach(function (b) {
      b.onclick = function () {
        copyText(rows[+b.dataset.apcp].url).then(function () { toast(t('ap2.copied')); });
      };
    });
    $('apOK').onclick = closeSheet;
  }, function () { toast(t('ap2.loadFail'), true); });
}

hooks.dlaOpen = appsSheet;

export { appRows, statusLine, suiting, verNewer };
