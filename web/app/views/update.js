import { api, errText } from '../core/api.js';
import { esc, verLabel } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { lsSet } from '../core/storage.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet, setUpdating } from '../ui/sheets.js';
import { toast } from '../ui/toast.js';
import { upId, upOne, upRunning } from '../ui/upload.js';
import { historySheet, notesHtml } from './notes.js';
import { sysSubscribe } from './sysinfo.js';

// The software update card of the manage tab's system page: the running version, the upload of an
// update file in chunks, the staged version waiting for a decision (also as a warning on the manage
// tab's home), the confirmation sheet and the wait while the server restarts into the new version.

var UPD = { busy: false, staged: null };

function card() { return document.getElementById('updCard'); }

function msg(text, bad) {
  var m = $('updMsg');
  if (!m) return;
  m.hidden = !text;
  m.textContent = text || '';
  m.style.color = bad ? '#d33' : '';
}

// The pending line of the card and the warning of the home page, from one staged-update reply.
function drawStaged(info) {
  UPD.staged = info && info.staged ? info : null;
  var p = $('updPend');
  if (p) {
    p.hidden = !UPD.staged;
    p.innerHTML = UPD.staged ? '<span>' + esc(t('upd.pending', { v: verLabel(info.version) })) +
      '</span> <button class="btn" id="updSee">' + esc(t('upd.see')) + '</button>' : '';
    if (UPD.staged) $('updSee').onclick = seeStaged;
  }
  var w = $('updWarn');
  if (w) {
    var on = !!UPD.staged && UPD.staged.cmp > 0;
    w.innerHTML = on ? '<div class="card warn updWarn"><p>' + esc(t('upd.homeWarn', { v: verLabel(info.version) })) +
      '</p><button class="btn primary" id="updWarnSee">' + esc(t('upd.see')) + '</button></div>' : '';
    if (on) $('updWarnSee').onclick = seeStaged;
  }
}

function loadStaged() {
  return api('/rapi/admin/update/staged').then(function (info) { drawStaged(info); return info; });
}

// "See what's new": asks again, then the sheet, or only the line when nothing waits any more.
function seeStaged() {
  loadStaged().then(function (info) { if (info && info.staged) confirmSheet(info); }, function (e) { toast(e.message, true); });
}

function confirmSheet(info) {
  var v = verLabel(info.version), c = verLabel(info.from);
  var warn = info.cmp < 0 ? t('upd.olderWarn', { v: v, c: c }) : info.cmp === 0 ? t('upd.sameWarn', { v: v }) : '';
  var notes = (info.notes || []).filter(function (e) { return e && e.version; });
  openSheet('<h3 class="stitle">' + esc(t('upd.confirmQ', { v: v })) + '</h3><p class="updFrom">' +
    esc(t('upd.fromTo', { c: c, v: v })) + '</p>' + (warn ? '<p class="updWarnLine" style="color:#d33">' + esc(warn) + '</p>' : '') +
    notesHtml(notes, 'upd.between') + '<div class="btns"><button class="btn primary" id="updGo">' + esc(t('upd.go')) +
    '</button><button class="btn" id="updLater">' + esc(t('upd.later')) + '</button><button class="btn danger" id="updDrop">' +
    esc(t('upd.discard')) + '</button></div>');
  $('updLater').onclick = closeSheet;
  $('updDrop').onclick = function () {
    api('/rapi/admin/update/discard', {}).catch(function () {}).then(function () {
      closeSheet();
      drawStaged(null);
      toast(t('upd.discarded'));
    });
  };
  $('updGo').onclick = function () {
    var go = $('updGo');
    go.disabled = true;
    api('/rapi/admin/update/apply', { version: info.version }).then(function (j) { applying(j.version || info.version); },
      function (e) { go.disabled = false; toast(e.message, true); });
  };
}

// The blocking sheet while the server restarts: reloads once /rapi/me comes from the new version.
function applying(version) {
  setUpdating(true);
  openSheet('<h3 class="stitle">' + esc(t('upd.applying', { v: verLabel(version) })) + '</h3><div class="spin"></div>' +
    '<p class="muted" id="updNote">' + esc(t('upd.applyNote')) + '</p>');
  lsSet('thUpdated', version);
  var t0 = Date.now(), note = t('upd.applyNote');
  var check = function () {
    var s = Math.round((Date.now() - t0) / 1000);
    if (s >= 180) {
      openSheet('<h3 class="stitle">' + esc(t('upd.stillUp')) + '</h3><div class="btns"><button class="btn primary" id="updReload">' +
        esc(t('upd.reload')) + '</button></div>');
      $('updReload').onclick = function () { location.reload(); };
      return;
    }
    var n = $('updNote');
    if (n) n.textContent = note + '（' + s + 's）';
    fetch('/rapi/me', { cache: 'no-store', credentials: 'same-origin' }).then(function (r) {
      if (r.headers.get('X-TH-Ver') === version) return location.reload();
      setTimeout(check, 2000);
    }, function () { setTimeout(check, 2000); });
  };
  setTimeout(check, 1500);
}

function pick() {
  var f = $('updFile').files[0];
  $('updFile').value = '';
  if (!f || UPD.busy) return;
  UPD.busy = true;
  $('updPick').disabled = true;
  var id = upId();
  msg(t('upd.uploading'));
  upOne(f, function (off, size) { return '/rapi/admin/update?id=' + id + '&offset=' + off + '&total=' + size; },
    function (sent) {
      if (sent == null) return;
      msg(sent >= f.size ? t('upd.checking') : t('upd.uploading') + ' ' + Math.floor(sent * 100 / Math.max(f.size, 1)) + '%');
    }).then(function (info) {
    msg('');
    drawStaged(info);
    if (info && info.staged) confirmSheet(info);
  }, function (e) {
    msg(t('upd.failed') + '：' + (e && e.message ? errText(e.message) : String(e)), true);
  }).then(function () {
    UPD.busy = false;
    var b = $('updPick');
    if (b) b.disabled = false;
  });
}

// The card, drawn into the system page's box.
function updCard(box) {
  box.insertAdjacentHTML('afterbegin', '<div class="card" id="updCard"><h3>' + esc(t('upd.title')) + '</h3>' +
    '<p><span class="muted">' + esc(t('upd.cur')) + '</span> <b id="updCur">' + esc(verLabel(ME && ME.version)) + '</b></p>' +
    '<p class="muted">' + esc(t('upd.hint')) + '</p><div id="updTools"></div>' +
    '<div class="btns"><button class="btn primary" id="updPick">' + esc(t('upd.pick')) + '</button><button class="btn" id="updHist">' +
    esc(t('upd.history')) + '</button></div><input type="file" id="updFile" hidden accept=".zip,application/zip,application/octet-stream,application/x-executable">' +
    '<p class="updMsg" id="updMsg" hidden></p><div class="updPend" id="updPend" hidden></div><div id="updOnline"></div></div>');
  $('updPick').onclick = function () { if (!UPD.busy) $('updFile').click(); };
  $('updPick').disabled = UPD.busy;
  $('updFile').onchange = pick;
  $('updHist').onclick = historySheet;
  if (hooks.updTools) hooks.updTools($('updTools'));
  if (hooks.updOnline) hooks.updOnline($('updOnline'));
  if (UPD.staged) drawStaged(UPD.staged);
}

// Every status poll while the card shows and no upload runs refreshes the version and the pending line.
sysSubscribe(function (j) {
  if (!card()) return;
  var cur = $('updCur');
  if (cur && j && j.version) cur.textContent = verLabel(j.version);
  if (!UPD.busy && !upRunning()) loadStaged().catch(function () {});
});

var before = hooks.admPage_system;
hooks.admPage_system = function (box) {
  updCard(box);
  if (before) before(box);
};
hooks.updHomeWarn = function () { loadStaged().catch(function () {}); };

export { loadStaged, updCard };
