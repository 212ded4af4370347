// The full-screen photo viewer: the small picture at once and the sharp one when it has
// loaded, the caption and the place line, the neighbours fetched ahead, keys, swipes and taps.
import { api } from '../core/api.js';
import { APP, IN_APP, appSend } from '../core/bridge.js';
import { dl, esc, q, thumb } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { LANG, t } from '../core/lang.js';
import { sheetOpen, tabTrap } from '../ui/sheets.js';
import { LOCK_HOOKS } from '../shell/lock.js';
import { toast } from '../ui/toast.js';
import { isNas } from './files/state.js';
import { entryMenu } from './files/menu.js';
import { placeText } from './place.js';

var BIG = 2048, SMALL = 320, SWIPE_X = 60, SWIPE_DOWN = 110;
// list, current index, the no-download flag and the number of the last picture asked for.
// from: the element that had the focus before the viewer opened; it gets it back on close.
var V = { list: [], i: 0, noDl: false, seq: 0, on: false, ahead: [], from: null };
// Place texts by path and language, kept for the life of the page.
var PLACES = {};

function layer() {
  var el = document.getElementById('viewer');
  if (el) return el;
  el = document.createElement('div');
  el.id = 'viewer';
  el.className = 'viewer';
  el.tabIndex = -1;
  el.setAttribute('role', 'dialog');
  el.setAttribute('aria-modal', 'true');
  el.hidden = true;
  el.innerHTML = '<div class="vstage" id="vStage"><img id="vImg" alt=""></div>' +
    '<div class="vtop"><button type="button" class="vbtn" id="vClose" aria-label="' + esc(t('v.close')) + '">✕</button><span class="grow"></span>' +
    '<button type="button" class="vbtn" id="vInfo" aria-label="' + esc(t('v.info')) + '">ⓘ</button>' +
    '<a class="vbtn" id="vDl" aria-label="' + esc(t('v.dl')) + '">⤓</a>' +
    '<button type="button" class="vbtn" id="vMore" aria-label="⋯">⋯</button></div>' +
    '<button type="button" class="vbtn vside" id="vPrev" aria-label="' + esc(t('v.prev')) + '">‹</button>' +
    '<button type="button" class="vbtn vside" id="vNext" aria-label="' + esc(t('v.next')) + '">›</button>' +
    '<div class="vcap"><div id="vCap"></div><div id="vPlace" hidden></div></div>';
  document.body.appendChild(el);
  el.querySelector('#vClose').onclick = viewerClose;
  el.querySelector('#vPrev').onclick = function () { step(-1); };
  el.querySelector('#vNext').onclick = function () { step(1); };
  el.querySelector('#vMore').onclick = function () { var it = V.list[V.i]; viewerClose(); entryMenu(it); };
  el.querySelector('#vInfo').onclick = function () { var it = V.list[V.i]; if (hooks.fileInfo) hooks.fileInfo(it); };
  touchWire(el.querySelector('#vStage'));
  return el;
}

function photoView(items, item, opts) {
  var list = (items || []).slice(), i = list.indexOf(item);
  if (i < 0) i = list.findIndex(function (x) { return x.path === (item && item.path); });
  if (i < 0) { list = [item]; i = 0; }
  opts = opts || {};
  if (IN_APP && APP.native) {
    appSend({
      t: 'nativeView', lang: LANG, index: i, noDl: !!opts.noDl,
      items: list.map(function (x) { return { path: x.path, name: x.name, date: x.date || '', time: x.time || '' }; }),
    });
    return;
  }
  V.list = list;
  V.i = i;
  V.noDl = !!opts.noDl;
  if (!V.on) V.from = document.activeElement;
  V.on = true;
  var el = layer();
  el.hidden = false;
  el.classList.remove('bare');
  document.body.classList.add('viewing');
  // The app's pull-to-refresh would fight the viewer's swipes.
  if (hooks.pullCheck) hooks.pullCheck();
  show();
  try { el.querySelector('#vClose').focus({ preventScroll: true }); } catch (e) {}
}

function caption(it) {
  var parts = [(V.i + 1) + ' / ' + V.list.length];
  if (/\.dng$/i.test(it.name || '')) parts.push(t('raw.cap'));
  parts.push(it.name || '');
  if (it.date) {
    var note = it.src === 'file' ? t('v.dateFile') : it.src === 'name' ? t('v.dateName') : '';
    parts.push(String(it.date).replace(/-/g, '/') + (it.time ? ' ' + it.time : '') + note);
  }
  return parts.join('　');
}

function show() {
  var el = layer(), it = V.list[V.i], seq = ++V.seq, img = el.querySelector('#vImg');
  img.src = thumb(it.path, SMALL, it.m);
  img.setAttribute('data-size', SMALL);
  var big = new Image();
  big.onload = function () {
    if (seq !== V.seq || !V.on) return;
    img.src = big.src;
    img.setAttribute('data-size', BIG);
  };
  big.onerror = function () { if (seq === V.seq && V.on) toast(t('v.bigFail'), true); };
  big.src = thumb(it.path, BIG, it.m);
  el.querySelector('#vCap').textContent = caption(it);
  var d = el.querySelector('#vDl');
  d.hidden = V.noDl;
  if (!V.noDl) { d.href = dl(it.path); d.setAttribute('download', it.name || ''); }
  el.querySelector('#vInfo').hidden = isNas(it.path) || !hooks.fileInfo;
  el.querySelector('#vPrev').disabled = V.i <= 0;
  el.querySelector('#vNext').disabled = V.i >= V.list.length - 1;
  placeShow(it, seq);
  // The neighbours' sharp pictures wait in the browser's cache.
  V.ahead = [V.list[V.i - 1], V.list[V.i + 1]].filter(Boolean).map(function (n) {
    var p = new Image();
    p.src = thumb(n.path, BIG, n.m);
    return p;
  });
}

function placeShow(it, seq) {
  var box = layer().querySelector('#vPlace');
  box.hidden = true;
  box.textContent = '';
  var put = function (p) {
    var s = placeText(p, LANG);
    if (!s || seq !== V.seq || !V.on) return;
    box.textContent = '📍 ' + s;
    box.hidden = false;
  };
  if (Object.prototype.hasOwnProperty.call(PLACES, it.path)) return put(PLACES[it.path]);
  api('/rapi/photoinfo?path=' + q(it.path)).then(function (r) { return r && r.place ? r.place : null; }, function () { return null; })
    .then(function (p) { PLACES[it.path] = p; put(p); });
}

function step(d) {
  if (!V.on) return;
  var n = V.i + d;
  if (n < 0 || n >= V.list.length) return;
  V.i = n;
  show();
}

function viewerClose() {
  if (!V.on) return false;
  V.on = false;
  V.seq++;
  var el = layer();
  el.hidden = true;
  if (hooks.pullCheck) hooks.pullCheck();
  el.querySelector('#vImg').removeAttribute('src');
  V.ahead = [];
  document.body.classList.remove('viewing');
  var from = V.from;
  V.from = null;
  if (from && from.focus && document.contains(from) && el.contains(document.activeElement))
    try { from.focus({ preventScroll: true }); } catch (e) {}
  return true;
}

// A horizontal swipe of more than 60 px steps, a downward one of more than 110 px closes; a tap
// on the left or right quarter steps, one in the middle shows or hides the controls.
function touchWire(stage) {
  var start = null;
  stage.addEventListener('pointerdown', function (e) { start = { x: e.clientX, y: e.clientY }; });
  stage.addEventListener('pointercancel', function () { start = null; });
  stage.addEventListener('pointerup', function (e) {
    if (!start) return;
    var dx = e.clientX - start.x, dy = e.clientY - start.y;
    start = null;
    if (Math.abs(dx) > SWIPE_X && Math.abs(dx) > Math.abs(dy)) return step(dx < 0 ? 1 : -1);
    if (dy > SWIPE_DOWN) return viewerClose();
    if (Math.abs(dx) > 10 || Math.abs(dy) > 10) return;
    var w = window.innerWidth;
    if (e.clientX < w / 4) return step(-1);
    if (e.clientX > w * 3 / 4) return step(1);
    layer().classList.toggle('bare');
  });
}

// A sheet opened over the viewer (the ⓘ panel) has the keys until it closes.
document.addEventListener('keydown', function (e) {
  if (!V.on || sheetOpen()) return;
  if (e.key === 'ArrowLeft') step(-1);
  else if (e.key === 'ArrowRight' || e.key === ' ') step(1);
  else if (e.key === 'Escape') viewerClose();
  else if (e.key === 'Tab') return tabTrap(e, layer());
  else return;
  e.preventDefault();
  e.stopPropagation();
}, true);

// The lock screen never opens with a photo still on show above it.
LOCK_HOOKS.push(viewerClose);

hooks.photoView = photoView;
hooks.viewerOpen = function () { return V.on; };
hooks.viewerClose = viewerClose;

export { photoView, viewerClose };
