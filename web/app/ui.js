// Sheets, toasts, confirmations, QR codes, copying, haptics and the notification bell.

var sheetClose = null, UPDATING = false;

function $(id) { return document.getElementById(id); }
function h(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

function stopMedia(root) {
  root.querySelectorAll('video,audio').forEach(function (m) {
    try { m.pause(); m.removeAttribute('src'); m.load(); } catch (e) {}
  });
}

function openSheet(html, onClose) {
  var sh = $('sheet');
  sh.innerHTML = html;
  sh.scrollTop = 0;
  $('backdrop').classList.add('on');
  sheetClose = onClose || null;
  return sh;
}
function closeSheet() {
  var sh = $('sheet');
  $('backdrop').classList.remove('on');
  stopMedia(sh);
  sh.innerHTML = '';
  var cb = sheetClose;
  sheetClose = null;
  if (cb) cb();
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

var toastTimer = 0;
function toast(msg, isErr) {
  var el = $('toast');
  el.textContent = msg;
  el.className = 'toast on' + (isErr ? ' err' : '');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(function () { el.className = 'toast'; }, isErr ? 4000 : 2200);
}
function toastErr(e) { toast(e && e.message ? e.message : String(e), true); }

// The QR script loads without holding up the page (defer). A code asked for before it has run
// is drawn into its place once it has; if it never arrives the place stays empty.
var QR_WAITING = true;
document.addEventListener('DOMContentLoaded', function () {
  QR_WAITING = false;
  document.querySelectorAll('.qrlate').forEach(function (el) {
    el.outerHTML = typeof qrcode === 'function' ? qrDraw(el.getAttribute('data-qr')) : '';
  });
});
function qrSvg(text) {
  if (typeof qrcode === 'function') return qrDraw(text);
  if (!QR_WAITING) return '';
  return '<span class="qrlate" data-qr="' + esc(text) + '"></span>';
}
function qrDraw(text) {
  var qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  return qr.createSvgTag({ cellSize: 4, margin: 0, scalable: true });
}

function copyText(text) {
  if (navigator.clipboard && window.isSecureContext)
    return navigator.clipboard.writeText(text).then(function () { return true; }, function () { return false; });
  var ta = document.createElement('textarea');
  ta.value = text;
  ta.readOnly = true;
  ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  document.body.appendChild(ta);
  ta.select();
  var ok = false;
  try { ok = document.execCommand('copy'); } catch (e) {}
  ta.remove();
  return Promise.resolve(ok);
}

function buzz() { try { navigator.vibrate && navigator.vibrate(12); } catch (e) {} }
function errBuzz() {
  if (IN_APP) return appPost({ t: 'haptic', k: 'error' });
  try { navigator.vibrate && navigator.vibrate([60, 50, 60]); } catch (e) {}
}

// Backdrop clicks close; vertical drags go to the nearest scrollable element or nowhere.
function sheetSetup() {
  var bd = $('backdrop');
  bd.addEventListener('click', function (e) { if (e.target === bd && !UPDATING) closeSheet(); });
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

var NT = { unread: 0, timer: 0 };
function ntBadge(n) {
  NT.unread = n || 0;
  var b = $('bellN');
  b.textContent = NT.unread > 99 ? '99+' : String(NT.unread);
  b.hidden = !NT.unread;
}
function ntPoll() {
  if (!ME || document.hidden || PIN.mode) return;
  api('/rapi/notify/list').then(function (j) { ntBadge(j.unread); }).catch(function () {});
}
function ntStart(unread) {
  $('bell').hidden = false;
  ntBadge(unread);
  clearInterval(NT.timer);
  NT.timer = setInterval(ntPoll, 60000);
}
function ntText(n) {
  var p = { from: n.from, name: n.name };
  if (n.kind === 'share') return t(n.dir ? 'nt.shareDir' : 'nt.shareFile', p);
  if (n.kind === 'album') return t('nt.album', p);
  if (n.kind === 'albumAdd') return t('nt.albumAdd', p);
  if (n.kind === 'policy') return t('nt.pol.' + n.name, p);
  return String(n.name || '');
}
function ntOpen() {
  api('/rapi/notify/list').then(function (j) {
    var items = j.items || [];
    var sh = openSheet('<h3 class="stitle">' + esc(t(items.length ? 'nt.title' : 'nt.empty')) + '</h3><div class="ntlist"></div>');
    var box = sh.querySelector('.ntlist');
    items.forEach(function (n) {
      var row = h('button', 'ntrow' + (n.gone ? ' gone' : ''));
      row.appendChild(h('span', 'ico', n.dir || n.kind === 'album' ? '📁' : '📄'));
      var tx = h('span', 'tx');
      tx.appendChild(h('b', '', ntText(n)));
      var sub = fmtTime(n.time);
      if (n.kind === 'share') sub += ' · ' + t(n.perm === 'rw' ? 'sh.rw' : 'sh.ro');
      if (n.gone) sub += ' · ' + t('nt.gone');
      tx.appendChild(h('span', 'muted', sub));
      row.appendChild(tx);
      if (!n.read) row.appendChild(h('i', 'dot'));
      row.onclick = function () {
        if (n.gone) return toast(t('nt.goneT'));
        closeSheet();
        showTab('tBrowse');
      };
      box.appendChild(row);
    });
    if (j.unread) {
      ntBadge(0);
      api('/rapi/notify/read', {}).catch(function () {});
    }
  }).catch(toastErr);
}
