// Toasts. A toast sits above the tab bar unless that covers a control or title of the open sheet
// or screen; then it takes the free band nearest to that place, or the top of the window.
import { $ } from './dom.js';

var toastTimer = 0, watcher = null;
// What a toast must leave readable: controls, and the titles that say what they are for.
var CONTROLS = 'button, input, select, textarea, a[href], label.switch, .key, h2, h3, .stitle';

// The layer the person works in: the lock screens, the open sheet, or the page itself.
function openLayer() {
  if (!$('pinLayer').hidden) return $('pinLayer');
  if (!$('boomLayer').hidden) return $('boomLayer');
  if ($('backdrop').classList.contains('on')) return $('sheet');
  return document.body;
}
// Where the layer's controls are when it has come to rest: a sheet that is still sliding in is
// measured without the part of its slide left to go.
function controlRects(layer) {
  var out = [], dy = 0;
  if (layer !== document.body) {
    try { dy = new DOMMatrixReadOnly(getComputedStyle(layer).transform).m42 || 0; } catch (e) {}
  }
  layer.querySelectorAll(CONTROLS).forEach(function (el) {
    if (el.closest('#toast')) return;
    // A control in a part that content-visibility skips is off screen, and measuring it would
    // lay that part out: a wall of a thousand tiles took seconds for every toast.
    if (el.checkVisibility && !el.checkVisibility({ contentVisibilityAuto: true })) return;
    var r = el.getBoundingClientRect();
    r = { top: r.top - dy, bottom: r.bottom - dy, left: r.left, right: r.right, width: r.width, height: r.height };
    if (r.width > 0 && r.height > 0 && r.bottom > 0 && r.top < window.innerHeight) out.push(r);
  });
  return out;
}
function placeToast(el) {
  el.style.top = '';
  el.style.bottom = '';
  var home = el.getBoundingClientRect(), height = home.height, gap = 8;
  var rects = controlRects(openLayer());
  var free = function (top) {
    return top >= 0 && top + height <= window.innerHeight && !rects.some(function (r) {
      return r.right > home.left && r.left < home.right && r.bottom + gap > top && r.top - gap < top + height;
    });
  };
  if (free(home.top)) return;
  // Candidate places: just above or below each control, nearest to the usual place first.
  var spots = [8];
  rects.forEach(function (r) { spots.push(r.top - gap - height, r.bottom + gap); });
  spots = spots.filter(free).sort(function (a, b) { return Math.abs(a - home.top) - Math.abs(b - home.top); });
  var y = spots.length ? spots[0] : 8;
  // Move it by the difference, measured in the same units the layout uses (the page may be zoomed).
  el.style.bottom = 'auto';
  el.style.top = '0px';
  var at0 = el.getBoundingClientRect().top;
  el.style.top = '100px';
  var scale = (el.getBoundingClientRect().top - at0) / 100 || 1;
  el.style.top = Math.max(0, (y - at0) / scale) + 'px';
}
function running(el) {
  return el.getAnimations ? el.getAnimations().filter(function (a) { return a.playState === 'running'; }) : [];
}
// While a toast shows, the layer under it may still change its layout (a reply fills a list, a
// font arrives, the window turns): the toast then looks for its place again.
// A sheet that opens or closes under it makes it follow the new layer.
function watchLayer(el, layer, now) {
  unwatch();
  if (typeof ResizeObserver !== 'function') return;
  var queued = false;
  // Measured at rest: neither the toast nor its layer in the middle of a transition.
  var place = function () {
    if (!el.classList.contains('on')) return;
    if (openLayer() !== layer) return watchLayer(el, openLayer(), true);
    var moving = running(el);
    if (moving.length) return Promise.all(moving.map(function (a) { return a.finished; })).then(place, place);
    placeToast(el);
  };
  var again = function () {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () {
      queued = false;
      place();
    });
  };
  var ro = new ResizeObserver(again);
  ro.observe(layer);
  ro.observe(el);
  var mo = new MutationObserver(again);
  mo.observe(layer, { childList: true, subtree: true });
  window.addEventListener('resize', again);
  // And once more when a sheet has finished sliding.
  layer.addEventListener('transitionend', again);
  if (document.fonts) document.fonts.addEventListener('loadingdone', again);
  if (now) again();
  watcher = function () {
    ro.disconnect();
    mo.disconnect();
    window.removeEventListener('resize', again);
    layer.removeEventListener('transitionend', again);
    if (document.fonts) document.fonts.removeEventListener('loadingdone', again);
  };
}
function unwatch() {
  if (watcher) watcher();
  watcher = null;
}
function toast(msg, isErr) {
  var el = $('toast'), layer = openLayer();
  var cls = 'toast' + (isErr ? ' err' : '');
  clearTimeout(toastTimer);
  var show = function () {
    // Measured where it will stand, then shown from there.
    el.style.transition = 'none';
    el.textContent = msg;
    el.className = cls + ' on';
    placeToast(el);
    el.className = cls;
    void el.offsetWidth;
    el.style.transition = '';
    el.className = cls + ' on';
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { unwatch(); el.className = 'toast'; }, isErr ? 4000 : 2200);
    watchLayer(el, layer);
  };
  // A sheet still sliding in is measured where it comes to rest.
  var moving = running(layer);
  if (!moving.length) return show();
  // The message it replaces goes at once rather than stand where the new one may not fit.
  unwatch();
  el.className = 'toast';
  Promise.all(moving.map(function (a) { return a.finished; })).then(show, show);
}
function toastErr(e) { toast(e && e.message ? e.message : String(e), true); }

export { toast, toastErr };
