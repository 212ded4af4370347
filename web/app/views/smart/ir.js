import { esc } from '../../core/format.js';
import { t } from '../../core/lang.js';
import { closeSheet, confirmSheet, openSheet } from '../../ui/sheets.js';
import { toast, toastErr } from '../../ui/toast.js';
import { SM, cardEl, cardHead, findDev, renameSheet, smartPost, smartSet, smartTake } from './state.js';

// The infrared side of the smart-home page: the cards of Tuya hubs and of the appliances learned
// on them, and the sheets that link hubs, add appliances and learn their buttons.

var IR_TYPES = ['ac', 'fan', 'tv', 'light', 'other'];
var ROLES = ['none', 'on', 'off', 'power'];

// A role's short label: its text up to the first full-width bracket.
function roleLabel(role) { return t('ir.role_' + role).split('（')[0]; }

function picks(list, cur, attr, key) {
  return '<div class="picks smPicks">' + list.map(function (v) {
    return '<button type="button" class="pick' + (v === cur ? ' on' : '') + '" ' + attr + '="' + v + '">' + esc(t(key + v)) + '</button>';
  }).join('') + '</div>';
}
function pickWire(box, attr, onPick) {
  box.querySelectorAll('[' + attr + ']').forEach(function (b) {
    b.onclick = function () { onPick(b.getAttribute(attr), b); };
  });
}
function markPick(box, attr, v) {
  box.querySelectorAll('[' + attr + ']').forEach(function (b) { b.classList.toggle('on', b.getAttribute(attr) === v); });
}

function delDevice(d) {
  confirmSheet(t('ir.deleteQ', { n: d.name }), t('ir.delete'), true).then(function (ok) {
    if (!ok) return;
    return smartPost('/del', { id: d.id }).then(smartTake);
  }).catch(toastErr);
}

function hubCard(d) {
  var el = cardEl(cardHead(d.name, d.online ? t('ir.hubOnline') + ' · ' + (d.ip || '') : null) +
    (d.dps ? '<p class="muted smDps">' + esc(t('ir.dpList', { d: d.dps })) + '</p>' : '') +
    '<div class="btns"><button class="btn sm" data-add>' + esc(t('ir.addDevice')) + '</button><button class="btn sm" data-rename>' +
    esc(t('sm.rename')) + '</button><button class="btn sm danger" data-del>' + esc(t('ir.delete')) + '</button></div>');
  el.classList.add('smHub');
  el.querySelector('[data-add]').onclick = function () { addSheet(d); };
  el.querySelector('[data-rename]').onclick = function () { renameSheet(d); };
  el.querySelector('[data-del]').onclick = function () { delDevice(d); };
  return el;
}

function chipHtml(b) {
  var role = b.role ? roleLabel(b.role) : '';
  return '<span class="smChip"><button type="button" class="smPress" data-press="' + esc(b.id) + '">' + esc(b.name) +
    (role && role !== b.name ? ' <small class="smRole">' + esc(role) + '</small>' : '') + '</button>' +
    '<button type="button" class="smX" data-btndel="' + esc(b.id) + '" aria-label="' + esc(t('ir.delete')) + '">×</button></span>';
}

function irCard(d) {
  var btns = d.buttons || [];
  var usable = !!d.power || !!d.bridge;
  var el = cardEl(cardHead(d.name, d.online ? t('ir.via', { n: d.hubName || '' }) : null) +
    picks(IR_TYPES, d.type, 'data-type data-set data-irtype', 'ir.type_') +
    '<div class="smChips">' + (btns.length ? btns.map(chipHtml).join('') : '<p class="muted smNoBtn">' + esc(t('ir.noButtons')) + '</p>') + '</div>' +
    '<label class="switch row"><input type="checkbox" data-bridge data-set' + (d.bridge ? ' checked' : '') + (usable ? '' : ' disabled data-off') +
    '><span class="knob"></span><span><b>' + esc(t('sm.bridge')) + '</b></span></label>' +
    (d.power ? '' : '<p class="muted smNeed">' + esc(t('ir.needPower')) + '</p>') +
    '<div class="btns"><button class="btn sm" data-learn>' + esc(t('ir.learn')) + '</button><button class="btn sm" data-rename>' +
    esc(t('sm.rename')) + '</button><button class="btn sm danger" data-del>' + esc(t('ir.delete')) + '</button></div>');
  el.classList.add('smIr');
  pickWire(el, 'data-irtype', function (ty) { if (ty !== d.type) smartSet(d.id, 'type', ty); });
  var sw = el.querySelector('[data-bridge]');
  sw.onchange = function () { smartSet(d.id, 'bridge', sw.checked); };
  el.querySelectorAll('[data-press]').forEach(function (c) {
    c.onclick = function () {
      var b = btns.find(function (x) { return x.id === c.getAttribute('data-press'); });
      c.disabled = true;
      smartPost('/press', { id: d.id, btn: b.id }).then(function (v) {
        toast(t('ir.sent', { n: b.name }));
        smartTake(v);
      }, function (e) {
        c.disabled = false;
        toastErr(e);
      });
    };
  });
  el.querySelectorAll('[data-btndel]').forEach(function (x) {
    x.onclick = function () {
      var b = btns.find(function (y) { return y.id === x.getAttribute('data-btndel'); });
      confirmSheet(t('ir.deleteBtnQ', { n: b.name }), t('ir.delete'), true).then(function (ok) {
        if (!ok) return;
        return smartPost('/btndel', { id: d.id, btn: b.id }).then(smartTake);
      }).catch(toastErr);
    };
  });
  el.querySelector('[data-learn]').onclick = function () { learnSheet(d); };
  el.querySelector('[data-rename]').onclick = function () { renameSheet(d); };
  el.querySelector('[data-del]').onclick = function () { delDevice(d); };
  return el;
}

// Linking hubs through the Tuya cloud: the access id is remembered, the secret never.
function linkSheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('sm.link')) + '</h3><label class="field"><input id="irLinkId" placeholder="Access ID" ' +
    'autocomplete="off"></label><label class="field"><input id="irLinkSecret" type="password" placeholder="Access Secret" ' +
    'autocomplete="off"></label><p class="muted">' + esc(t('ir.linkNote')) + '</p><div class="btns"><button class="btn primary" ' +
    'id="irLinkGo">' + esc(t('ir.linkButton')) + '</button><button class="btn" id="irLinkX">' + esc(t('common.cancel')) + '</button></div>');
  var id = sh.querySelector('#irLinkId'), secret = sh.querySelector('#irLinkSecret'), go = sh.querySelector('#irLinkGo');
  id.value = (SM.view && SM.view.tuyaId) || '';
  sh.querySelector('#irLinkX').onclick = closeSheet;
  (id.value ? secret : id).focus();
  go.onclick = function () {
    var a = id.value.trim(), s = secret.value.trim();
    if (!a) return id.focus();
    if (!s) return secret.focus();
    go.disabled = true;
    go.textContent = t('ir.linking');
    smartPost('/tuya', { accessId: a, secret: s }).then(function (j) {
      if (document.contains(go)) closeSheet();
      smartTake(j);
      var linked = j.linked || [], skipped = j.skipped || [], parts = [];
      if (linked.length) parts.push(t('ir.linkedList', { n: linked.join('、') }));
      if (skipped.length) parts.push(t('ir.skippedList', { n: skipped.join('、') }));
      toast(parts.join('；'), !linked.length);
    }, function (e) {
      go.disabled = false;
      go.textContent = t('ir.linkButton');
      toastErr(e);
    });
  };
}

// A new appliance on a hub; then straight on to its first button.
function addSheet(hub) {
  var type = 'ac';
  var sh = openSheet('<h3 class="stitle">' + esc(t('ir.addTitle', { n: hub.name })) + '</h3><label class="field"><input id="irAddName" ' +
    'maxlength="32" placeholder="' + esc(t('ir.addName')) + '"></label>' + picks(IR_TYPES, type, 'data-addtype', 'ir.type_') +
    '<div class="btns"><button class="btn primary" id="irAddGo">' + esc(t('ir.addButton')) + '</button><button class="btn" id="irAddX">' +
    esc(t('common.cancel')) + '</button></div>');
  var name = sh.querySelector('#irAddName'), go = sh.querySelector('#irAddGo');
  pickWire(sh, 'data-addtype', function (v) { type = v; markPick(sh, 'data-addtype', v); });
  sh.querySelector('#irAddX').onclick = closeSheet;
  name.focus();
  go.onclick = function () {
    var n = name.value.trim();
    if (!n) return name.focus();
    go.disabled = true;
    smartPost('/irdev', { hub: hub.id, name: n, type: type }).then(function (j) {
      smartTake(j);
      var d = findDev(j.id);
      if (!document.contains(go)) return;
      if (d) learnSheet(d);
      else closeSheet();
    }, function (e) {
      go.disabled = false;
      toastErr(e);
    });
  };
}

// Learning one button: up to 30 s while the hub listens. A sheet closed meanwhile shows nothing.
function learnSheet(d) {
  var role = (d.buttons || []).length ? 'none' : 'power';
  var sh = openSheet('<h3 class="stitle">' + esc(t('ir.learnTitle', { n: d.name })) + '</h3><div id="irLearn"><label class="field">' +
    '<input id="irBtnName" maxlength="16" placeholder="' + esc(t('ir.buttonName')) + '"></label><p class="lbl">' + esc(t('ir.roleQ')) +
    '</p><div class="picks smPicks">' + ROLES.map(function (r) {
      return '<button type="button" class="pick' + (r === role ? ' on' : '') + '" data-role="' + r + '">' + esc(roleLabel(r)) + '</button>';
    }).join('') + '</div><div class="smLearnHint" id="irLearnHint" hidden><b></b><p class="muted"></p></div></div><div class="btns">' +
    '<button class="btn primary" id="irLearnGo">' + esc(t('ir.learnStart')) + '</button><button class="btn" id="irLearnX">' +
    esc(t('common.cancel')) + '</button></div>');
  var name = sh.querySelector('#irBtnName'), go = sh.querySelector('#irLearnGo'), hint = sh.querySelector('#irLearnHint');
  pickWire(sh, 'data-role', function (r) {
    role = r;
    markPick(sh, 'data-role', r);
    if (r !== 'none' && !name.value.trim()) name.value = roleLabel(r);
  });
  sh.querySelector('#irLearnX').onclick = closeSheet;
  name.focus();
  var inputs = function (off) {
    sh.querySelectorAll('#irLearn input, #irLearn button, #irLearnGo').forEach(function (el) { el.disabled = off; });
  };
  go.onclick = function () {
    var n = name.value.trim();
    if (!n) return name.focus();
    inputs(true);
    hint.querySelector('b').textContent = t('ir.learnNow', { n: n });
    hint.querySelector('p').textContent = t('ir.learnWait');
    hint.hidden = false;
    smartPost('/learn', { id: d.id, name: n, role: role === 'none' ? '' : role }).then(function (j) {
      var open = document.contains(go);
      smartTake(j);
      if (!open) return;
      closeSheet();
      toast(t('ir.learned', { n: n }));
    }, function (e) {
      if (!document.contains(go)) return;
      inputs(false);
      hint.hidden = true;
      toastErr(e);
    });
  };
}

export { hubCard, irCard, learnSheet, linkSheet };
