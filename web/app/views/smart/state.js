import { apiOwn } from '../../core/api.js';
import { esc } from '../../core/format.js';
import { t } from '../../core/lang.js';
import { closeSheet, openSheet } from '../../ui/sheets.js';
import { toastErr } from '../../ui/toast.js';

// The owner's copy of the smart-home view, shared by the page and its cards and sheets. The
// view comes once each time the manage tab opens; every reply of a change replaces it, and the
// page is drawn again from it. Names come from the devices, the cloud and the network: every
// one goes into the page escaped or as textContent.

var SM = { view: null, err: '', busy: false, searching: false, redraw: function () {} };

function smartPost(route, body) { return apiOwn('/rapi/admin/smart' + route, body); }

function smartLoad() {
  return apiOwn('/rapi/admin/smart').then(function (v) {
    SM.view = v;
    SM.err = '';
    SM.redraw();
  }, function (e) {
    SM.view = null;
    SM.err = e.message;
    SM.redraw();
  });
}

// A reply's view: its "smart" object, or the reply itself when it is the view.
function smartTake(j) {
  var v = j && j.smart && typeof j.smart === 'object' ? j.smart : j;
  if (v && Array.isArray(v.devices)) SM.view = v;
  SM.redraw();
}

function findDev(id) {
  return ((SM.view && SM.view.devices) || []).find(function (d) { return d.id === id; }) || null;
}

// One change of one device; one at a time: while one is in flight the others are refused and
// their controls disabled. A failure redraws from the last copy, which resets the control.
function smartSet(id, field, value) {
  if (SM.busy) return Promise.resolve(false);
  SM.busy = true;
  document.querySelectorAll('#smPage [data-set]').forEach(function (el) { el.disabled = true; });
  var body = { id: id };
  body[field] = value;
  return smartPost('/set', body).then(function (v) {
    SM.busy = false;
    smartTake(v);
    return true;
  }, function (e) {
    SM.busy = false;
    toastErr(e);
    SM.redraw();
    return false;
  });
}

// The rename sheet of every kind of device: an empty name keeps it open, the same name sends nothing.
function renameSheet(d) {
  openSheet('<h3 class="stitle">' + esc(t('sm.rename')) + '</h3><label class="field"><input id="smName" maxlength="32"></label>' +
    '<div class="btns"><button class="btn primary" id="smNameGo">' + esc(t('sm.ok')) + '</button><button class="btn" id="smNameX">' +
    esc(t('common.cancel')) + '</button></div>');
  var inp = document.getElementById('smName'), go = document.getElementById('smNameGo');
  inp.value = d.name || '';
  document.getElementById('smNameX').onclick = closeSheet;
  var send = function () {
    var name = inp.value.trim();
    if (!name) { inp.focus(); return; }
    if (name === d.name) { closeSheet(); return; }
    if (SM.busy) return;
    go.disabled = true;
    smartSet(d.id, 'name', name).then(function (ok) {
      if (!document.contains(inp)) return;
      if (ok) closeSheet();
      else go.disabled = false;
    });
  };
  go.onclick = send;
  inp.onkeydown = function (e) { if (e.key === 'Enter') { e.preventDefault(); send(); } };
  try { inp.focus(); inp.select(); } catch (e) {}
}

// The head line of a card: the name, and at the right a line or "not responding" in red.
function cardHead(name, side) {
  return '<div class="smHead"><b class="name">' + esc(name) + '</b>' + (side === null ?
    '<span class="smSide smOff">' + esc(t('sm.offline')) + '</span>' : '<span class="smSide muted">' + esc(side) + '</span>') + '</div>';
}

function cardEl(html) {
  var el = document.createElement('div');
  el.className = 'card smDev';
  el.innerHTML = html;
  return el;
}

export { SM, cardEl, cardHead, findDev, renameSheet, smartLoad, smartPost, smartSet, smartTake };
