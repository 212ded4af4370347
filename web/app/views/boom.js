import { api, errText } from '../core/api.js';
import { esc, fmtBytes } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { lsGet } from '../core/storage.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toastErr } from '../ui/toast.js';
import { boomLockShow } from '../shell/lock.js';

// The self-destruct sheet of the settings' security group: what to delete, the cooling-off
// period and the confirmation; arming hands the reply to the lock screen of the shell.

var PERIODS = [60, 300, 600, 1800, 3600, 10800, 21600, 43200, 86400];
var B = { min: 60, max: 86400, wait: 600, custom: false };

function periodText(s) {
  var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), parts = [];
  if (h) parts.push(t('bm.hours', { n: h }));
  if (m || !h) parts.push(t('bm.minutes', { n: m }));
  return parts.join(' ');
}

function clampNum(v, lo, hi, dflt) {
  v = Math.floor(Number(v));
  if (!isFinite(v)) v = dflt;
  return Math.min(hi, Math.max(lo, v));
}

// The custom period from its two fields, held between the server's bounds.
function customWait() {
  var h = clampNum($('bmHr').value, 0, 24, 0), m = clampNum($('bmMin').value, 0, 59, 5);
  $('bmHr').value = h;
  $('bmMin').value = m;
  return Math.min(B.max, Math.max(B.min, h * 3600 + m * 60));
}

function filesLine(p) {
  if (p.filesErr) return errText(p.filesErr);
  var s = fmtBytes(p.bytes) || '0 B';
  var n = p.more ? t('bm.filesMore', { n: p.files, s: s }) : t('bm.filesN', { n: p.files, s: s });
  return n + (p.folder ? ' · ' + p.folder : '');
}

function option(id, key, note, disabled) {
  return '<label class="row bmopt"><input type="checkbox" id="' + id + '"' + (disabled ? ' disabled' : '') + '><span class="tx"><b>' +
    esc(t(key)) + '</b><br><span class="muted">' + esc(note) + '</span></span></label>';
}

function refresh() {
  if (B.custom) B.wait = customWait();
  document.querySelectorAll('#bmWaits [data-w]').forEach(function (c) {
    var w = c.getAttribute('data-w');
    c.classList.toggle('on', B.custom ? w === 'c' : Number(w) === B.wait);
  });
  $('bmCustom').hidden = !B.custom;
  var chosen = ['bmF', 'bmV', 'bmA'].some(function (id) { var x = $(id); return x && x.checked && !x.disabled; });
  var go = $('bmGo');
  go.textContent = t('bm.start', { p: periodText(B.wait) });
  go.disabled = !($('bmOk').checked && chosen);
}

function sheet(p) {
  B.min = Number(p.min) || 60;
  B.max = Number(p.max) || 86400;
  B.custom = false;
  B.wait = 600;
  var vaultShown = p.vault && lsGet('thVaultShow') === '1';
  var html = '<h3 class="stitle">' + esc(t('bm.row')) + '</h3><p class="redbox">' + esc(t('bm.warn')) + '</p><div class="list">' +
    option('bmF', 'bm.optFiles', filesLine(p), !!p.filesErr) +
    (vaultShown ? option('bmV', 'bm.optVault', t('bm.vaultNote')) : '') +
    (p.owner ? '' : option('bmA', 'bm.optAcct', t('bm.acctNote'))) +
    '</div><h4>' + esc(t('bm.waitTitle')) + '</h4><div class="chips" id="bmWaits">' +
    PERIODS.map(function (w) { return '<button type="button" class="fchip" data-w="' + w + '">' + esc(periodText(w)) + '</button>'; }).join('') +
    '<button type="button" class="fchip" data-w="c">' + esc(t('bm.custom')) + '</button></div>' +
    '<div id="bmCustom" hidden><label><input type="number" id="bmHr" min="0" max="24" value="0" inputmode="numeric"> ' +
    esc(t('bm.hrUnit')) + '</label> <label><input type="number" id="bmMin" min="0" max="59" value="5" inputmode="numeric"> ' +
    esc(t('bm.minUnit')) + '</label></div><p class="muted">' + esc(t('bm.coolNote')) + '</p>' +
    '<label class="row bmopt"><input type="checkbox" id="bmOk"><span class="tx">' + esc(t('bm.understand')) + '</span></label>' +
    '<div class="btns"><button class="btn danger wide" id="bmGo" disabled></button></div>';
  var sh = openSheet(html);
  sh.querySelectorAll('input[type=checkbox]').forEach(function (c) { c.onchange = refresh; });
  sh.querySelectorAll('#bmWaits [data-w]').forEach(function (c) {
    c.onclick = function () {
      var w = c.getAttribute('data-w');
      B.custom = w === 'c';
      if (!B.custom) B.wait = Number(w);
      refresh();
    };
  });
  $('bmHr').oninput = $('bmHr').onchange = refresh;
  $('bmMin').oninput = $('bmMin').onchange = refresh;
  $('bmGo').onclick = arm;
  refresh();
}

function arm() {
  var go = $('bmGo'), pick = function (id) { var x = $(id); return !!(x && x.checked && !x.disabled); };
  if (B.custom) B.wait = customWait();
  go.disabled = true;
  api('/rapi/boom/arm', { files: pick('bmF'), vault: pick('bmV'), account: pick('bmA'), wait: B.wait }).then(function (info) {
    closeSheet();
    boomLockShow(info);
  }, function (e) {
    go.disabled = false;
    toastErr(e);
  });
}

function boomOpen() {
  if (ME && ME.policy && ME.policy.boom === false) {
    openSheet('<h3 class="stitle">' + esc(t('bm.row')) + '</h3><p>' + esc(t('err.policyOff')) + '</p>' +
      '<div class="btns"><button class="btn wide" id="bmX">' + esc(t('act.close')) + '</button></div>');
    $('bmX').onclick = closeSheet;
    return;
  }
  api('/rapi/boom/preview').then(sheet).catch(toastErr);
}

hooks.boomOpen = boomOpen;

export { boomOpen };
