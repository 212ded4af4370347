import { api } from '../core/api.js';
import { esc } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $ } from '../ui/dom.js';
import { PLAN, bindUserPick, keepUserPick, lc, loadPlan, showInvite, userPickHtml } from '../ui/household.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { devicesLoad } from './manage.js';

// The invite form of the devices page and the invite sheet (also used for one's own devices).

var INV = { user: '', userName: '', canUpload: true, hours: 24, accts: null, nas: '' };

function invHasAcct(name) {
  return !!(INV.accts && name && INV.accts.indexOf(lc(name)) >= 0);
}
function invPersonName() {
  if (INV.user) {
    var u = ((PLAN && PLAN.users) || []).find(function (x) { return x.id === INV.user; });
    return u ? u.name : '';
  }
  return String(INV.userName || '').trim();
}

function inviteForm() {
  var go = PLAN ? Promise.resolve(PLAN) : loadPlan();
  go.then(function (p) {
    if (!p.base) return toast(t('err.noBase'), true);
    INV.accts = null;
    var accts = ME && ME.standalone ? api('/rapi/admin/accounts').then(function (j) {
      return (j.items || []).map(function (a) { return lc(a.name); });
    }).catch(function () { return []; }) : Promise.resolve(null);
    return accts.then(function (list) { INV.accts = list; inviteDraw(); });
  }).catch(toastErr);
}
// On a standalone server a person without a login account yet may get an initial password; the
// fields follow the typed name in place, so the form is never redrawn under a press.
function inviteDraw() {
  var standalone = !!(ME && ME.standalone);
  var hrs = function (v, key) {
    return '<button class="pick' + (INV.hours === v ? ' on' : '') + '" data-h="' + v + '">' + esc(t(key)) + '</button>';
  };
  var sh = openSheet('<h3 class="stitle">' + esc(t('inv.title')) + '</h3><div id="invForm">' + userPickHtml(INV) +
    (standalone ? '<div id="invPassBox"><label class="field"><span>' + esc(t('inv.acctPass')) + '</span><input id="invPass" type="password" maxlength="64" value="' +
      esc(INV.pass || '') + '"></label><label class="field"><span>' + esc(t('ac.pass2')) +
      '</span><input id="invPass2" type="password" maxlength="64" value="' + esc(INV.pass2 || '') + '"></label><p class="muted">' +
      esc(t('inv.acctPassHint')) + '</p></div>' : '') +
    '<p class="lbl">' + esc(t('inv.valid')) + '</p><div class="picks">' + hrs(24, 'inv.h24') + hrs(168, 'inv.d7') +
    '</div></div><div class="btns"><button class="btn primary" id="invGo">' + esc(t('inv.create')) +
    '</button><button class="btn" id="invX">' + esc(t('common.cancel')) + '</button></div>');
  var passBox = $('invPassBox');
  var passShown = function () {
    if (passBox) passBox.hidden = invHasAcct(invPersonName());
    return !!passBox && !passBox.hidden;
  };
  var keep = function () {
    keepUserPick(sh, INV);
    var p = $('invPass'), p2 = $('invPass2'), shown = passShown();
    INV.pass = p && shown ? p.value : '';
    INV.pass2 = p2 && shown ? p2.value : '';
  };
  passShown();
  bindUserPick(sh, INV, function () { keep(); inviteDraw(); });
  sh.querySelectorAll('[data-h]').forEach(function (b) {
    b.onclick = function () {
      keep();
      INV.hours = Number(b.getAttribute('data-h'));
      sh.querySelectorAll('[data-h]').forEach(function (x) { x.classList.toggle('on', x === b); });
    };
  });
  var nm = $('upName');
  if (nm && passBox) nm.oninput = function () { keepUserPick(sh, INV); passShown(); };
  $('invX').onclick = closeSheet;
  $('invGo').onclick = function () { keep(); inviteSend(); };
}
function inviteSend() {
  var name = invPersonName();
  if (!name) return toast(t('err.needName'), true);
  var pass = INV.pass || '';
  if (pass && pass.length < 6) return toast(t('err.passShort'), true);
  if (pass && pass !== INV.pass2) return toast(t('ac.passMismatch'), true);
  api('/rapi/admin/invite', { role: 'guest', user: INV.user, name: INV.user ? '' : name, pass: pass, canRemote: false,
    canUpload: !!INV.canUpload, hours: INV.hours }).then(function (j) {
    INV = { user: '', userName: '', canUpload: true, hours: 24, accts: null, nas: '' };
    showInvite(t('inv.readyTitle', { name: name }), t('inv.readyHint'), j.url, j.app, j.account, j.noPass, j.expires);
    loadPlan().catch(function () {});
    devicesLoad();
  }).catch(toastErr);
}

export { inviteForm };
