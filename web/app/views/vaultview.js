// What opening a vault file shows: the full-screen viewer over the pictures, videos and audio
// of the listed folder (videos through the common player, from the vault's own routes), and the
// document sheet for everything else. Nothing decrypted outlives a close or a lock.
import { errText } from '../core/api.js';
import { esc, fmtBytes } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { closeSheet, openSheet, tabTrap } from '../ui/sheets.js';
import { playVideo, vqGet } from './play.js';
import { VAULT, vaultItemSheet, vaultReq, vaultUrl } from './vault.js';

var MEDIA = ['image', 'video', 'audio'];
var DIRECT = /\.(jpe?g|png|gif|webp|avif|bmp)$/i;
// list and i: the media entries and the one shown; player: the common player's handle;
// seq: the number of the entry last asked for, so late answers are dropped; doc: the open
// document sheet's object URL.
var W = { list: [], i: 0, on: false, player: null, seq: 0, from: null, doc: '' };

function layer() {
  var el = document.getElementById('vaultViewer');
  if (el) return el;
  el = document.createElement('div');
  el.id = 'vaultViewer';
  el.className = 'viewer';
  el.tabIndex = -1;
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-modal', 'true');
  el.hidden = true;
  el.innerHTML = '<div class="vstage" id="vvStage"></div>' +
    '<div class="vtop"><button type="button" class="vbtn" id="vvClose" aria-label="' + esc(t('v.close')) + '">✕</button>' +
    '<span class="grow nm" id="vvName"></span>' +
    '<a class="vbtn" id="vvDl" aria-label="' + esc(t('v.dl')) + '">⤓</a>' +
    '<button type="button" class="vbtn" id="vvMore" aria-label="⋯">⋯</button></div><div id="vvQ"></div>' +
    '<button type="button" class="vbtn vside" id="vvPrev" aria-label="' + esc(t('v.prev')) + '">‹</button>' +
    '<button type="button" class="vbtn vside" id="vvNext" aria-label="' + esc(t('v.next')) + '">›</button>';
  document.body.appendChild(el);
  el.querySelector('#vvClose').onclick = viewerClose;
  el.querySelector('#vvPrev').onclick = function () { step(-1); };
  el.querySelector('#vvNext').onclick = function () { step(1); };
  el.querySelector('#vvMore').onclick = function () { var it = W.list[W.i]; viewerClose(); vaultItemSheet(it); };
  return el;
}

function fileOpen(item, items) {
  if (MEDIA.indexOf(item.kind) < 0) return docSheet(item);
  var list = (items || []).filter(function (x) { return MEDIA.indexOf(x.kind) >= 0; });
  var i = list.findIndex(function (x) { return x.id === item.id; });
  if (i < 0) { list = [item]; i = 0; }
  W.list = list;
  W.i = i;
  if (!W.on) W.from = document.activeElement;
  W.on = true;
  var el = layer();
  el.hidden = false;
  el.focus();
  show();
}

function playerStop() {
  if (W.player) try { W.player.stop(); } catch (e) {}
  W.player = null;
}
function stageNote(stage, text) {
  stage.innerHTML = '<p class="plnote muted" id="vvErr">' + esc(text) + '</p>';
}

function show() {
  var el = layer(), it = W.list[W.i], seq = ++W.seq;
  var stage = el.querySelector('#vvStage'), qbox = el.querySelector('#vvQ');
  playerStop();
  stage.innerHTML = '';
  qbox.innerHTML = '';
  stage.setAttribute('data-kind', it.kind);
  el.querySelector('#vvName').textContent = it.name;
  el.querySelector('#vvDl').href = vaultUrl('/rapi/vault/file', { id: it.id, dl: '1' });
  el.querySelector('#vvDl').setAttribute('download', it.name);
  el.querySelector('#vvPrev').hidden = W.i <= 0;
  el.querySelector('#vvNext').hidden = W.i >= W.list.length - 1;
  if (it.kind === 'image') {
    var img = document.createElement('img');
    img.id = 'vvImg';
    img.alt = '';
    img.onerror = function () { if (seq === W.seq && W.on) stageNote(stage, t('err.noPreview')); };
    img.src = DIRECT.test(it.name) ? vaultUrl('/rapi/vault/file', { id: it.id }) : vaultUrl('/rapi/vault/thumb', { id: it.id, s: '2048' });
    stage.appendChild(img);
    return;
  }
  if (it.kind === 'audio') {
    var a = document.createElement('audio');
    a.id = 'vvAudio';
    a.controls = true;
    a.autoplay = true;
    a.setAttribute('playsinline', '');
    a.src = vaultUrl('/rapi/vault/file', { id: it.id });
    stage.appendChild(a);
    return;
  }
  stage.innerHTML = '<div class="spin"></div>';
  vaultReq(vaultUrl('/rapi/vault/vinfo', { id: it.id })).then(function (info) {
    if (seq !== W.seq || !W.on) return;
    var box = document.createElement('div');
    box.className = 'plbox';
    box.id = 'vvPlay';
    stage.innerHTML = '';
    stage.appendChild(box);
    W.player = playVideo({ path: it.id, name: it.name }, info, vqGet(), 0, {
      box: box, menuBox: qbox, urls: sources(),
      onRestart: function (next) { W.player = next; },
    });
  }, function (e) {
    if (seq === W.seq && W.on) stageNote(stage, e.message);
  });
}

// The common player's four addresses for a vault entry; its "path" is the entry's id.
function sources() {
  return {
    raw: function (id) { return vaultUrl('/rapi/vault/file', { id: id }); },
    master: function (id, level) { return vaultUrl('/rapi/vault/hls/master.m3u8', { id: id, q: level }); },
    index: function (id, level) { return vaultUrl('/rapi/vault/hls/index.m3u8', { id: id, q: level }); },
    stream: function (id, at, copy, level) {
      var p = { id: id, t: Math.max(0, Number(at) || 0).toFixed(1) };
      if (copy) p.copy = '1';
      p.q = level;
      return vaultUrl('/rapi/vault/vstream', p);
    },
  };
}

function step(d) {
  var n = W.i + d;
  if (!W.on || n < 0 || n >= W.list.length) return;
  W.i = n;
  show();
}

function viewerClose() {
  var el = document.getElementById('vaultViewer');
  W.seq++;
  playerStop();
  if (el) {
    el.hidden = true;
    el.querySelector('#vvStage').innerHTML = '';
    el.querySelector('#vvQ').innerHTML = '';
    el.querySelector('#vvDl').removeAttribute('href');
  }
  var was = W.on;
  W.on = false;
  W.list = [];
  if (was && W.from && W.from.focus && document.contains(W.from)) try { W.from.focus(); } catch (e) {}
  W.from = null;
}

document.addEventListener('keydown', function (e) {
  if (!W.on) return;
  if (e.key === 'Escape') { e.preventDefault(); viewerClose(); } else if (e.key === 'ArrowLeft') step(-1);
  else if (e.key === 'ArrowRight') step(1);
  else if (e.key === 'Tab') tabTrap(e, layer());
});

// --- the document sheet ---
function wide() { return window.innerWidth >= 900; }
function docFrame(url) {
  if (wide()) return '<iframe class="pvframe" id="pvFrame" src="' + esc(url) + '"></iframe>';
  return '<a class="card pvopen" id="pvOpen" target="_blank" rel="noopener" href="' + esc(url) + '"><span class="ico">📕</span><b>' +
    esc(t('act.open')) + '</b></a>';
}
function docRelease() {
  if (W.doc) URL.revokeObjectURL(W.doc);
  W.doc = '';
}

function docSheet(it) {
  docRelease();
  var meta = [fmtBytes(it.size), it.when || ''].filter(Boolean).join(' · ');
  var dl = vaultUrl('/rapi/vault/file', { id: it.id, dl: '1' });
  var sh = openSheet('<h3 class="stitle nm">' + esc(it.name) + '</h3><div class="pvbox" id="pvBox"><div class="spin"></div></div>' +
    '<p class="muted pvmeta" id="pvMeta">' + esc(meta) + '</p><div class="choices"><a class="choice" id="pvDl" download href="' + esc(dl) + '">' +
    esc(t('v.download')) + '</a></div>', docRelease);
  var box = sh.querySelector('#pvBox'), tok = VAULT.tok;
  var live = function () { return document.contains(box) && VAULT.tok === tok; };
  var showHtml = function (html) { if (live()) box.innerHTML = html; };
  var fail = function (e) { showHtml('<p class="errline" id="pvErr">' + esc(e && e.message ? e.message : String(e)) + '</p>'); };
  vaultReq(vaultUrl('/rapi/vault/preview', { id: it.id })).then(function (j) {
    if (!live()) return;
    var kind = j.kind || '';
    box.setAttribute('data-kind', kind);
    var doc = vaultUrl('/rapi/vault/preview', { id: it.id, as: 'doc' });
    if (kind === 'pdf') return showHtml(docFrame(doc));
    if (kind === 'office') {
      showHtml('<div class="pvwait" id="pvWait"><div class="spin"></div><span>' + esc(t('pv.converting')) + '</span></div>');
      return fetch(doc, { credentials: 'same-origin', headers: { 'X-TH': '1' } }).then(function (r) {
        if (r.ok) return r.blob();
        return r.json().catch(function () { return {}; }).then(function (b) {
          throw new Error(b && b.error ? errText(b.error) : 'HTTP ' + r.status);
        });
      }).then(function (blob) {
        if (!live()) return;
        docRelease();
        W.doc = URL.createObjectURL(blob.type === 'application/pdf' ? blob : new Blob([blob], { type: 'application/pdf' }));
        showHtml(docFrame(W.doc));
      }).catch(fail);
    }
    if (kind === 'text') {
      showHtml('<pre class="pvtext" id="pvText">…</pre>');
      return vaultReq(vaultUrl('/rapi/vault/preview', { id: it.id, as: 'text' })).then(function (r) {
        if (!live()) return;
        box.querySelector('#pvText').textContent = r.text || '';
        if (r.more) box.insertAdjacentHTML('beforeend', '<p class="muted small" id="pvMore">' + esc(t('pv.more')) + '</p>');
      }, fail);
    }
    if (kind === 'needOffice') return showHtml('<p class="infobox" id="pvNote">' + esc(t('pv.needOffice')) + '</p>');
    if (kind === 'noShm') return showHtml('<p class="infobox" id="pvNote">' + esc(t('err.vaultNoShm')) + '</p>');
    showHtml('<p class="card center muted" id="pvNote">' + esc(t('vv.none')) + '</p>');
  }, fail);
  return sh;
}

// A lock takes the viewer and the document away, and with them every decrypted byte in view.
hooks.vaultFileOpen = fileOpen;
hooks.vaultViewerClose = function () {
  viewerClose();
  if (W.doc && document.getElementById('pvBox')) closeSheet();
  docRelease();
};

export { viewerClose as vaultViewerClose };
