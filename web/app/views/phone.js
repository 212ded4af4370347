import { appSend } from '../core/bridge.js';
import { esc, fmtBytes, fmtTime } from '../core/format.js';
import { t } from '../core/lang.js';
import { $ } from '../ui/dom.js';
import { closeSheet, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast } from '../ui/toast.js';
import { setDraw } from './settings.js';
import { APP } from '../core/bridge.js';
import { hooks } from '../core/hooks.js';

// Panels shown only inside the companion app: the phone's photo backup and freeing phone space.
// The app does the work and keeps the switches; the page shows its status and sends choices.

var CL = { days: 0, fav: true };
var CL_DAYS = [0, 30, 90, 180, 365, 730];

function appBk() { return (APP && APP.backup) || {}; }

// The row's status line, first match wins.
function backupStatus(b) {
  b = b || {};
  if (b.paused) return t('ap.bkPaused', { n: b.paused });
  if (b.noCell) return t('ap.bkNoCell');
  if (b.away && b.state !== 'running') return t('ap.bkAway');
  if (b.state === 'running') return t('ap.bkRunning', { n: b.done || 0, total: b.total || 0 });
  if (b.state === 'denied') return t('ap.bkDenied');
  if (b.state === 'error') return t('ap.bkError', { msg: b.msg || '' });
  if (b.half) return t('ap.bkHalf');
  if (b.last) return t('ap.bkLast', { when: fmtTime(b.last), n: b.count || 0 });
  return t('ap.bkNever');
}

function backupPrefs(extra) {
  var b = appBk(), msg = { t: 'backupPrefs', auto: !!b.auto, video: true, cellular: !!b.cellular };
  Object.keys(extra || {}).forEach(function (k) { msg[k] = extra[k]; });
  appSend(msg);
}
function backupSheet() {
  var b = appBk(), sw = function (id, key, on) {
    return '<label class="switch row"><input type="checkbox" id="' + id + '"' + (on ? ' checked' : '') + '><span class="knob"></span><span>' +
      esc(t(key)) + '</span></label>';
  };
  var prog = b.state === 'running' && b.total ? '<div class="pbar"><i style="width:' + Math.round(100 * (b.done || 0) / b.total) +
    '%"></i></div>' : '';
  var warn = '';
  if (b.lowSpace) warn += '<p class="warnbox">' + esc(t(b.cloudFail ? 'ap.bkLowCloud' : 'ap.bkLow', { gb: (b.lowSpace / 1e9).toFixed(1) })) +
    ' <button class="btn sm" id="bkFree">' + esc(t('ap.bkFree')) + '</button></p>';
  if (b.cloudFail) warn += '<p class="warnbox">' + esc(b.cloudFailAt ? t('ap.bkCloudFail2', { n: b.cloudFail, t: fmtTime(b.cloudFailAt) }) :
    t('ap.bkCloudFail', { n: b.cloudFail })) + '</p>';
  if (b.cloudFail) warn += b.cloudList ? '<p><button class="btn sm" data-cfshow>' + esc(t('ap.bkCloudSee')) + '</button></p>' :
    (b.cloudNames && b.cloudNames.length ? '<p class="muted small" id="bkNames">' + esc(t('ap.bkCloudNames', { names: b.cloudNames.join('、') })) + '</p>' : '');
  if (b.shStuck) warn += '<p class="warnbox">' + esc(t('ap.shStuck', { n: b.shStuck })) + ' <button class="btn sm" data-cfshow>' + esc(t('ap.bkCloudSee')) + '</button></p>';
  if (b.sh && b.sh.total) warn += '<p class="muted" id="bkShared">' + esc(t(b.sh.state === 'running' ? 'ap.shRun' : 'ap.shWait',
    { n: b.sh.done || 0, total: b.sh.total })) + '</p>';
  if (b.ai && b.ai.state) warn += '<p class="muted">' + esc(t('ap.aiSt.' + (['running', 'charge', 'hot', 'lowPower', 'paused', 'net']
    .indexOf(b.ai.state) >= 0 ? b.ai.state : 'idle'), { n: b.ai.done || 0, left: b.ai.left || 0 })) + '</p>';
  openSheet('<h3 class="stitle">' + esc(t('ap.backup')) + '</h3>' + (b.paused ? '<p class="warnbox">' + esc(backupStatus(b)) +
    ' <button class="btn sm" id="bkHere">' + esc(t('ap.bkHere')) + '</button></p>' : '') + prog + '<p id="bkLine">' +
    esc(backupStatus(b)) + '</p>' + warn + sw('bkAuto', 'ap.bkAuto', b.auto) + (b.ai && b.ai.ok ? sw('bkAi', 'ap.aiBk', b.ai.on) : '') +
    sw('bkCell', 'ap.bkCell', b.cellular) + (b.awake !== undefined ? sw('bkAwake', 'ap.bkAwake', b.awake) : '') +
    '<div class="btns"><button class="btn primary" id="bkNow"' + (b.state === 'running' ? ' disabled' : '') + '>' + esc(t('ap.bkNow')) +
    '</button><button class="btn" id="bkX">' + esc(t('ap.leave')) + '</button></div>');
  $('bkX').onclick = closeSheet;
  document.querySelectorAll('#sheet [data-cfshow]').forEach(function (x) { x.onclick = function () { appSend({ t: 'cloudFailShow' }); }; });
  if ($('bkHere')) $('bkHere').onclick = function () { appSend({ t: 'bkHere' }); toast(t('ap.bkStarted')); };
  if ($('bkFree')) $('bkFree').onclick = cleanSheet;
  $('bkAuto').onchange = function () { b.auto = this.checked; backupPrefs(); };
  $('bkCell').onchange = function () {
    var el = this;
    if (!el.checked) { b.cellular = false; return backupPrefs(); }
    el.checked = false;
    confirmSheet(t('ap.bkCellQ'), t('ap.bkCellOk')).then(function (ok) { b.cellular = ok; backupPrefs(); backupSheet(); });
  };
  if ($('bkAi')) $('bkAi').onchange = function () { backupPrefs({ aiBk: this.checked }); };
  if ($('bkAwake')) $('bkAwake').onchange = function () { backupPrefs({ awake: this.checked }); };
  $('bkNow').onclick = function () {
    var btn = this;
    btn.disabled = true;
    setTimeout(function () { btn.disabled = false; }, 6000);
    backupPrefs();
    appSend({ t: 'backupNow' });
    if (!b.noCell && !b.paused) toast(t('ap.bkStarted'));
  };
}

function clLabel(d) {
  if (!d) return t('cl.never');
  return d >= 365 ? t('cl.years', { n: Math.round(d / 365) }) : t('cl.months', { n: Math.round(d / 30) });
}
function cleanStatus() { return CL.days ? t('cl.stOn', { d: clLabel(CL.days) }) : t('cl.stOff'); }
function cleanSheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('cl.title')) + '</h3><div class="picks">' + CL_DAYS.map(function (d) {
    return '<button class="pick' + (CL.days === d ? ' on' : '') + '" data-days="' + d + '">' + esc(clLabel(d)) + '</button>';
  }).join('') + '</div><label class="switch row"><input type="checkbox" id="clFav"' + (CL.fav ? ' checked' : '') +
    '><span class="knob"></span><span>' + esc(t('cl.fav')) + '</span></label><p class="warnbox">' + esc(t('cl.warn')) +
    '</p><div class="btns"><button class="btn primary" id="clScan">' + esc(t('cl.scan')) + '</button><button class="btn" id="clX">' +
    esc(t('ap.leave')) + '</button></div>');
  var send = function () { appSend({ t: 'cleanPrefs', days: CL.days, fav: CL.fav }); setDraw(); };
  sh.querySelectorAll('[data-days]').forEach(function (b) {
    b.onclick = function () { CL.days = Number(b.getAttribute('data-days')); send(); cleanSheet(); };
  });
  $('clFav').onchange = function () { CL.fav = this.checked; send(); };
  $('clX').onclick = closeSheet;
  $('clScan').onclick = function () {
    if (!CL.days) return toast(t('cl.pickFirst'), true);
    this.textContent = t('cl.scanning');
    this.disabled = true;
    appSend({ t: 'cleanScan' });
  };
}
// The app's answers to a scan and to the deletion.
function cleanResult(r) {
  r = r || {};
  if (r.state === 'denied') return toast(t('ap.bkDenied'), true);
  if (!r.count) { if (!r.suggest) toast(t('cl.none')); return; }
  openSheet('<h3 class="stitle">' + esc(t(r.suggest ? 'cl.suggestT' : 'cl.foundT', { n: r.count, s: fmtBytes(r.bytes) })) + '</h3><p>' +
    esc(t('cl.foundHint')) + '</p>' + (r.skipped ? '<p class="muted">' + esc(t('cl.skipped', { n: r.skipped })) + '</p>' : '') +
    '<p class="warnbox">' + esc(t('cl.warn')) + '</p><div class="btns"><button class="btn danger" id="clGo">' + esc(t('cl.go', { n: r.count })) +
    '</button><button class="btn" id="clLater">' + esc(t('cl.later')) + '</button></div>');
  $('clLater').onclick = closeSheet;
  $('clGo').onclick = function () { closeSheet(); appSend({ t: 'cleanDo' }); };
}
function cleanDone(r) {
  r = r || {};
  if (r.ok && r.count) {
    openSheet('<h3 class="stitle">' + esc(t('cl.doneT', { n: r.count })) + '</h3><p>' + esc(t('cl.doneHint')) +
      '</p><div class="btns"><button class="btn" id="clOk">' + esc(t('common.ok')) + '</button></div>');
    $('clOk').onclick = closeSheet;
  } else if (!r.ok) toast(t('cl.fail', { msg: r.msg || '' }), true);
}

// A backup event while the sheet is open redraws it in place: its live line and warnings.
hooks.backupRefresh = function () {
  var line = $('bkLine');
  if (!line) return;
  var sh = document.getElementById('sheet'), top = sh ? sh.scrollTop : 0;
  backupSheet();
  if (sh) sh.scrollTop = top;
};
hooks.appEvents = Object.assign(hooks.appEvents || {}, { cleanResult: cleanResult, cleanDone: cleanDone });

export { backupSheet, backupStatus, cleanSheet, cleanStatus };
