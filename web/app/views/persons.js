// The persons page of the manage tab: the base folder, the persons and their sheets.
import { api } from '../core/api.js';
import { esc } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $, fullBr } from '../ui/dom.js';
import { PLAN, lc, loadPlan, ownerName, pAv, setPlan } from '../ui/household.js';
import { pathLabel, pickFolder } from '../ui/picker.js';
import { closeSheet, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { ACCTS, acctAddSheet, acctResetSheet, setAccts } from './accounts.js';
import { adminLoad } from './manage.js';
import { policyAdminBox } from './rules.js';
import { loadPlanShares } from './shares.js';
import { hooks } from '../core/hooks.js';

function loadAccts() {
  if (!(ME && ME.standalone)) { setAccts(null); return Promise.resolve(null); }
  return api('/rapi/admin/accounts').then(function (j) { setAccts(j.items || []); return ACCTS; })
    .catch(function () { setAccts(ACCTS || []); return ACCTS; });
}
function acctOf(name) {
  return (ACCTS || []).find(function (a) { return !a.owner && lc(a.name) === lc(name); }) || null;
}

// The owner, every person with the account of the same name, then accounts without a person.
function planPeople(plan) {
  var ownerAcct = (ACCTS || []).find(function (a) { return a.owner; }) || null;
  var list = [{ owner: true, name: t('ac.owner'), acct: ownerAcct, folder: plan.owner, problem: plan.ownerProblem }];
  (plan.users || []).forEach(function (u) {
    list.push({ user: u, name: u.name, acct: acctOf(u.name), folder: u.folder, problem: u.problem, invites: u.invites });
  });
  (ACCTS || []).forEach(function (a) {
    if (a.owner) return;
    if ((plan.users || []).some(function (u) { return lc(u.name) === lc(a.name); })) return;
    list.push({ name: a.name, acct: a, folder: a.folder, orphan: true });
  });
  return list;
}

function peoplePage(box) {
  box.innerHTML = '<div id="planBox"></div><div id="planShares"></div><div id="polBox"></div>';
  Promise.all([loadPlan(), loadAccts()]).then(function () { renderPlan(); }).catch(function () { $('planBox').innerHTML = ''; });
  loadPlanShares();
  policyAdminBox();
}
function planReload() {
  return Promise.all([loadPlan(), loadAccts()]).then(function () { renderPlan(); adminLoad(); }).catch(function () {});
}

function setBase(path) {
  api('/rapi/admin/base', { path: path }).then(function (j) {
    if (j.plan) setPlan(j.plan);
    if (ME && j.root !== undefined) ME.root = j.root;
    if (hooks.browseStale) hooks.browseStale();
    toast(t('plan.baseSet'));
    renderPlan();
  }).catch(toastErr);
}

function renderPlan() {
  var box = $('planBox');
  if (!box || !PLAN) return;
  var p = PLAN;
  if (!p.base) {
    box.innerHTML = '<p class="warnbox">' + esc(t('plan.noBase')) + '</p><div class="btns">' + (p.suggest ?
      '<button class="btn primary" id="planSug">' + esc(t('plan.useSuggest', { p: p.suggest })) + '</button>' : '') +
      '<button class="btn" id="planPick">' + esc(t('plan.pickBase')) + '</button></div>';
    if ($('planSug')) $('planSug').onclick = function () { setBase(p.suggest); };
    $('planPick').onclick = function () { pickFolder('', setBase); };
    return;
  }
  var people = planPeople(p);
  box.innerHTML = '<div class="card"><b>' + esc(t('plan.base')) + '</b><p class="path">' + esc(p.base) +
    '</p><button class="btn sm" id="planChg">' + esc(t('plan.changeBase')) + '</button></div><h3 class="sec">' +
    esc(t('plan.people')) + '</h3><div class="list" id="planPeople">' + people.map(function (x, i) {
      var nm = x.owner && x.acct ? x.name + fullBr(x.acct.name) : x.name;
      return '<button class="row person" data-i="' + i + '">' + pAv(x.owner ? ownerName() || x.name : x.name) +
        '<span class="tx"><b>' + esc(nm) + '</b><span class="muted">' + esc(x.folder ? pathLabel(x.folder) : t('plan.noFolder')) +
        (x.invites ? ' · ' + esc(t('plan.invites', { n: x.invites })) : '') + '</span></span>' +
        (x.problem ? '<span class="tag warn">' + esc(t('plan.p.' + x.problem)) + '</span>' : '') + '</button>';
    }).join('') + '</div><button class="btn" id="planAdd">' + esc(t('plan.addUser')) + '</button>';
  $('planChg').onclick = function () {
    confirmSheet(t('plan.changeBaseQ'), t('common.ok')).then(function (ok) { if (ok) pickFolder(p.base, setBase); });
  };
  box.querySelectorAll('.person').forEach(function (b) {
    b.onclick = function () { personSheet(people[Number(b.getAttribute('data-i'))]); };
  });
  $('planAdd').onclick = function () { if (ME && ME.standalone) acctAddSheet(); else userAddSheet(); };
}

function userAddSheet() {
  openSheet('<h3 class="stitle">' + esc(t('plan.addUser')) + '</h3><label class="field"><span>' + esc(t('plan.userName')) +
    '</span><input id="uaName" maxlength="30"></label><label class="switch"><input type="checkbox" id="uaUp"><span class="knob"></span><span>' +
    esc(t('inv.upload')) + '</span></label><div class="btns"><button class="btn primary" id="uaGo">' + esc(t('plan.addUser')) +
    '</button><button class="btn" id="uaX">' + esc(t('common.cancel')) + '</button></div>');
  $('uaX').onclick = closeSheet;
  $('uaGo').onclick = function () {
    var name = $('uaName').value.trim();
    if (!name) return toast(t('err.needName'), true);
    api('/rapi/admin/users/add', { name: name, canUpload: $('uaUp').checked }).then(function () {
      closeSheet();
      toast(t('plan.added', { name: name }));
      planReload();
    }).catch(toastErr);
  };
}

function personSheet(x) {
  var folderBtn = x.owner || x.user ? '<button class="btn sm" id="psFolder">' + esc(t('plan.changeFolder')) + '</button>' : '';
  var sh = openSheet('<div class="phead">' + pAv(x.owner ? ownerName() || x.name : x.name) + '<h3 class="stitle">' + esc(x.name) +
    '</h3></div><div class="card"><b>' + esc(t('plan.folderT')) + '</b>' + (x.problem ? ' <span class="tag warn">' +
    esc(t('plan.p.' + x.problem)) + '</span>' : '') + '<p class="path">' + esc(x.folder ? pathLabel(x.folder) : '—') + '</p>' +
    folderBtn + '</div>' + (x.user ? '<label class="switch row"><input type="checkbox" id="psUp"' + (x.user.canUpload ? ' checked' : '') +
    '><span class="knob"></span><span>' + esc(t('adm.canUpload')) + '</span></label>' : '') +
    (x.acct && !x.owner ? '<div class="card"><b>' + esc(t('ac.acctT')) + '</b><p>' + esc(x.acct.name) +
      '</p><button class="btn sm" id="psReset">' + esc(t('ac.reset')) + '</button></div>' : '') +
    '<div class="btns">' + (x.owner ? '' : '<button class="btn danger" id="psRm">' + esc(t('plan.removeUser')) + '</button>') +
    '<button class="btn" id="psX">' + esc(t('act.close')) + '</button></div>');
  $('psX').onclick = closeSheet;
  var fb = $('psFolder');
  if (fb) fb.onclick = function () {
    pickFolder(x.folder || PLAN.base, function (path) {
      var req = x.owner ? api('/rapi/admin/owner', { root: path }).then(function (j) {
        if (ME) ME.root = j.root !== undefined ? j.root : path;
        if (hooks.browseStale) hooks.browseStale();
      }) : api('/rapi/admin/users/set', { id: x.user.id, folder: path });
      req.then(function () { toast(t('plan.saved')); planReload(); }).catch(toastErr);
    }, null, PLAN.base);
  };
  var up = $('psUp');
  if (up) up.onchange = function () {
    var on = up.checked;
    api('/rapi/admin/users/set', { id: x.user.id, canUpload: on }).then(function () {
      toast(t('plan.saved'));
      planReload();
    }).catch(function (e) { up.checked = !on; toastErr(e); });
  };
  var rs = $('psReset');
  if (rs) rs.onclick = function () { acctResetSheet(x.acct); };
  var rm = $('psRm');
  if (rm) rm.onclick = function () { personRemove(x); };
  return sh;
}
function personRemove(x) {
  if (x.orphan) {
    return confirmSheet(t('ac.removeQ', { n: x.acct.name }), t('plan.removeUser'), true).then(function (ok) {
      if (!ok) return;
      return api('/rapi/admin/account/remove', { name: x.acct.name }).then(function () {
        toast(t('ac.removed'));
        planReload();
      });
    }).catch(toastErr);
  }
  confirmSheet(t('plan.removeUserQ', { name: x.name }), t('plan.removeUser'), true).then(function (ok) {
    if (!ok) return;
    return api('/rapi/admin/users/remove', { id: x.user.id }).then(function () {
      return x.acct ? api('/rapi/admin/account/remove', { name: x.acct.name }) : null;
    }).then(function () {
      toast(t('plan.removed', { name: x.name }));
      planReload();
    });
  }).catch(function (e) { toastErr(e); planReload(); });
}

export { peoplePage, planReload };
