import { api } from '../../core/api.js';
import { esc } from '../../core/format.js';
import { t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { TAB_LOAD } from '../../shell/boot.js';
import { buzz } from '../../ui/dom.js';
import { closeSheet, openSheet } from '../../ui/sheets.js';
import { toast, toastErr } from '../../ui/toast.js';

// The Home appliances view: one tile per plug or infrared appliance of the household, reached
// from Settings › More. It asks once each time it is shown; a tap switches a plug or opens the
// remote of an appliance.

var HM = { items: null, err: '' };

var ICONS = {
  fan: '<circle cx="12" cy="12" r="1.6"/><path d="M12 10.4c-.6-3 .4-6.4 3-6.4 2 0 2.4 2.6.2 4.2L12 10.4zM13.6 12c3-.6 6.4.4 6.4 3 0 2-2.6 2.4-4.2.2L13.6 12zM12 13.6c.6 3-.4 6.4-3 6.4-2 0-2.4-2.6-.2-4.2L12 13.6zM10.4 12c-3 .6-6.4-.4-6.4-3 0-2 2.6-2.4 4.2-.2L10.4 12z"/>',
  outlet: '<rect x="4" y="4" width="16" height="16" rx="4"/><path d="M9.5 9v3M14.5 9v3M10 16h4"/>',
  switch: '<rect x="7" y="3" width="10" height="18" rx="3"/><path d="M12 7v5"/>',
  ac: '<rect x="3" y="5" width="18" height="8" rx="2"/><path d="M7 10h10M8 16l-1 3M12 16v3M16 16l1 3"/>',
  tv: '<rect x="3" y="5" width="18" height="12" rx="2"/><path d="M9 21h6M12 17v4"/>',
  light: '<path d="M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3z"/>',
  other: '<rect x="7" y="3" width="10" height="18" rx="3"/><circle cx="12" cy="8" r="1.5"/><path d="M10 13h4M10 16h4"/>',
};
function icon(type) {
  return '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" ' +
    'stroke-linejoin="round" aria-hidden="true">' + (ICONS[type] || ICONS.outlet) + '</svg>';
}

function status(it) {
  if (!it.online) return t('sm.offline');
  if (it.kind === 'ir' && !it.power) return t('hm.remote');
  return t(it.on ? 'hm.on' : 'hm.off');
}

function body() { return document.getElementById('hmBody'); }

function draw() {
  var box = body();
  if (!box) return;
  if (!HM.items) {
    box.innerHTML = HM.err ? '<p class="errline">' + esc(HM.err) + '</p>' : '<p class="muted">…</p>';
    return;
  }
  if (!HM.items.length) {
    box.innerHTML = '<p class="muted" id="hmNone">' + esc(t('sm.none')) + '</p>';
    return;
  }
  box.innerHTML = '<div class="hmGrid">' + HM.items.map(function (it) {
    var cls = 'hmTile' + (it.on ? ' on' : '') + (it.online ? '' : ' offline');
    return '<button type="button" class="' + cls + '" data-id="' + esc(it.id) + '"><span class="hmIcon">' + icon(it.type) +
      '</span><b class="hmName">' + esc(it.name) + '</b><span class="hmState">' + esc(status(it)) + '</span></button>';
  }).join('') + '</div><p class="muted hmNote">' + esc(t('sm.note2')) + '</p>';
  box.querySelectorAll('.hmTile').forEach(function (el) {
    var it = HM.items.find(function (x) { return x.id === el.getAttribute('data-id'); });
    el.onclick = function () { tap(it, el); };
  });
}

function take(j) {
  HM.items = (j && j.items) || [];
  HM.err = '';
  // The Settings row follows what the household has.
  if (ME && HM.items.length) ME.smart = HM.items.length;
  draw();
}

function load() {
  draw();
  api('/rapi/smart').then(take, function (e) {
    HM.items = null;
    HM.err = e.message;
    draw();
  });
}

function tap(it, el) {
  if (it.kind === 'ir') return remoteSheet(it);
  if (el.classList.contains('busy')) return;
  buzz();
  el.classList.add('busy');
  el.disabled = true;
  api('/rapi/smart/power', { id: it.id, on: !it.on }).then(take, function (e) {
    toastErr(e);
    draw();
  });
}

// Buttons with a role first ("off" in the plain style), then the others.
function remoteSheet(it) {
  var btns = it.buttons || [];
  var ranked = btns.filter(function (b) { return b.role; }).concat(btns.filter(function (b) { return !b.role; }));
  var sh = openSheet('<h3 class="stitle">' + esc(it.name) + '</h3>' + (ranked.length ? '<div class="hmRemote">' + ranked.map(function (b) {
    return '<button type="button" class="btn' + (b.role && b.role !== 'off' ? ' primary' : '') + '" data-btn="' + esc(b.id) + '">' +
      esc(b.name) + '</button>';
  }).join('') + '</div>' : '<p class="muted" id="hmNoBtn">' + esc(t('ir.noButtons')) + '</p>') +
    '<div class="btns"><button class="btn" id="hmOk">' + esc(t('sm.ok')) + '</button></div>');
  sh.querySelector('#hmOk').onclick = closeSheet;
  sh.querySelectorAll('[data-btn]').forEach(function (el) {
    el.onclick = function () {
      var b = btns.find(function (x) { return x.id === el.getAttribute('data-btn'); });
      buzz();
      api('/rapi/smart/press', { id: it.id, btn: b.id }).then(function (j) {
        take(j);
        toast(t('ir.sent', { n: b.name }));
      }, toastErr);
    };
  });
}

TAB_LOAD.tSmart = load;
