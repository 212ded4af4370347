// The system page's power card (only where the server may take the machine down) and the
// household reset with its two confirmations, the PIN and the wait for the restarted server.
import { api } from '../core/api.js';
import { esc } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME_VIA } from '../core/session.js';
import { awaitHealth, goStart } from '../shell/boot.js';
import { $ } from '../ui/dom.js';
import { againSheet, closeSheet, confirmSheet, openSheet, setUpdating } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';

var ACTIONS = {
  reboot: { row: 'pw.reboot', q: 'pw.rebootQ', more: 'pw.rebootMore', done: 'pw.rebooting' },
  shutdown: { row: 'pw.shutdown', q: 'pw.shutdownQ', more: 'pw.shutdownMore', done: 'pw.shuttingDown', danger: true },
};

function rowHtml(id, label, sub, red) {
  return '<button class="row' + (red ? ' danger' : '') + '" id="' + id + '"><span class="tx"><b>' + esc(label) + '</b>' +
    (sub ? '<span class="muted">' + esc(sub) + '</span>' : '') + '</span><span class="chev">›</span></button>';
}

function later(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function powerAsk(action) {
  var a = ACTIONS[action];
  confirmSheet(t(a.q), t(a.row), !!a.danger).then(function (ok) {
    if (!ok) return false;
    var body = '<p>' + esc(t(a.more)) + '</p>' + (ME_VIA === 'p2p' ? '<p class="redbox" id="pwRemote">' + esc(t('pw.remote')) + '</p>' : '');
    return later(250).then(function () { return againSheet(t(a.q), body, t(a.row)); });
  }).then(function (ok) {
    if (!ok) return;
    api('/rapi/admin/power', { action: action }).then(function () { toast(t(a.done)); }, toastErr);
  });
}

// Asked each time the page opens: the card exists only when the server says it can.
function powerCard(box) {
  var card = document.createElement('div');
  card.className = 'card';
  card.id = 'pwCard';
  card.hidden = true;
  card.innerHTML = '<h3>' + esc(t('pw.title')) + '</h3><div class="list">' + rowHtml('pwReboot', t('pw.reboot')) +
    rowHtml('pwShutdown', t('pw.shutdown'), '', true) + '</div>';
  box.appendChild(card);
  $('pwReboot').onclick = function () { powerAsk('reboot'); };
  $('pwShutdown').onclick = function () { powerAsk('shutdown'); };
  api('/rapi/admin/power').then(function (j) { card.hidden = !(j && j.can === true); }, function () { card.hidden = true; });
}

function resetSection(box) {
  box.insertAdjacentHTML('beforeend', '<h4 class="group">' + esc(t('rs.title')) + '</h4><div class="list" id="rsList">' +
    rowHtml('rsRow', t('rs.row'), '', true) + '</div>');
  $('rsRow').onclick = resetStart;
}

function resetStart() {
  api('/rapi/admin/reset/preview', {}).then(function (pv) {
    var sh = openSheet('<h3 class="stitle">' + esc(t('rs.title')) + '</h3><div class="list">' +
      rowHtml('rsSettings', t('rs.settings'), t('rs.settingsSub')) +
      (pv.allowAll ? rowHtml('rsAll', t('rs.all'), t('rs.allSub'), true) : '') +
      '</div><div class="btns"><button class="btn" data-cancel>' + esc(t('common.cancel')) + '</button></div>');
    sh.querySelector('[data-cancel]').onclick = closeSheet;
    $('rsSettings').onclick = function () { closeSheet(); resetConfirm('settings', []); };
    if ($('rsAll')) $('rsAll').onclick = function () { closeSheet(); resetConfirm('all', pv.folders || []); };
  }, toastErr);
}

function resetConfirm(mode, folders) {
  confirmSheet(t(mode === 'all' ? 'rs.allQ' : 'rs.settingsQ'), t('rs.next'), true).then(function (ok) {
    if (ok) resetFinal(mode, folders);
  });
}

function resetFinal(mode, folders) {
  var html = '<h3 class="stitle">' + esc(t('rs.again')) + '</h3><p class="redbox">' +
    esc(t(mode === 'all' ? 'rs.warnAll' : 'rs.warnSettings')) + '</p><p>' + esc(t('rs.clears')) + '</p><ul class="points">' +
    ['rs.c1', 'rs.c2', 'rs.c3', 'rs.c4'].map(function (k) { return '<li>' + esc(t(k)) + '</li>'; }).join('') + '</ul>';
  if (mode === 'all') {
    html += '<p>' + esc(t('rs.folders', { n: folders.length })) + '</p>' + (folders.length ? '<ul class="names" id="rsFolders">' +
      folders.map(function (f) { return '<li>' + esc(f) + '<span class="muted">' + esc(t('rs.folderTag')) + '</span></li>'; }).join('') +
      '</ul>' : '<p class="muted" id="rsFolders">' + esc(t('rs.noFolders')) + '</p>');
  } else {
    html += '<p>' + esc(t('rs.keep')) + '</p>';
  }
  html += '<label class="field"><span>' + esc(t('rs.pin')) + '</span><input id="rsPin" type="password" inputmode="numeric" ' +
    'maxlength="12" autocomplete="off"></label><div class="btns"><button class="btn danger" id="rsGo">' + esc(t('rs.go')) +
    '</button><button class="btn" data-cancel>' + esc(t('common.cancel')) + '</button></div>';
  var sh = openSheet(html);
  sh.querySelector('[data-cancel]').onclick = closeSheet;
  var go = $('rsGo'), pin = $('rsPin');
  go.onclick = function () {
    var code = pin.value.trim();
    if (!code) { pin.focus(); return; }
    go.disabled = true;
    api('/rapi/admin/reset', { mode: mode, pin: code }).then(resetWait, function (e) {
      go.disabled = false;
      toastErr(e);
    });
  };
}

// The server restarts into a new household: wait for it, then start over at the start page.
function resetWait() {
  setUpdating(true);
  openSheet('<div class="center" id="rsWait"><h3 class="stitle">' + esc(t('rs.wait')) + '</h3><div class="spin"></div></div>');
  setTimeout(function () { awaitHealth(1000, 60, goStart); }, 2500);
}

var before = hooks.admPage_system;
hooks.admPage_system = function (box) {
  if (before) before(box);
  powerCard(box);
  resetSection(box);
};
