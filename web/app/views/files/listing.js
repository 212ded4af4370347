// The folder listing and the document collection: the view bar, the entries in list or icon
// layout, clicks, and the long press inside the app.
import { api } from '../../core/api.js';
import { IN_APP, appSend } from '../../core/bridge.js';
import { esc, fmtBytes, nameText, q } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { BR, classOf, current, parseShow, sortItems, viewGet, viewSet } from './state.js';
import { body, bodyErr, bodyHtml, headDraw, kindIcon, openDir, spinner } from './browse.js';
import { entryMenu, openFile, selToggle } from './menu.js';

function thumbUrl(path, size) { return '/rapi/thumb?size=' + size + '&path=' + q(path); }

function listLoad(seq) {
  spinner();
  api('/rapi/list?path=' + q(BR.path)).then(function (j) {
    if (!current(seq)) return;
    BR.writable = !!j.writable;
    BR.noDl = !!j.noDl;
    if (j.name && !BR.title) BR.title = j.name;
    BR.items = j.items || [];
    BR.ctx = 'files';
    headDraw();
    listDraw();
  }, function (e) { if (current(seq)) bodyErr(e); });
}

function collLoad(seq) {
  spinner();
  api('/rapi/collect?path=' + q(BR.path) + '&kind=doc').then(function (j) {
    if (!current(seq)) return;
    BR.noDl = !!j.noDl;
    BR.writable = false;
    BR.items = j.items || [];
    BR.truncated = !!j.truncated;
    BR.ctx = 'coll';
    headDraw();
    listDraw();
  }, function (e) { if (current(seq)) bodyErr(e); });
}

function viewBar(view) {
  var lay = ['list', 'small', 'big'].map(function (l) {
    return '<button type="button" class="vb' + (view.layout === l ? ' on' : '') + '" data-layout="' + l + '" aria-label="' + esc(t('br.lay.' + l)) +
      '">' + ({ list: '☰', small: '▦', big: '◼' })[l] + '</button>';
  }).join('');
  var opts = ['name', 'mtime', 'size', 'kind'].map(function (k) {
    return '<option value="' + k + '"' + (view.sort === k ? ' selected' : '') + '>' + esc(t('br.sort.' + k)) + '</option>';
  }).join('');
  return '<div class="viewbar" id="brView"><span class="lays">' + lay + '</span><label class="sortl"><span>' + esc(t('br.sort')) +
    '</span><select id="brSort">' + opts + '</select></label><button type="button" class="vb" id="brDir" aria-label="' +
    esc(t(view.desc ? 'br.desc' : 'br.asc')) + '">' + (view.desc ? '↓' : '↑') + '</button></div>';
}

function entryHtml(it, i, view, coll) {
  var folder = it.kind === 'folder', more = !folder || BR.writable;
  var sel = BR.sel && BR.sel.has(it.path) ? ' sel' : '';
  var moreBtn = more ? '<button type="button" class="more" data-more="' + i + '" aria-label="⋯">⋯</button>' : '';
  var dir = coll ? (it.dir || '/') : '';
  if (view.layout === 'list') {
    var ico = it.kind === 'image' ? '<img loading="lazy" alt="" src="' + esc(thumbUrl(it.path, 320)) + '">' : kindIcon(it.kind);
    var sub = folder ? it.mtime || '' : [dir, fmtBytes(it.size), it.mtime].filter(Boolean).join(' · ');
    return '<div class="ent lrow' + sel + '" data-i="' + i + '" tabindex="0" role="button"><span class="ico">' + ico + '</span><span class="tx"><b class="nm">' + esc(nameText(it.name)) +
      '</b><span class="muted">' + esc(sub) + '</span></span>' + moreBtn + '</div>';
  }
  var size = view.layout === 'big' ? 640 : 320, pic;
  if (it.kind === 'image') pic = '<img loading="lazy" alt="" src="' + esc(thumbUrl(it.path, size)) + '">';
  else if (it.kind === 'video') pic = '<span class="vph" data-vthumb="' + i + '">🎬</span>';
  else pic = '<span class="kico">' + kindIcon(it.kind) + '</span>';
  var under = coll ? dir : folder ? '' : fmtBytes(it.size);
  return '<div class="ent tile' + sel + '" data-i="' + i + '" tabindex="0" role="button"><span class="pic">' + pic + '</span><b class="nm">' + esc(nameText(it.name)) + '</b>' +
    (under ? '<span class="muted sz">' + esc(under) + '</span>' : '') + moreBtn + '</div>';
}

function listDraw() {
  var coll = BR.ctx === 'coll', view = viewGet(BR.ctx);
  var set = parseShow(BR.show), all = coll ? BR.items : BR.items.filter(function (it) {
    return it.kind === 'folder' || set.indexOf(classOf(it)) >= 0;
  });
  BR.shown = sortItems(all, view);
  var html = '';
  if (!coll && ME && ME.role !== 'admin' && !BR.writable) html += '<p class="infobox" id="brRo">' + esc(t('br.readOnly')) + '</p>';
  if (coll) html += '<p class="muted" id="brCount">' + esc(t('br.collN', { n: BR.items.length }) + (BR.truncated ? ' · ' + t('br.collCut') : '')) + '</p>';
  if (!BR.shown.length) {
    var key = coll ? 'br.collNone' : BR.items.length ? 'br.noMatch' : 'br.empty';
    bodyHtml(html + '<p class="card center muted" id="brNone">' + esc(t(key)) + '</p>');
    return;
  }
  body().removeAttribute('data-drawn');
  var cls = view.layout === 'list' ? 'card list lrows' : 'tiles ' + view.layout;
  var rows = BR.shown.map(function (it, i) { return entryHtml(it, i, view, coll); });
  html += viewBar(view) + '<div class="' + cls + '" id="brList">' + rows.slice(0, FIRST).join('') +
    '</div><p class="muted center brend" id="brEnd">' + esc(t('br.end', { n: BR.shown.length })) + '</p>';
  var b = bodyHtml(html);
  wireView(view);
  if (rows.length <= FIRST) return listDone(b);
  // A long folder shows its first screens at once and the rest a batch per frame.
  var list = b.querySelector('#brList'), at = FIRST, seq = BR.seq;
  var more = function () {
    if (seq !== BR.seq || !document.contains(list)) return;
    list.insertAdjacentHTML('beforeend', rows.slice(at, at + BATCH).join(''));
    at += BATCH;
    if (at < rows.length) return later(more);
    listDone(b);
  };
  later(more);
}
var FIRST = 150, BATCH = 400;
// After the next paint.
function later(fn) { requestAnimationFrame(function () { setTimeout(fn, 0); }); }
function listDone(b) {
  b.setAttribute('data-drawn', BR.shown.length);
  if (hooks.videoThumbs) hooks.videoThumbs(b, BR.shown);
}

function wireView(view) {
  var b = body();
  b.querySelectorAll('[data-layout]').forEach(function (el) {
    el.onclick = function () { view.layout = el.getAttribute('data-layout'); viewSet(BR.ctx, view); listDraw(); };
  });
  $$('#brSort').onchange = function () {
    view.sort = this.value;
    view.desc = view.sort === 'mtime' || view.sort === 'size';
    viewSet(BR.ctx, view);
    listDraw();
  };
  $$('#brDir').onclick = function () { view.desc = !view.desc; viewSet(BR.ctx, view); listDraw(); };
}
function $$(sel) { return body().querySelector(sel); }

// One listener for every entry of the body, so that thousands of rows cost no more to wire.
function entryClick(e) {
  var m = e.target.closest('[data-more]');
  if (m) { e.stopPropagation(); return entryMenu(BR.shown[Number(m.getAttribute('data-more'))]); }
  var row = e.target.closest('[data-i]');
  if (!row || !body().contains(row)) return;
  var it = BR.shown[Number(row.getAttribute('data-i'))];
  if (!it) return;
  if (BR.sel) return selToggle(it, row);
  if (it.kind === 'folder') return openDir(it.path, it.name);
  openFile(it, BR.shown);
}

// Inside the app a press of 480 ms on an entry opens its menu with a light haptic; a move of
// more than 10 pixels or a second finger cancels it, and the click after it is swallowed.
var LP = { timer: 0, x: 0, y: 0, swallow: false, n: 0 };
function lpCancel() { clearTimeout(LP.timer); LP.timer = 0; }
function lpWire(b) {
  b.addEventListener('pointerdown', function (e) {
    LP.n++;
    lpCancel();
    if (!IN_APP || LP.n > 1 || BR.sel) return;
    var row = e.target.closest('[data-i]');
    if (!row) return;
    LP.x = e.clientX;
    LP.y = e.clientY;
    LP.timer = setTimeout(function () {
      LP.timer = 0;
      var it = BR.shown[Number(row.getAttribute('data-i'))];
      if (!it || (it.kind === 'folder' && !BR.writable)) return;
      LP.swallow = true;
      setTimeout(function () { LP.swallow = false; }, 800);
      appSend({ t: 'haptic' });
      entryMenu(it);
    }, 480);
  });
  b.addEventListener('pointermove', function (e) {
    if (LP.timer && Math.hypot(e.clientX - LP.x, e.clientY - LP.y) > 10) lpCancel();
  });
  ['pointerup', 'pointercancel', 'pointerleave'].forEach(function (ev) {
    b.addEventListener(ev, function () { LP.n = Math.max(0, LP.n - 1); lpCancel(); });
  });
  b.addEventListener('contextmenu', function (e) { if (IN_APP && e.target.closest('[data-i]')) e.preventDefault(); });
}

// The click that ends a long press lands wherever the finger was lifted (often on the menu's
// backdrop), so it is caught before anything else sees it.
window.addEventListener('click', function (e) {
  if (!LP.swallow) return;
  LP.swallow = false;
  e.preventDefault();
  e.stopImmediatePropagation();
}, true);

var B0 = document.getElementById('brBody');
if (B0) {
  B0.addEventListener('click', entryClick);
  lpWire(B0);
}

export { collLoad, listDraw, listLoad, thumbUrl };
