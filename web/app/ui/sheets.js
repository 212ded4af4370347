// Sheets and confirmations.
import { esc } from '../core/format.js';
import { t } from '../core/lang.js';
import { $ } from './dom.js';

var sheetClose = null, UPDATING = false;

function stopMedia(root) {
  root.querySelectorAll('video,audio').forEach(function (m) {
    try { m.pause(); m.removeAttribute('src'); m.load(); } catch (e) {}
  });
}

// The element that had the focus before the sheet opened; it gets it back on close.
var sheetFrom = null;

// Every sheet has a close control in its corner, takes the focus, and keeps Tab inside it.
function openSheet(html, onClose) {
  var sh = $('sheet'), bd = $('backdrop');
  if (!bd.classList.contains('on')) sheetFrom = document.activeElement;
  sh.innerHTML = '<button type="button" class="sclose" data-sclose aria-label="' + esc(t('common.close')) + '">&times;</button>' + html;
  sh.querySelector('[data-sclose]').onclick = function () { if (!UPDATING) closeSheet(); };
  sh.scrollTop = 0;
  bd.classList.add('on');
  sheetClose = onClose || null;
  try { sh.focus({ preventScroll: true }); } catch (e) {}
  return sh;
}
function closeSheet() {
  var sh = $('sheet');
  $('backdrop').classList.remove('on');
  stopMedia(sh);
  sh.innerHTML = '';
  var cb = sheetClose, from = sheetFrom;
  sheetClose = null;
  sheetFrom = null;
  if (cb) cb();
  if (!$('backdrop').classList.contains('on') && from && from.focus && document.contains(from) && !sh.contains(document.activeElement))
    try { from.focus({ preventScroll: true }); } catch (e) {}
}
function sheetOpen() {
  return $('backdrop').classList.contains('on') && $('pinLayer').hidden && $('boomLayer').hidden;
}
function sheetFocusables(sh) {
  return Array.prototype.filter.call(sh.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])'),
    function (el) { return !el.disabled && el.getClientRects().length > 0; });
}
// Escape closes the open sheet; Tab and Shift-Tab go round its controls.
function sheetKeys(e) {
  if (!sheetOpen()) return;
  var sh = $('sheet');
  if (e.key === 'Escape') {
    e.preventDefault();
    if (!UPDATING) closeSheet();
    return;
  }
  if (e.key === 'Tab') tabTrap(e, sh);
}
// Keeps Tab and Shift-Tab going round the controls of a layer that covers the page.
function tabTrap(e, box) {
  var els = sheetFocusables(box), at = els.indexOf(document.activeElement);
  if (!els.length) { e.preventDefault(); box.focus(); return; }
  if (e.shiftKey ? at <= 0 : at < 0 || at === els.length - 1) {
    e.preventDefault();
    els[e.shiftKey ? els.length - 1 : 0].focus();
  }
}

function confirmSheet(msg, okLabel, danger) {
  return new Promise(function (resolve) {
    var done = false;
    var sh = openSheet('<h3 class="stitle">' + esc(msg) + '</h3><div class="btns">' +
      '<button class="btn ' + (danger ? 'danger' : 'primary') + '" data-ok>' + esc(okLabel || t('common.ok')) + '</button>' +
      '<button class="btn" data-cancel>' + esc(t('common.cancel')) + '</button></div>',
      function () { if (!done) { done = true; resolve(false); } });
    sh.querySelector('[data-ok]').onclick = function () { done = true; sheetClose = null; closeSheet(); resolve(true); };
    sh.querySelector('[data-cancel]').onclick = closeSheet;
  });
}

function againSheet(title, bodyHtml, okLabel) {
  return new Promise(function (resolve) {
    var done = false;
    var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3>' + bodyHtml + '<div class="btns">' +
      '<button class="btn danger" data-ok>' + esc(okLabel) + '</button>' +
      '<button class="btn" data-cancel>' + esc(t('common.cancel')) + '</button></div>',
      function () { if (!done) { done = true; resolve(false); } });
    sh.querySelector('[data-ok]').onclick = function () { done = true; sheetClose = null; closeSheet(); resolve(true); };
    sh.querySelector('[data-cancel]').onclick = closeSheet;
  });
}

// items: [{name, dir}]
function confirmDelete(msg, okLabel, items, permanent) {
  return confirmSheet(msg, okLabel, true).then(function (ok) {
    if (!ok) return false;
    var list = items.slice(0, 12).map(function (it) {
      return '<li>' + esc(it.name) + (it.dir ? '<span class="muted">' + esc(t('cf.withInside')) + '</span>' : '') + '</li>';
    }).join('');
    var more = items.length > 12 ? '<p class="muted">' + esc(t('cf.more', { n: items.length - 12 })) + '</p>' : '';
    var warn = permanent ? '<p class="redbox">' + esc(t('cf.perm')) + '</p>' : '<p>' + esc(t('cf.toTrash')) + '</p>';
    return againSheet(t('cf.again'), warn + '<p>' + esc(t('cf.listTitle', { n: items.length })) + '</p><ul class="names">' +
      list + '</ul>' + more, t('cf.againOk'));
  });
}

function minutesSince(sec) {
  if (!sec) return Infinity;
  return Math.floor((Date.now() / 1000 - sec) / 60);
}
function confirmRemoveDev(dev, msg, okLabel) {
  return confirmSheet(msg, okLabel, true).then(function (ok) {
    if (!ok) return false;
    var n = minutesSince(dev.lastSeen);
    var body = (n < 10 ? '<p class="redbox">' + esc(t('rmd.active', { n: Math.max(0, n) })) + '</p>' : '') +
      '<ul class="points"><li>' + esc(t('rmd.out')) + '</li><li>' + esc(t('rmd.repair')) + '</li><li>' +
      esc(t('rmd.backup')) + '</li></ul>';
    return againSheet(t('rmd.again', { name: dev.name }), body, t('rmd.ok'));
  });
}

// Backdrop clicks close; vertical drags go to the nearest scrollable element or nowhere.
function sheetSetup() {
  var bd = $('backdrop');
  bd.addEventListener('click', function (e) { if (e.target === bd && !UPDATING) closeSheet(); });
  document.addEventListener('keydown', sheetKeys);
  var y0 = 0, x0 = 0;
  bd.addEventListener('touchstart', function (e) {
    if (e.touches.length === 1) { y0 = e.touches[0].clientY; x0 = e.touches[0].clientX; }
  }, { passive: true });
  bd.addEventListener('touchmove', function (e) {
    if (e.touches.length !== 1) return;
    var dy = e.touches[0].clientY - y0, dx = e.touches[0].clientX - x0;
    if (Math.abs(dx) > Math.abs(dy)) return;
    for (var el = e.target; el && el !== bd; el = el.parentElement) {
      var ov = getComputedStyle(el).overflowY;
      if ((ov === 'auto' || ov === 'scroll') && el.scrollHeight - el.clientHeight > 1) {
        if (dy > 0 && el.scrollTop > 0) return;
        if (dy < 0 && el.scrollTop + el.clientHeight < el.scrollHeight - 1) return;
      }
    }
    e.preventDefault();
  }, { passive: false });
  // A switch row toggles only from the switch itself.
  document.addEventListener('click', function (e) {
    var lab = e.target.closest && e.target.closest('label.switch');
    if (lab && e.target.tagName !== 'INPUT' && !e.target.closest('.knob')) e.preventDefault();
  }, true);
}

export function setSheetClose(v) { sheetClose = v; }
// While an update is applied no sheet closes by a tap, a key or the close button.
export function setUpdating(v) { UPDATING = !!v; }

export { UPDATING, againSheet, closeSheet, sheetOpen, confirmDelete, confirmRemoveDev, confirmSheet, openSheet, sheetClose, sheetSetup, tabTrap };
