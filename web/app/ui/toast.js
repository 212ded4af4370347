// Toasts. A toast sits above the tab bar unless that covers a control of the open sheet or
// screen; then it takes the free band nearest to that place, or the top of the window.
import { $ } from './dom.js';

var toastTimer = 0;
var CONTROLS = 'button, input, select, textarea, a[href], label.switch, .key';

// The layer the person works in: the lock screens, the open sheet, or the page itself.
function openLayer() {
  if (!$('pinLayer').hidden) return $('pinLayer');
  if (!$('boomLayer').hidden) return $('boomLayer');
  if ($('backdrop').classList.contains('on')) return $('sheet');
  return document.body;
}
function controlRects(layer) {
  var out = [];
  layer.querySelectorAll(CONTROLS).forEach(function (el) {
    if (el.closest('#toast')) return;
    var r = el.getBoundingClientRect();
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
    toastTimer = setTimeout(function () { el.className = 'toast'; }, isErr ? 4000 : 2200);
  };
  // A sheet still sliding in is measured where it comes to rest.
  var moving = layer.getAnimations ? layer.getAnimations().filter(function (a) { return a.playState === 'running'; }) : [];
  if (!moving.length) return show();
  // The message it replaces goes at once rather than stand where the new one may not fit.
  el.className = 'toast';
  Promise.all(moving.map(function (a) { return a.finished; })).then(show, show);
}
function toastErr(e) { toast(e && e.message ? e.message : String(e), true); }

export { toast, toastErr };
