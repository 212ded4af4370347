// Moving files from the household's folders into the vault: from the Files tab's selection and
// file menu, and from "+ Add from Tarnhold" inside an open vault. The server runs the move as a
// job; the page follows it with a progress sheet (or its corner button) and picks a running job
// up again after a reload or when the app asks for a refresh.
import { api, errText } from '../core/api.js';
import { esc, q } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $ } from '../ui/dom.js';
import { closeSheet, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { reload as filesReload, tabShown as filesShown } from './files/browse.js';
import { VAULT, vaultFaceKey, vaultList, vaultLock, vaultReq } from './vault.js';

var POLL_MS = 1000, POLL_SLOW_MS = 3000;
// job: the id being followed; timer: the next poll; last: its last status. While a job is
// followed and its sheet is not open, the corner button stands in for it.
var M = { job: '', timer: 0, last: null, polling: false };

function baseName(p) { var s = String(p || '').replace(/\/+$/, ''); return s.slice(s.lastIndexOf('/') + 1) || s; }

// --- before the move: the vault's state, then an open session ---
function passSheet() {
  return new Promise(function (resolve) {
    var done = false;
    var sh = openSheet('<h3 class="stitle">' + esc(t('vm.unlockTitle')) + '</h3><label class="field"><span>' + esc(t('v.pw')) + '</span>' +
      '<input id="vmPw" type="password" inputmode="numeric" autocomplete="off" maxlength="20"></label><div class="btns">' +
      '<button type="button" class="btn primary" id="vmPwOk">' + esc(t('v.unlock')) + '</button><button type="button" class="btn" id="vmPwX">' +
      esc(t('common.cancel')) + '</button></div>', function () { if (!done) { done = true; resolve(''); } });
    var inp = sh.querySelector('#vmPw');
    var ok = function () {
      var pw = inp.value;
      if (!pw) return;
      vaultReq('/rapi/vault/unlock', { password: pw }, '').then(function (j) {
        done = true;
        closeSheet();
        resolve(j.token || '');
      }, function (e) { toastErr(e); inp.value = ''; inp.focus(); });
    };
    sh.querySelector('#vmPwOk').onclick = ok;
    sh.querySelector('#vmPwX').onclick = closeSheet;
    inp.onkeydown = function (e) { if (e.key === 'Enter') ok(); };
    setTimeout(function () { inp.focus(); }, 30);
  });
}
// Resolves true with the vault open (VAULT.tok set), false when the move cannot go on.
function ensureOpen() {
  return vaultReq('/rapi/vault/status').then(function (st) {
    if (st.policyOff) { toast(t('vm.off'), true); return false; }
    if (!st.exists) {
      toast(t('vm.createFirst'), true);
      if (hooks.vaultOpen) hooks.vaultOpen();
      return false;
    }
    if (st.unlocked && VAULT.tok) return true;
    VAULT.tok = '';
    var viaPass = function () { return passSheet(); };
    return vaultFaceKey().then(function (key) {
      if (!key) return viaPass();
      return vaultReq('/rapi/vault/unlock', { password: key }, '').then(function (j) { return j.token || ''; }, viaPass);
    }).then(function (tok) {
      if (!tok) return false;
      VAULT.tok = tok;
      return true;
    });
  });
}

function itemsHtml(names) {
  var shown = names.slice(0, 8).map(function (n) { return '• ' + n; });
  if (names.length > 8) shown.push(t('vm.andMore', { n: names.length - 8 }));
  return shown.join('\n');
}

// paths and names of what is moved; inside: started from an open vault folder.
function moveStart(paths, names, inside) {
  if (!paths.length) return Promise.resolve();
  var parent = inside ? VAULT.parent : '';
  return ensureOpen().then(function (open) {
    if (!open) return;
    var list = itemsHtml(names);
    return confirmSheet(t('vm.ask1', { n: paths.length }) + '\n' + list + '\n\n' + t('vm.warn'), t('vm.go'), true).then(function (ok) {
      return ok && confirmSheet(t('vm.ask2', { n: paths.length }) + '\n' + list + '\n\n' + t('vm.snapshots'), t('vm.goSure'), true);
    }).then(function (ok) {
      if (!ok) {
        if (!inside) vaultLock(true);
        return;
      }
      return vaultReq('/rapi/vault/importjob', { paths: paths, parent: parent }).then(function (j) {
        if (!inside) vaultLock(true);
        M.job = j.job || '';
        M.last = null;
        progressShow();
        pollSoon(0);
      }, function (e) {
        if (!inside) vaultLock(true);
        toastErr(e);
      });
    });
  }, toastErr);
}

// --- progress ---
function progressHtml(st) {
  var total = st ? Number(st.total) || 0 : 0, done = st ? Number(st.done) || 0 : 0;
  var line = total ? t('vm.count', { done: done, total: total }) : t('vm.counting');
  return '<p id="vmCount">' + esc(line) + '</p>' + (total ? '<progress id="vmBar" max="' + total + '" value="' + Math.min(done, total) + '"></progress>' : '') +
    '<p class="muted small nm" id="vmCur">' + esc(st && st.cur ? baseName(st.cur) : '') + '</p>';
}
function progressShow() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('vm.title')) + '</h3><div id="vmProg">' + progressHtml(M.last) + '</div>' +
    '<p class="muted small" id="vmBg">' + esc(t('vm.bg')) + '</p><div class="btns"><button type="button" class="btn" id="vmHide">' + esc(t('vm.hide')) +
    '</button><button type="button" class="btn danger" id="vmStop">' + esc(t('vm.stop')) + '</button></div>', cornerDraw);
  cornerDraw();
  sh.querySelector('#vmHide').onclick = closeSheet;
  sh.querySelector('#vmStop').onclick = function () {
    this.disabled = true;
    vaultReq('/rapi/vault/importstop', {}).then(function () { pollSoon(0); }, toastErr);
  };
}
function progressDraw() {
  var box = $('vmProg');
  if (box) box.innerHTML = progressHtml(M.last);
  cornerDraw();
}
// The small button that stays while the sheet is hidden and opens it again.
function cornerDraw() {
  var b = $('vmCorner');
  var want = !!M.job && !$('vmProg');
  if (!want) { if (b) b.remove(); return; }
  if (!b) {
    b = document.createElement('button');
    b.type = 'button';
    b.id = 'vmCorner';
    b.className = 'btn sm primary';
    b.onclick = progressShow;
    document.body.appendChild(b);
  }
  var st = M.last, total = st ? Number(st.total) || 0 : 0;
  b.textContent = '🔒 ' + (total ? (Number(st.done) || 0) + ' / ' + total : '…');
  b.setAttribute('aria-label', t('vm.title'));
}

function pollSoon(ms) {
  clearTimeout(M.timer);
  M.timer = setTimeout(poll, ms);
}
function poll() {
  clearTimeout(M.timer);
  M.timer = 0;
  if (M.polling) return;
  M.polling = true;
  vaultReq('/rapi/vault/importstatus', {}).then(function (st) {
    M.polling = false;
    if (!st.job) { M.job = ''; M.last = null; cornerDraw(); return; }
    if (M.job !== st.job) M.job = st.job;
    M.last = st;
    if (!st.finished) { progressDraw(); return pollSoon(POLL_MS); }
    finish(st);
  }, function () {
    // Also when no job is followed yet: the poll that would have picked one up failed.
    M.polling = false;
    pollSoon(POLL_SLOW_MS);
  });
}
function finish(st) {
  var n = Number(st.done) || 0;
  M.job = '';
  M.last = null;
  if ($('vmProg')) closeSheet();
  cornerDraw();
  if (st.err) toast(t('vm.failed', { n: n, e: errText(st.err) }), true);
  else if (st.stopped) toast(t('vm.stopped', { n: n }));
  else toast(t('vm.done', { n: n }));
  vaultReq('/rapi/vault/importstatus', { clear: st.job }).catch(function () {});
  if (VAULT.tok) vaultList();
  if (filesShown()) filesReload();
}

// --- "+ Add from Tarnhold": a picker over the person's own folder ---
function addOpen() {
  var root = ME && ME.root ? ME.root : '';
  if (!root) return toast(t('v.noRoot'), true);
  var P = { path: root, picked: {}, seq: 0 };
  var sh = openSheet('<h3 class="stitle">' + esc(t('v.addNas')) + '</h3><div class="crumbs muted small" id="vmAt"></div>' +
    '<div class="card list" id="vmPick"><div class="spin"></div></div><div class="btns"><button type="button" class="btn primary" id="vmPickGo" disabled>' +
    esc(t('vm.pickGo', { n: 0 })) + '</button></div>');
  var count = function () {
    var n = Object.keys(P.picked).length, b = sh.querySelector('#vmPickGo');
    b.textContent = t('vm.pickGo', { n: n });
    b.disabled = !n;
  };
  var load = function () {
    var seq = ++P.seq, box = sh.querySelector('#vmPick');
    sh.querySelector('#vmAt').textContent = P.path === root ? '' : P.path.slice(root.length).replace(/^\/+/, '');
    box.innerHTML = '<div class="spin"></div>';
    api('/rapi/list?path=' + q(P.path)).then(function (j) {
      if (seq !== P.seq || !document.contains(box)) return;
      var items = (j.items || []).filter(function (it) { return it.name && it.name.charAt(0) !== '.'; });
      items.sort(function (a, b) { return a.name.localeCompare(b.name, undefined, { numeric: true, sensitivity: 'base' }); });
      var html = P.path !== root ? '<div class="row" id="vmPickUp" role="button" tabindex="0"><span class="ico">⬆️</span><span class="nm">..</span></div>' : '';
      html += items.map(function (it, i) {
        var dir = it.kind === 'folder';
        return '<div class="row vmrow" data-pi="' + i + '"><label class="grow"><input type="checkbox" data-pick="' + i + '"' +
          (P.picked[it.path] ? ' checked' : '') + '> <span class="ico">' + (dir ? '📁' : '📄') + '</span> <span class="nm">' + esc(it.name) + '</span></label>' +
          (dir ? '<button type="button" class="btn sm" data-enter="' + i + '" aria-label="' + esc(it.name) + '">›</button>' : '') + '</div>';
      }).join('');
      if (!items.length) html += '<p class="muted center">' + esc(t('vm.emptyDir')) + '</p>';
      box.innerHTML = html;
      if (box.querySelector('#vmPickUp')) box.querySelector('#vmPickUp').onclick = function () {
        P.path = P.path.replace(/\/+[^/]*$/, '') || root;
        if (P.path.length < root.length) P.path = root;
        load();
      };
      box.querySelectorAll('[data-pick]').forEach(function (c) {
        c.onchange = function () {
          var it = items[Number(c.getAttribute('data-pick'))];
          if (c.checked) P.picked[it.path] = it.name; else delete P.picked[it.path];
          count();
        };
      });
      box.querySelectorAll('[data-enter]').forEach(function (b) {
        b.onclick = function () { P.path = items[Number(b.getAttribute('data-enter'))].path; load(); };
      });
    }, function (e) { if (seq === P.seq && document.contains(box)) box.innerHTML = '<p class="errline">' + esc(e.message) + '</p>'; });
  };
  sh.querySelector('#vmPickGo').onclick = function () {
    var paths = Object.keys(P.picked);
    closeSheet();
    moveStart(paths, paths.map(function (p) { return P.picked[p]; }), true);
  };
  load();
}

hooks.vaultMove = function (items) {
  var list = (items || []).filter(function (it) { return it && it.path; });
  closeSheet();
  return moveStart(list.map(function (it) { return it.path; }), list.map(function (it) { return it.name || baseName(it.path); }), false);
};
hooks.vaultAddOpen = addOpen;
// The shell asks once when the page has signed in (a job started before a reload is picked up
// again), and the app's refresh asks again.
hooks.vaultImportPoll = function () { pollSoon(0); };
