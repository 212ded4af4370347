// The Vault tab: the hidden entrance, create and unlock (keypad, text, recovery code, the app's
// biometrics), the encrypted listing with its sort, grid and item sheet, uploads in parts, and
// the vault's settings (passcode, decoy, entrance). The token lives in this module's memory only.
import { LOCK_CODES, errText, onLock } from '../core/api.js';
import { APP, IN_APP, appAsk, appSend } from '../core/bridge.js';
import { esc, fmtBytes, pad2, q } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { LANG, t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { lsGet, lsSet } from '../core/storage.js';
import { TAB_LEAVE, TAB_LOAD, showTab, tabNow } from '../shell/boot.js';
import { LOCK_HOOKS, PIN, makePad, shake } from '../shell/lock.js';
import { TAB_BACK } from '../shell/native.js';
import { $, copyText, errBuzz, h } from '../ui/dom.js';
import { pathLabel, pickFolder } from '../ui/picker.js';
import { closeSheet, confirmSheet, openSheet, sheetOpen } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { browserFolders, dotFree, droppedFiles, hasFiles, sendChunk, upPanel, upRunning } from '../ui/upload.js';

// tok: session token ('' while locked); parent: the listed folder ('' at the top); crumbs and
// items: the last listing; shown: the items in their drawn order; hiddenAt: when the page was
// hidden; thumbs: the grid, off at every opening; off: the household switched adding off.
var V = { tok: '', parent: '', crumbs: [], items: [], shown: [], hiddenAt: 0, thumbs: false, off: false, seq: 0,
  pad: null, unlocking: false, faceOn: false, faceAt: 0 };
var PART = 64 * 65536;
var HIDDEN_LOCK_MS = 60000;
var KIND_ORDER = ['folder', 'image', 'video', 'audio', 'pdf', 'doc', 'zip', 'file'];
var ICONS = { folder: '📁', image: '🖼️', video: '🎬', audio: '🎵', pdf: '📕', doc: '📄', zip: '🗜️' };

function codeOf(raw) { return (/^E:([A-Za-z0-9_]+):/.exec(String(raw || '')) || [])[1] || ''; }
function policyOff() { return V.off || !!(ME && ME.policy && ME.policy.vault === false); }
function shownHere() { return tabNow() === 'tVault'; }

// --- requests ---
// Every request carries "X-TH: 1" and, while unlocked, the token; tok overrides it (a session
// that is checked and closed again at once).
function vaultReq(path, body, tok) {
  var opt = { credentials: 'same-origin', headers: { 'X-TH': '1' } };
  var key = tok === undefined ? V.tok : tok;
  if (key) opt.headers['X-Vault'] = key;
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body);
  }
  return fetch(path, opt).then(function (r) {
    return r.text().then(function (txt) {
      var j = {};
      try { j = JSON.parse(txt); } catch (e) {}
      if (!j || typeof j !== 'object') j = {};
      if (r.ok && typeof j.error !== 'string') return j;
      var raw = typeof j.error === 'string' ? j.error : '', code = codeOf(raw);
      var e = new Error(raw ? errText(raw) : 'HTTP ' + r.status);
      e.code = code;
      e.status = r.status;
      if (LOCK_CODES.indexOf(code) >= 0 && onLock.locked) onLock.locked(code);
      else if (code === 'boomArmed' && onLock.boom) onLock.boom();
      if (raw.indexOf('vaultLocked') >= 0 && tok === undefined) lockedByServer();
      throw e;
    });
  }, function () {
    var e = new Error(t('err.net'));
    e.code = 'net';
    throw e;
  });
}
// An address the browser loads by itself (a thumbnail, a download, media).
function vaultUrl(path, params) {
  var p = Object.assign({}, params || {}, { vt: V.tok });
  return path + '?' + Object.keys(p).map(function (k) { return k + '=' + q(p[k]); }).join('&');
}

// --- the frame ---
function frame() {
  var sec = $('tVault');
  if ($('vHead')) return;
  var bar = [['vNew', 'v.newDir', ''], ['vUp', 'v.upload', ' primary'], ['vThumbs', 'v.thumbsOn', ''], ['vSet', 'v.settings', ''],
    ['vLock', 'v.lock', '']].map(function (b) {
    return '<button type="button" class="btn sm' + b[2] + '" id="' + b[0] + '">' + esc(t(b[1])) + '</button>';
  }).join('');
  sec.innerHTML = '<div class="brhead vhead" id="vHead"><button type="button" class="back" id="vBack" aria-label="' + esc(t('v.back')) +
    '">&#8249;</button><h1 id="vTitle" class="nm"></h1><span class="acts" id="vBar" hidden>' + bar + '</span></div><div id="vBody"></div>';
  $('vBack').onclick = goBack;
  $('vNew').onclick = newFolder;
  $('vUp').onclick = uploadButton;
  $('vThumbs').onclick = thumbsFlip;
  $('vSet').onclick = settingsSheet;
  $('vLock').onclick = function () { vaultLock(false); };
}
function head(title, unlocked) {
  $('vTitle').textContent = title;
  $('vBar').hidden = !unlocked;
  $('vNew').hidden = $('vUp').hidden = !unlocked || policyOff();
  $('vThumbs').textContent = t(V.thumbs ? 'v.thumbsOff' : 'v.thumbsOn');
}
function body(html) {
  var b = $('vBody');
  b.innerHTML = html;
  return b;
}
function note(text, id) { body('<div class="card muted vnote" id="' + id + '">' + esc(text) + '</div>'); }

// --- showing the tab ---
function vaultShow() {
  frame();
  if (V.tok) return vaultList();
  var seq = ++V.seq;
  V.pad = null;
  head(t('v.title'), false);
  body('<div class="spin"></div>');
  return vaultReq('/rapi/vault/status').then(function (s) {
    if (seq !== V.seq || V.tok) return;
    V.off = !!s.policyOff;
    if (!s.available) return note(t('v.noRoot'), 'vNoRoot');
    if (!s.exists && s.policyOff) return note(t('err.policyOff'), 'vPolicyOff');
    if (!s.exists) return createForm();
    lockScreen();
  }, function (e) {
    if (seq !== V.seq) return;
    note(e.message, 'vErr');
  });
}

function pwField(id, key, auto) {
  return '<label class="field"><span>' + esc(t(key)) + '</span><input type="password" id="' + id + '" inputmode="numeric" maxlength="20" ' +
    'autocomplete="' + (auto || 'new-password') + '"></label>';
}
function val(id) { return $(id) ? $(id).value : ''; }

function createForm() {
  var b = body('<div class="card vform" id="vCreateBox"><h2>' + esc(t('v.newTitle')) + '</h2><p class="muted">' + esc(t('v.newDesc')) + '</p>' +
    pwField('vPw1', 'v.pw') + pwField('vPw2', 'v.pw2') + '<p class="redbox">' + esc(t('v.warnForget')) + '</p>' +
    '<button type="button" class="btn primary wide" id="vCreate">' + esc(t('v.create')) + '</button></div>');
  var go = b.querySelector('#vCreate');
  go.onclick = function () {
    var pw = val('vPw1');
    if (pw !== val('vPw2')) return toast(t('v.pwMismatch'), true);
    go.disabled = true;
    go.textContent = t('v.working');
    vaultReq('/rapi/vault/create', { password: pw }).then(function (j) {
      V.tok = j.token || '';
      V.parent = '';
      V.thumbs = false;
      codeScreen(j.code || '');
    }, function (e) {
      go.disabled = false;
      go.textContent = t('v.create');
      toastErr(e);
    });
  };
}

// The recovery code, shown this once.
function codeScreen(code) {
  var b = body('<div class="card vform" id="vCodeBox"><h2>' + esc(t('v.codeTitle')) + '</h2><p>' + esc(t('v.codeDesc')) + '</p>' +
    '<div class="vcode" id="vCode" role="button" tabindex="0">' + esc(code) + '</div><button type="button" class="btn" id="vCopy">' +
    esc(t('v.copy')) + '</button><label class="radio vgot"><input type="checkbox" id="vGot"><span>' + esc(t('v.codeGot')) + '</span></label>' +
    '<button type="button" class="btn primary wide" id="vOpen" disabled>' + esc(t('v.enter')) + '</button></div>');
  var copy = function () {
    copyText(code).then(function (ok) { if (ok) toast(t('v.copied')); else toast(t('v.copyFail'), true); });
  };
  b.querySelector('#vCode').onclick = copy;
  b.querySelector('#vCopy').onclick = copy;
  b.querySelector('#vGot').onchange = function () { $('vOpen').disabled = !this.checked; };
  b.querySelector('#vOpen').onclick = function () { if (V.tok) vaultList(); else vaultShow(); };
}

// --- the lock screen ---
function lockScreen() {
  var b = body('<div class="vlock" id="vLockBox"><div class="vlockico" aria-hidden="true">🔒</div><h2>' + esc(t('v.typeDigits')) + '</h2>' +
    '<button type="button" class="btn primary wide" id="vFace" hidden></button>' +
    '<div id="vPadBox"><div class="dots" id="vDots"></div><div class="keys" id="vKeys"></div></div>' +
    '<div id="vTextBox" hidden><label class="field"><span>' + esc(t('v.pwOld')) + '</span><input type="password" id="vPwText" ' +
    'autocomplete="current-password"></label><button type="button" class="btn primary wide" id="vTextGo">' + esc(t('v.unlock')) + '</button></div>' +
    '<div class="links"><button type="button" class="link" id="vUseText">' + esc(t('pn.useText')) + '</button>' +
    '<button type="button" class="link" id="vForgot">' + esc(t('v.forgot')) + '</button></div></div>');
  V.pad = makePad($('vDots'), $('vKeys'), 0, function (code) { unlock(code, false); });
  b.querySelector('#vUseText').onclick = function () {
    V.pad = null;
    $('vPadBox').hidden = true;
    $('vTextBox').hidden = false;
    this.hidden = true;
    $('vPwText').focus();
  };
  var textGo = function () { if (val('vPwText')) unlock(val('vPwText'), false); };
  b.querySelector('#vTextGo').onclick = textGo;
  b.querySelector('#vPwText').onkeydown = function (e) { if (e.key === 'Enter') textGo(); };
  b.querySelector('#vForgot').onclick = recoverSheet;
  faceLockOffer();
}
// The keypad takes a physical keyboard's digits, Backspace and Enter.
document.addEventListener('keydown', function (e) {
  var a = document.activeElement;
  if (!V.pad || !shownHere() || V.tok || PIN.mode || sheetOpen() || !$('vKeys') || !$('vKeys').offsetParent) return;
  if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA')) return;
  if (/^[0-9]$/.test(e.key)) V.pad.press(e.key);
  else if (e.key === 'Backspace') V.pad.press('B');
  else if (e.key === 'Enter') V.pad.press('OK');
  else return;
  e.preventDefault();
});

function opened(tok) {
  V.tok = tok || '';
  V.parent = '';
  V.crumbs = [];
  V.thumbs = false;
  V.pad = null;
  vaultList();
}
function unlock(pw, viaFace) {
  if (V.unlocking) return Promise.resolve();
  V.unlocking = true;
  if ($('vDots')) $('vDots').classList.add('dim');
  return vaultReq('/rapi/vault/unlock', { password: pw }).then(function (j) {
    V.unlocking = false;
    opened(j.token);
    if (!viaFace) faceOffer(pw);
  }, function (e) {
    V.unlocking = false;
    var dots = $('vDots');
    if (dots) { dots.classList.remove('dim'); shake(dots); }
    errBuzz();
    if (viaFace && e.code === 'vaultBadPw') {
      faceForget();
      toast(t('vf.stale', { k: faceKind() }), true);
    } else toastErr(e);
    if (V.pad) V.pad.reset();
    if ($('vPwText')) $('vPwText').value = '';
  });
}

function recoverSheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('v.recTitle')) + '</h3><p class="muted">' + esc(t('v.recDesc')) + '</p>' +
    '<label class="field"><span>' + esc(t('v.codeTitle')) + '</span><textarea id="vRecCode" rows="2" placeholder="XXXX-XXXX-…" ' +
    'autocapitalize="characters" autocomplete="off" spellcheck="false"></textarea></label>' + pwField('vRecPw1', 'v.newPw') + pwField('vRecPw2', 'v.pw2') +
    '<div class="btns"><button type="button" class="btn primary" id="vRecGo">' + esc(t('v.recGo')) + '</button><button type="button" class="btn" id="vRecX">' +
    esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#vRecX').onclick = closeSheet;
  var go = sh.querySelector('#vRecGo');
  go.onclick = function () {
    var pw = val('vRecPw1');
    if (pw !== val('vRecPw2')) return toast(t('v.pwMismatch'), true);
    go.disabled = true;
    vaultReq('/rapi/vault/recover', { code: val('vRecCode'), password: pw }).then(function (j) {
      closeSheet();
      toast(t('v.recDone'));
      opened(j.token);
      faceRefresh(pw);
    }, function (e) { go.disabled = false; toastErr(e); });
  };
}

// --- biometrics through the companion app ---
function faceKind() { return APP.bio === 'touch' ? 'Touch ID' : 'Face ID'; }
function faceAvail() { return IN_APP && !!APP.bio && !!APP.vaultFace && !!(ME && ME.id); }
function faceMsg(type, extra) {
  return Object.assign({ t: type, scope: ME.id, reason: t(type === 'vaultFaceSave' ? 'vf.reasonSave' : 'vf.reasonOpen') }, extra || {});
}
function faceHas() {
  if (!faceAvail()) return Promise.resolve(false);
  return appAsk(faceMsg('vaultFaceHas'), 'vaultFaceState').then(function (d) { V.faceOn = !!(d && d.on); return V.faceOn; });
}
function faceSave(pw) {
  return appAsk(faceMsg('vaultFaceSave', { key: pw }), 'vaultFaceSaved').then(function (d) { return d === true || !!(d && d.ok === true); });
}
function faceForget() {
  V.faceOn = false;
  if (faceAvail()) appSend(faceMsg('vaultFaceForget'));
}
function faceGo() {
  V.faceAt = Date.now();
  return appAsk(faceMsg('vaultFaceRead'), 'vaultFaceKey').then(function (d) {
    var key = d && typeof d.key === 'string' ? d.key : '';
    if (key && !V.tok) return unlock(key, true);
  });
}
// On the lock screen: the button when the app holds the passcode, started once by itself.
function faceLockOffer() {
  faceHas().then(function (on) {
    var b = $('vFace');
    if (!on || !b || V.tok) return;
    b.textContent = t('vf.open', { k: faceKind() });
    b.hidden = false;
    b.onclick = faceGo;
    if (Date.now() - V.faceAt > 1500) faceGo();
  });
}
function faceStore(pw) {
  return faceSave(pw).then(function (ok) {
    V.faceOn = ok;
    if (ok) toast(t('vf.onDone', { k: faceKind() }));
    else toast(t('vf.fail', { k: faceKind() }), true);
    return ok;
  });
}
// After a passcode unlock: the offer, unless declined on this device or already on.
function faceOffer(pw) {
  if (!faceAvail() || lsGet('vfNo:' + ME.id) === '1') return;
  faceHas().then(function (on) {
    if (on || !V.tok) return;
    var k = faceKind();
    var sh = openSheet('<h3 class="stitle">' + esc(t('vf.offerT', { k: k })) + '</h3><p class="muted">' + esc(t('vf.offerD', { k: k })) + '</p>' +
      '<div class="btns"><button type="button" class="btn primary" id="vfOn">' + esc(t('vf.on')) + '</button><button type="button" class="btn" id="vfNo">' +
      esc(t('vf.later')) + '</button></div>');
    sh.querySelector('#vfNo').onclick = function () { lsSet('vfNo:' + ME.id, '1'); closeSheet(); };
    sh.querySelector('#vfOn').onclick = function () { closeSheet(); faceStore(pw); };
  });
}
// A new passcode replaces the stored copy; a copy that cannot be replaced is dropped.
function faceRefresh(pw) {
  faceHas().then(function (on) {
    if (!on) return;
    faceSave(pw).then(function (ok) {
      if (ok) return;
      faceForget();
      toast(t('vf.stale', { k: faceKind() }), true);
    });
  });
}

// --- listing ---
function viewGet() {
  var v = {};
  try { v = JSON.parse(lsGet('thView:vault') || '{}') || {}; } catch (e) {}
  return { view: v.view || 'list', sort: ['name', 'mtime', 'size', 'kind'].indexOf(v.sort) >= 0 ? v.sort : 'name', desc: v.desc === true };
}
function viewSet(v) { lsSet('thView:vault', JSON.stringify(v)); }
var COLL = null;
function nameCmp(a, b) {
  if (COLL === null) {
    try { COLL = new Intl.Collator(LANG || undefined, { numeric: true, sensitivity: 'base' }); } catch (e) { COLL = false; }
  }
  a = String(a || '');
  b = String(b || '');
  return (COLL ? COLL.compare(a, b) : 0) || (a < b ? -1 : a > b ? 1 : 0);
}
function kindRank(k) { var i = KIND_ORDER.indexOf(k); return i < 0 ? KIND_ORDER.length : i; }
// Folders first; then the chosen key with the name second, reversed when descending.
function sortVault(items, view) {
  var sign = view.desc ? -1 : 1, key = view.sort;
  return items.slice().sort(function (a, b) {
    var fa = a.kind === 'folder', fb = b.kind === 'folder';
    if (fa !== fb) return fa ? -1 : 1;
    var d = 0;
    if (key === 'mtime') d = (a.mtime || 0) - (b.mtime || 0);
    else if (key === 'size') d = (a.size || 0) - (b.size || 0);
    else if (key === 'kind') d = kindRank(a.kind) - kindRank(b.kind);
    return (d || nameCmp(a.name, b.name)) * sign;
  });
}
function localTime(sec) {
  if (!sec) return '';
  var d = new Date(sec * 1000);
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

function vaultList() {
  frame();
  if (!V.tok) return vaultShow();
  var seq = ++V.seq;
  head(V.crumbs.length ? V.crumbs[V.crumbs.length - 1].name : t('v.title'), true);
  if (!$('vList')) body('<div class="spin"></div>');
  return vaultReq('/rapi/vault/list?parent=' + q(V.parent)).then(function (j) {
    if (seq !== V.seq || !V.tok) return;
    V.items = (j.items || []).map(function (it) { return Object.assign({}, it, { when: localTime(it.mtime) }); });
    V.crumbs = j.crumbs || [];
    draw();
  }, function (e) {
    toastErr(e);
    if (seq === V.seq && V.tok) note(e.message, 'vErr');
  });
}

function rowHtml(it, i) {
  var folder = it.kind === 'folder';
  var sub = folder ? it.when : [fmtBytes(it.size) || '0 B', it.when].filter(Boolean).join(' · ');
  return '<div class="ent lrow" data-i="' + i + '" tabindex="0" role="button"><span class="ico">' + (ICONS[it.kind] || '📄') +
    '</span><span class="tx"><b class="nm">' + esc(it.name) + '</b><span class="muted">' + esc(sub) + '</span></span>' +
    '<button type="button" class="more" data-more="' + i + '" aria-label="⋯">⋯</button></div>';
}
function tileHtml(it, i) {
  return '<div class="tile vtile" data-i="' + i + '" tabindex="0" role="button"><span class="pic"><img alt="" loading="lazy" src="' +
    esc(vaultUrl('/rapi/vault/thumb', { id: it.id })) + '">' + (it.kind === 'video' ? '<span class="vplay" aria-hidden="true">▶</span>' : '') +
    '</span><span class="nm">' + esc(it.name) + '</span></div>';
}

function draw() {
  var view = viewGet(), items = sortVault(V.items, view);
  V.shown = items;
  head(V.crumbs.length ? V.crumbs[V.crumbs.length - 1].name : t('v.title'), true);
  var html = '';
  if (policyOff()) html += '<p class="infobox" id="vOffNote">' + esc(t('pol.vaultOffIn')) + '</p>';
  else {
    if (hooks.vaultAddOpen) html += '<button type="button" class="btn wide" id="vAdd">' + esc(t('v.addNas')) + '</button>';
    html += '<p class="muted small" id="vHint">' + esc(t('v.hint')) + '</p>';
  }
  if (items.length > 1) {
    html += '<div class="viewbar" id="vView"><label class="sortl"><span>' + esc(t('vw.sortBy')) + '</span><select id="vSort">' +
      ['name', 'mtime', 'size', 'kind'].map(function (k) {
        return '<option value="' + k + '"' + (view.sort === k ? ' selected' : '') + '>' + esc(t('vw.' + k)) + '</option>';
      }).join('') + '</select></label><button type="button" class="vb" id="vDir" aria-label="' + esc(t(view.desc ? 'vw.desc' : 'vw.asc')) +
      '" title="' + esc(t(view.desc ? 'vw.desc' : 'vw.asc')) + '">' + (view.desc ? '↓' : '↑') + '</button></div>';
  }
  if (!items.length) html += '<div class="card muted vnote" id="vEmpty">' + esc(t('v.empty')) + '</div><p class="muted small">' + esc(t('v.howMove')) + '</p>';
  var grid = function (it) { return V.thumbs && (it.kind === 'image' || it.kind === 'video'); };
  var dirs = '', tiles = '', rows = '';
  items.forEach(function (it, i) {
    if (it.kind === 'folder') dirs += rowHtml(it, i);
    else if (grid(it)) tiles += tileHtml(it, i);
    else rows += rowHtml(it, i);
  });
  html += '<div id="vList">' + (dirs ? '<div class="card list" id="vDirs">' + dirs + '</div>' : '') +
    (tiles ? '<div class="tiles" id="vGrid">' + tiles + '</div>' : '') + (rows ? '<div class="card list" id="vRows">' + rows + '</div>' : '') + '</div>';
  var b = body(html);
  if ($('vAdd')) $('vAdd').onclick = function () { hooks.vaultAddOpen(); };
  if ($('vSort')) $('vSort').onchange = function () {
    var v = viewGet();
    v.sort = this.value;
    v.desc = v.sort === 'mtime' || v.sort === 'size';
    viewSet(v);
    draw();
  };
  if ($('vDir')) $('vDir').onclick = function () { var v = viewGet(); v.desc = !v.desc; viewSet(v); draw(); };
  b.querySelectorAll('[data-more]').forEach(function (el) {
    el.onclick = function (e) { e.stopPropagation(); itemSheet(items[Number(el.getAttribute('data-more'))]); };
  });
  b.querySelectorAll('[data-i]').forEach(function (el) {
    var it = items[Number(el.getAttribute('data-i'))];
    el.onclick = function () { if (el.dataset.held) { delete el.dataset.held; return; } itemOpen(it); };
    if (el.classList.contains('tile')) holdWire(el, it);
  });
}
// A long press on a grid tile opens its sheet.
function holdWire(el, it) {
  var timer = 0;
  var stop = function () { clearTimeout(timer); };
  el.addEventListener('pointerdown', function () {
    stop();
    timer = setTimeout(function () { el.dataset.held = '1'; itemSheet(it); }, 600);
  });
  ['pointerup', 'pointerleave', 'pointercancel'].forEach(function (ev) { el.addEventListener(ev, stop); });
  el.addEventListener('contextmenu', function (e) { e.preventDefault(); stop(); itemSheet(it); });
}
function itemOpen(it) {
  if (it.kind === 'folder') {
    V.parent = it.id;
    return vaultList();
  }
  if (hooks.vaultFileOpen) return hooks.vaultFileOpen(it, V.shown);
  itemSheet(it);
}

// --- navigation and locking ---
function goBack() {
  if (V.tok && V.parent) {
    var c = V.crumbs;
    V.parent = c.length >= 2 ? c[c.length - 2].id : '';
    return vaultList();
  }
  vaultLock(true);
  showTab('tBrowse');
}
// Forgets the token, the listing and the grid, and tells the server; quiet skips the toast.
function vaultLock(quiet) {
  var tok = V.tok;
  forget();
  if (tok) {
    fetch('/rapi/vault/lock', { method: 'POST', credentials: 'same-origin', body: '{}',
      headers: { 'X-TH': '1', 'Content-Type': 'application/json', 'X-Vault': tok } }).catch(function () {});
    if (!quiet) toast(t('v.locked'));
  }
  if (shownHere()) vaultShow();
}
function forget() {
  var had = !!V.tok;
  V.tok = '';
  V.items = [];
  V.shown = [];
  V.crumbs = [];
  V.parent = '';
  V.thumbs = false;
  if (had && hooks.vaultViewerClose) try { hooks.vaultViewerClose(); } catch (e) {}
  if (had && shownHere() && sheetOpen() && !upRunning()) closeSheet();
}
// The server ended the session (its idle limit, a restart): back to the lock screen.
function lockedByServer() {
  if (!V.tok) return;
  forget();
  if (shownHere()) vaultShow();
}
document.addEventListener('visibilitychange', function () {
  if (document.hidden) { V.hiddenAt = Date.now(); return; }
  var away = V.hiddenAt ? Date.now() - V.hiddenAt : 0;
  V.hiddenAt = 0;
  if (V.tok && away > HIDDEN_LOCK_MS) vaultLock(false);
});

// --- the item sheet, names, the grid ---
function itemSheet(it) {
  var dir = it.kind === 'folder';
  var sh = openSheet('<h3 class="stitle nm">' + esc(it.name) + '</h3><div class="choices">' +
    (dir ? '' : '<a class="choice" id="viDl" download href="' + esc(vaultUrl('/rapi/vault/file', { id: it.id, dl: '1' })) + '">' + esc(t('v.download')) + '</a>') +
    '<button type="button" class="choice" id="viRen">' + esc(t('v.rename')) + '</button><button type="button" class="choice danger" id="viDel">' +
    esc(t('v.delete')) + '</button></div>');
  if (!dir) sh.querySelector('#viDl').onclick = function () { setTimeout(closeSheet, 300); };
  sh.querySelector('#viRen').onclick = function () {
    nameSheet(t('v.rename'), it.name, !dir).then(function (name) {
      if (name === null || name === it.name) return;
      vaultReq('/rapi/vault/rename', { id: it.id, name: name }).then(vaultList, toastErr);
    });
  };
  sh.querySelector('#viDel').onclick = function () {
    confirmSheet(t(dir ? 'v.delDirQ' : 'v.delQ', { name: it.name }), t('v.delete'), true).then(function (ok) {
      if (ok) vaultReq('/rapi/vault/delete', { ids: [it.id] }).then(vaultList, toastErr);
    });
  };
}
// A sheet asking for a name; resolves the trimmed name, or null when cancelled.
function nameSheet(title, value, keepExt) {
  return new Promise(function (resolve) {
    var done = false;
    var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3><label class="field"><input id="vName" maxlength="255" autocomplete="off"></label>' +
      '<div class="btns"><button type="button" class="btn primary" id="vNameOk">' + esc(t('common.ok')) + '</button><button type="button" class="btn" id="vNameX">' +
      esc(t('common.cancel')) + '</button></div>', function () { if (!done) { done = true; resolve(null); } });
    var inp = sh.querySelector('#vName');
    inp.value = value || '';
    var ok = function () {
      var v = inp.value.trim();
      if (!v) return;
      done = true;
      closeSheet();
      resolve(v);
    };
    sh.querySelector('#vNameOk').onclick = ok;
    sh.querySelector('#vNameX').onclick = closeSheet;
    inp.onkeydown = function (e) { if (e.key === 'Enter') ok(); };
    setTimeout(function () {
      inp.focus();
      var dot = keepExt ? inp.value.lastIndexOf('.') : -1;
      inp.setSelectionRange(0, dot > 0 ? dot : inp.value.length);
    }, 30);
  });
}
function newFolder() {
  nameSheet(t('v.newDir'), '', false).then(function (name) {
    if (name !== null) vaultReq('/rapi/vault/mkdir', { parent: V.parent, name: name }).then(vaultList, toastErr);
  });
}
function thumbsFlip() {
  V.thumbs = !V.thumbs;
  toast(t(V.thumbs ? 'v.thumbsShown' : 'v.thumbsHidden'));
  draw();
}

// --- uploads ---
function upErr(msg, perm) {
  var e = new Error(msg);
  e.perm = !!perm;
  return e;
}
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
function mayUpload() { return !!V.tok && !policyOff(); }
function uploadButton() {
  if (upRunning()) return toast(t('up.busy'), true);
  var appDir = IN_APP && APP.build >= 99;
  if (!appDir && !browserFolders()) return pickFiles(false);
  var sh = openSheet('<h3 class="stitle nm">' + esc(t('up.title', { name: $('vTitle').textContent })) + '</h3><div class="choices">' +
    '<button type="button" class="choice" id="vUpFiles">' + esc(t('upf.files')) + '</button><button type="button" class="choice" id="vUpDir">' +
    esc(t('upf.folder')) + '</button><button type="button" class="choice" id="vUpX">' + esc(t('common.cancel')) + '</button></div><p class="muted small">' +
    esc(t('upf.hint')) + '</p>');
  sh.querySelector('#vUpX').onclick = closeSheet;
  sh.querySelector('#vUpFiles').onclick = function () { closeSheet(); pickFiles(false); };
  sh.querySelector('#vUpDir').onclick = function () {
    closeSheet();
    // The app reads and sends the folder itself, with the session it is given.
    if (appDir) return appSend({ t: 'upFolder', vault: true, vt: V.tok, parent: V.parent, name: $('vTitle').textContent });
    pickFiles(true);
  };
}
function pickFiles(dir) {
  var inp = h('input');
  inp.type = 'file';
  inp.multiple = true;
  if (dir) inp.webkitdirectory = true;
  inp.style.display = 'none';
  document.body.appendChild(inp);
  inp.onchange = function () {
    var files = Array.prototype.slice.call(inp.files || []);
    inp.remove();
    files.forEach(function (f) {
      var rel = f.webkitRelativePath || '';
      f._sub = rel ? rel.split('/').slice(0, -1).join('/') : '';
    });
    files = files.filter(dotFree);
    if (files.length) vaultUploadFiles(files);
  };
  inp.addEventListener('cancel', function () { inp.remove(); });
  inp.click();
}

// Sends files (each may name its sub-folder in _sub) into the listed folder, one upload at a time.
function vaultUploadFiles(files) {
  if (upRunning()) return toast(t('up.busy'), true);
  if (!mayUpload()) return;
  var top = V.parent, dirs = {}, batch = { locked: false };
  // The id of a sub-folder path: an entry of exactly that name is reused, else it is made.
  var folderOf = function (sub) {
    if (!sub) return Promise.resolve(top);
    if (!dirs[sub]) {
      var i = sub.lastIndexOf('/'), up = i < 0 ? '' : sub.slice(0, i), name = sub.slice(i + 1);
      dirs[sub] = folderOf(up).then(function (pid) {
        return vaultReq('/rapi/vault/list?parent=' + q(pid)).then(function (j) {
          var hit = (j.items || []).find(function (x) { return x.kind === 'folder' && x.name === name; });
          if (hit) return hit.id;
          return vaultReq('/rapi/vault/mkdir', { parent: pid, name: name }).then(function (r) { return r.id; });
        });
      });
      // A folder that failed is asked for again by the next file.
      dirs[sub].catch(function () { delete dirs[sub]; });
    }
    return dirs[sub];
  };
  return upPanel({
    files: files, title: t('up.title', { name: $('vTitle').textContent }),
    send: function (item, show) {
      if (batch.locked || !V.tok) return Promise.reject(upErr(t('err.vaultLocked'), true));
      return folderOf(item.file._sub || '').then(function (pid) {
        return sendFile(item, pid, show, batch);
      }, function (e) {
        if (raiseLocked(e, batch)) throw upErr(e.message, true);
        throw upErr(e.message, e.code !== 'net');
      });
    },
    end: function () { if (shownHere()) { if (V.tok) vaultList(); else vaultShow(); } },
  });
}
function raiseLocked(e, batch) {
  if (e.code !== 'vaultLocked') return false;
  batch.locked = true;
  return true;
}
// One file in parts; the item keeps uid and offset, so a resumed file goes on where it stopped.
function sendFile(item, parent, show, batch) {
  var f = item.file, size = f.size, gaps = 0, fails = 0, restarted = false;
  if (!item.uid) item.voff = 0;
  var url = function (at) {
    return '/rapi/vault/upload?parent=' + q(parent) + '&name=' + q(f.name) + '&uid=' + q(item.uid || '') + '&offset=' + at + '&total=' + size;
  };
  var again = function () {
    fails++;
    if (fails > 6) return Promise.reject(upErr(t('err.net'), false));
    show(item.voff, t('up.retry'));
    return sleep(Math.min(1500 * fails, 15000)).then(step);
  };
  var step = function () {
    if (batch.locked || !V.tok) return Promise.reject(upErr(t('err.vaultLocked'), true));
    var at = item.voff || 0, end = Math.min(at + PART, size), part = f.slice(at, end);
    var read = part.arrayBuffer ? part.arrayBuffer() : new Response(part).arrayBuffer();
    return read.then(null, function () {
      var e = upErr(t('err.readFail'), false);
      e.read = true;
      throw e;
    }).then(function (buf) {
      return sendChunk(url(at), buf, function (n) { show(at + n); }, { 'X-Vault': V.tok });
    }).then(function (r) {
      var st = r.status, j = r.j, raw = typeof j.error === 'string' ? j.error : '', code = codeOf(raw);
      if (st === 409 && typeof j.have === 'number') {
        if (++gaps > 6) throw upErr(t('err.uploadGap'), false);
        item.voff = j.have >= 0 && j.have <= size ? j.have : 0;
        if (typeof j.uid === 'string' && j.uid) item.uid = j.uid;
        return step();
      }
      if (st === 0 || st >= 500) return again();
      if (code === 'vaultLocked') {
        batch.locked = true;
        lockedByServer();
        throw upErr(errText(raw), true);
      }
      if (code === 'badAction' && item.uid && !restarted) {
        // The server's half of the upload has expired: the file starts again.
        restarted = true;
        item.uid = '';
        item.voff = 0;
        return step();
      }
      if (st < 200 || st >= 300 || raw) throw upErr(raw ? errText(raw) : 'HTTP ' + st, true);
      fails = 0;
      if (j.uid) item.uid = j.uid;
      item.voff = typeof j.done === 'number' ? j.done : end;
      show(item.voff);
      if (j.id) return j.name || f.name;
      if (item.voff >= size) throw upErr(t('err.uploadGap'), false);
      return step();
    }, function (e) {
      if (e.perm || e.read) throw e;
      return again();
    });
  };
  return step();
}

// --- drops on the page while the tab is open and unlocked ---
var DD = { over: null, timer: 0 };
function dropHere(e) { return shownHere() && hasFiles(e) && mayUpload() && !PIN.mode; }
function overlay(on) {
  clearTimeout(DD.timer);
  if (!DD.over) {
    DD.over = h('div', 'ddover');
    DD.over.id = 'vDrop';
    DD.over.appendChild(h('div', 'ddbox'));
    document.body.appendChild(DD.over);
  }
  DD.over.className = on ? 'ddover on' : 'ddover';
  if (!on) return;
  DD.over.firstChild.textContent = t('dd.dropVault', { name: $('vTitle').textContent });
  DD.timer = setTimeout(function () { overlay(false); }, 250);
}
// Taken before the Files tab's own drop handling, which belongs to its folders.
['dragenter', 'dragover'].forEach(function (ev) {
  window.addEventListener(ev, function (e) {
    if (!dropHere(e)) return;
    e.preventDefault();
    e.stopPropagation();
    overlay(true);
  }, true);
});
window.addEventListener('drop', function (e) {
  if (!dropHere(e)) return;
  e.preventDefault();
  e.stopPropagation();
  overlay(false);
  if (upRunning()) return toast(t('up.busy'), true);
  droppedFiles(e.dataTransfer).then(function (files) { if (files.length) vaultUploadFiles(files); });
}, true);

// --- settings ---
function settingsSheet() {
  faceHas().then(function (on) {
    var k = faceKind();
    var sh = openSheet('<h3 class="stitle">' + esc(t('vs.title')) + '</h3>' + (faceAvail() ? '<label class="switch row"><input type="checkbox" id="vsFace"' +
      (on ? ' checked' : '') + '><span class="knob"></span><span>' + esc(t('vf.toggle', { k: k })) + '</span></label>' : '') +
      '<div class="choices"><button type="button" class="choice" id="vsPw">' + esc(t('v.changePw')) + '</button><button type="button" class="choice" id="vsDecoy">' +
      esc(t('dc.title')) + '</button><button type="button" class="choice" id="vsEntry">' + esc(t('ve.title')) + '</button><button type="button" class="choice" id="vsX">' +
      esc(t('common.close')) + '</button></div>');
    sh.querySelector('#vsX').onclick = closeSheet;
    sh.querySelector('#vsPw').onclick = changePwSheet;
    sh.querySelector('#vsDecoy').onclick = decoySheet;
    sh.querySelector('#vsEntry').onclick = entrySheet;
    var sw = sh.querySelector('#vsFace');
    if (sw) sw.onchange = function () {
      if (!sw.checked) {
        faceForget();
        return toast(t('vf.offDone', { k: k }));
      }
      sw.checked = false;
      faceCheckSheet();
    };
  });
}
// Turning biometrics on: the passcode is checked with a session of its own, closed at once.
function faceCheckSheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('vf.toggle', { k: faceKind() })) + '</h3>' + pwField('vfPw', 'v.pwOld', 'current-password') +
    '<div class="btns"><button type="button" class="btn primary" id="vfGo">' + esc(t('vf.on')) + '</button><button type="button" class="btn" id="vfX">' +
    esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#vfX').onclick = closeSheet;
  var go = sh.querySelector('#vfGo');
  go.onclick = function () {
    var pw = val('vfPw');
    if (!pw) return;
    go.disabled = true;
    vaultReq('/rapi/vault/unlock', { password: pw }, '').then(function (j) {
      vaultReq('/rapi/vault/lock', {}, j.token || '').catch(function () {});
      closeSheet();
      return faceStore(pw);
    }, function (e) { go.disabled = false; toastErr(e); });
  };
}
function changePwSheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('v.changePw')) + '</h3>' + pwField('vCpOld', 'v.oldPw', 'current-password') + pwField('vCpNew1', 'v.newPw') +
    pwField('vCpNew2', 'v.pw2') + '<div class="btns"><button type="button" class="btn primary" id="vCpGo">' + esc(t('common.ok')) +
    '</button><button type="button" class="btn" id="vCpX">' + esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#vCpX').onclick = closeSheet;
  var go = sh.querySelector('#vCpGo');
  go.onclick = function () {
    var pw = val('vCpNew1');
    if (pw !== val('vCpNew2')) return toast(t('v.pwMismatch'), true);
    go.disabled = true;
    vaultReq('/rapi/vault/changepw', { password: val('vCpOld'), newPassword: pw }).then(function () {
      closeSheet();
      toast(t('v.pwChanged'));
      faceRefresh(pw);
    }, function (e) { go.disabled = false; toastErr(e); });
  };
}
// Reads only "set", "folder" and "label" of the reply.
function decoySheet() {
  vaultReq('/rapi/vault/decoy').then(function (j) {
    var set = !!j.set, label = j.label || (j.folder ? pathLabel(j.folder) : '');
    var sh = openSheet('<h3 class="stitle">' + esc(t('dc.title')) + '</h3><p id="dcState">' + esc(set ? t('dc.on', { f: label }) : t('dc.off')) +
      '</p><p class="muted">' + esc(t('dc.how')) + '</p><div class="choices"><button type="button" class="choice" id="dcSet">' +
      esc(t(set ? 'dc.change' : 'dc.setup')) + '</button>' + (set ? '<button type="button" class="choice danger" id="dcOff">' + esc(t('dc.turnOff')) + '</button>' : '') +
      '<button type="button" class="choice" id="dcX">' + esc(t('common.cancel')) + '</button></div>');
    sh.querySelector('#dcX').onclick = closeSheet;
    sh.querySelector('#dcSet').onclick = function () {
      closeSheet();
      var root = (ME && ME.root) || '';
      pickFolder(root, decoyPwSheet, null, root, false, { title: t('dc.pickHint'), use: t('dc.useThis'), mine: !(ME && ME.role === 'admin') });
    };
    if (set) sh.querySelector('#dcOff').onclick = function () {
      confirmSheet(t('dc.offQ'), t('dc.turnOff'), true).then(function (ok) {
        if (ok) vaultReq('/rapi/vault/decoy', { off: true }).then(function () { toast(t('dc.offDone')); }, toastErr);
      });
    };
  }, toastErr);
}
function decoyPwSheet(folder) {
  var sh = openSheet('<h3 class="stitle">' + esc(t('dc.setTitle')) + '</h3><p class="nm" id="dcFolder">' + esc(t('dc.folder', { f: pathLabel(folder) })) +
    '</p><p class="muted">' + esc(t('dc.desc')) + '</p>' + pwField('dcPw1', 'dc.pw') + pwField('dcPw2', 'v.pw2') + '<p class="redbox">' +
    esc(t('dc.warn')) + '</p><div class="btns"><button type="button" class="btn primary" id="dcSave">' + esc(t('dc.save')) +
    '</button><button type="button" class="btn" id="dcPwX">' + esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#dcPwX').onclick = closeSheet;
  var go = sh.querySelector('#dcSave');
  go.onclick = function () {
    var pw = val('dcPw1');
    if (pw !== val('dcPw2')) return toast(t('v.pwMismatch'), true);
    go.disabled = true;
    vaultReq('/rapi/vault/decoy', { password: pw, folder: folder }).then(function () {
      closeSheet();
      toast(t('dc.saved'));
    }, function (e) { go.disabled = false; toastErr(e); });
  };
}
function entrySheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('ve.title')) + '</h3><p class="muted">' + esc(t('ve.how')) + '</p><label class="switch row">' +
    '<input type="checkbox" id="veShow"' + (lsGet('thVaultShow') === '1' ? ' checked' : '') + '><span class="knob"></span><span>' + esc(t('ve.show')) +
    '</span></label><p class="muted small">' + esc(t('ve.showHint')) + '</p><div class="btns"><button type="button" class="btn primary" id="veOk">' +
    esc(t('common.ok')) + '</button></div>');
  sh.querySelector('#veOk').onclick = function () {
    lsSet('thVaultShow', $('veShow').checked ? '1' : '0');
    closeSheet();
    toast(t('ve.saved'));
    if (hooks.browseStale) hooks.browseStale();
  };
}

// --- entrances ---
function vaultOpen() {
  V.parent = '';
  if (shownHere()) vaultShow();
  else showTab('tVault');
}
hooks.vaultOpen = vaultOpen;
// The Files tab's "Vault" root row, on devices that show the entrance.
hooks.vaultRow = function (box) {
  var on = lsGet('thVaultShow') === '1';
  box.hidden = !on;
  box.innerHTML = on ? '<button type="button" class="row" id="brVaultRow"><span class="ico">🔒</span><span class="tx"><b>' + esc(t('ve.row')) +
    '</b><span class="muted">' + esc(t('ve.rowSub')) + '</span></span><span class="chev">›</span></button>' : '';
  if (on) box.querySelector('button').onclick = vaultOpen;
};
TAB_LOAD.tVault = function () {
  V.parent = V.tok ? V.parent : '';
  vaultShow();
};
// Leaving the tab locks it: nothing of the vault stays open behind another tab.
TAB_LEAVE.tVault = function () { if (V.tok) vaultLock(true); };
TAB_BACK.tVault = goBack;
LOCK_HOOKS.push(function () { if (V.tok) vaultLock(true); });

// The app's stored passcode when its face unlock is on, else ''.
function vaultFaceKey() {
  return faceHas().then(function (on) {
    if (!on) return '';
    return appAsk(faceMsg('vaultFaceRead'), 'vaultFaceKey').then(function (d) { return d && typeof d.key === 'string' ? d.key : ''; });
  }).catch(function () { return ''; });
}

export { V as VAULT, itemSheet as vaultItemSheet, vaultFaceKey, vaultList, vaultLock, vaultReq, vaultShow, vaultUploadFiles, vaultUrl };
