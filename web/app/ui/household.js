// Pieces shared by the household views: the plan, grouped lists, avatars, the person choice
// and the invite sheet.
import { api } from '../core/api.js';
import { esc, pad2 } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { lsGet, lsSet } from '../core/storage.js';
import { $, copyText } from './dom.js';
import { qrSvg } from './qr.js';
import { closeSheet, openSheet } from './sheets.js';
import { toast } from './toast.js';
import { fullBr } from './dom.js';

var PLAN = null;

function lc(s) { return String(s || '').toLowerCase(); }

// A person's avatar: the first character on one of six colours picked by a hash of the name.
function pAvColor(name) {
  var hsh = 0;
  for (var ch of String(name || '')) hsh = (Math.imul(hsh, 31) + ch.codePointAt(0)) >>> 0;
  return 'var(--a' + (hsh % 6 + 1) + ')';
}
function pAv(name) {
  var first = Array.from(String(name || '?'))[0] || '?';
  return '<span class="av" style="background:' + pAvColor(name) + '">' + esc(first.toUpperCase()) + '</span>';
}

function grpOpen(list, key, dflt) {
  var v = lsGet('thGrp:' + list + ':' + key);
  return v === null ? !!dflt : v === '1';
}
// One collapsible section; its open state is kept per browser once toggled.
function grpBox(list, key, title, sub, bodyHtml, dflt) {
  return '<details class="grp" data-grp="' + esc(list + ':' + key) + '"' + (grpOpen(list, key, dflt) ? ' open' : '') +
    '><summary><b>' + esc(title) + '</b><span class="muted">' + esc(sub) + '</span></summary>' + bodyHtml + '</details>';
}
function grpBind(root) {
  root.querySelectorAll('details.grp').forEach(function (d) {
    d.addEventListener('toggle', function () { lsSet('thGrp:' + d.getAttribute('data-grp'), d.open ? '1' : '0'); });
  });
}
// groups: [{key, title, sub, items, open}] in display order.
function grpList(list, groups, render) {
  return groups.map(function (g) {
    return grpBox(list, g.key, g.title, g.sub, g.items.map(render).join(''), g.open);
  }).join('');
}

function ownerName() {
  return (PLAN && PLAN.ownerName) || (ME && ME.account) || (ME && ME.name) || '';
}
function whoLabel(key, name) {
  if (key === 'owner') return t('grp.owner') + (ownerName() ? fullBr(ownerName()) : '');
  if (key === 'demo') return t('grp.demo');
  if (key === 'guest') return t('grp.guest');
  if (key === 'unknown') return t('grp.unknown');
  return name || key;
}

function loadPlan() {
  return api('/rapi/admin/plan').then(function (p) { PLAN = p; return p; });
}

// The person a device or invite belongs to: st {user, userName, canUpload, nas}.
function userPickHtml(st) {
  var users = (PLAN && PLAN.users) || [], nas = (PLAN && PLAN.nasUsers) || [];
  var btn = function (kind, val, name, sub, on) {
    return '<button class="pick' + (on ? ' on' : '') + '" data-pk="' + kind + '" data-v="' + esc(val) + '"><b>' + esc(name) +
      '</b>' + (sub ? '<span class="muted">' + esc(sub) + '</span>' : '') + '</button>';
  };
  var lastPart = function (p) { return String(p || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop(); };
  var html = '<p class="lbl">' + esc(t('ap.user')) + '</p><div class="picks">' +
    users.map(function (u) { return btn('u', u.id, u.name, lastPart(u.folder), st.user === u.id); }).join('') +
    nas.map(function (n) {
      var nm = typeof n === 'string' ? n : n.name;
      return btn('n', nm, nm, t('ap.nasAcct'), !st.user && st.nas === nm);
    }).join('') + btn('new', '', t('ap.newUser'), '', !st.user && !st.nas) + '</div>';
  if (!st.user) {
    if (!st.nas) html += '<label class="field"><span>' + esc(t('plan.userName')) + '</span><input id="upName" maxlength="30" value="' +
      esc(st.userName || '') + '"></label>';
    html += '<label class="switch"><input type="checkbox" id="upUpload"' + (st.canUpload ? ' checked' : '') + '><span class="knob"></span><span>' +
      esc(t('inv.upload')) + '</span></label>';
  }
  return html;
}
// Keeps what was typed before a redraw.
function keepUserPick(root, st) {
  var n = root.querySelector('#upName'), u = root.querySelector('#upUpload');
  if (n) st.userName = n.value;
  if (u) st.canUpload = u.checked;
}
function bindUserPick(root, st, redraw) {
  root.querySelectorAll('[data-pk]').forEach(function (b) {
    b.onclick = function () {
      keepUserPick(root, st);
      var k = b.getAttribute('data-pk'), v = b.getAttribute('data-v');
      st.user = k === 'u' ? v : '';
      st.nas = k === 'n' ? v : '';
      if (k === 'n') st.userName = v;
      redraw();
    };
  });
}

// The expiry line from the seconds left: days beyond 36 hours, hours beyond one, else minutes.
function invExpText(expires, nowSec) {
  if (!expires) return '';
  var left = expires - (nowSec || Date.now() / 1000), d = new Date(expires * 1000);
  var md = (d.getMonth() + 1) + '/' + d.getDate(), hm = pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (left > 36 * 3600) return t('inv.expD', { n: Math.round(left / 86400), d: md });
  if (left > 3600) return t('inv.expH', { n: Math.round(left / 3600), d: md + ' ' + hm });
  return t('inv.expM', { n: Math.max(1, Math.round(left / 60)), d: hm });
}

function inviteText(url, app, exp) {
  var s = app ? t('inv.appText') + '\n' + app + '\n\n' + t('inv.lanLine', { url: url }) : url;
  return exp ? s + '\n\n' + exp : s;
}
function showInvite(title, hint, url, app, account, noPass, expires) {
  var exp = invExpText(expires);
  var acct = account ? '<p>' + esc(t('inv.acctIs', { n: account })) + '</p><p class="muted">' +
    esc(t(noPass ? 'inv.acctNoPass' : 'inv.acctTell')) + '</p>' : '';
  var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3><div class="qr" id="invQr">' + qrSvg(app || url) + '</div>' +
    '<p class="center link" id="invLink">' + esc(app ? t('inv.appLink') : url) + '</p>' +
    (exp ? '<p class="center"><b id="invExp">' + esc(exp) + '</b></p>' : '') + acct + '<p class="muted">' +
    esc(app ? t('inv.appHint') : hint) + '</p><div class="btns">' +
    (navigator.share ? '<button class="btn" id="invShare">' + esc(t('inv.share')) + '</button>' : '') +
    '<button class="btn primary" id="invCopy">' + esc(t('inv.copy')) + '</button><button class="btn" id="invClose">' +
    esc(t('act.close')) + '</button></div>');
  var text = inviteText(url, app, exp);
  var sb = $('invShare');
  if (sb) sb.onclick = function () {
    var data = app ? { title: 'Tarnhold', text: text } : { title: 'Tarnhold', text: title + (exp ? '\n' + exp : ''), url: url };
    navigator.share(data).catch(function () {});
  };
  $('invCopy').onclick = function () {
    copyText(text).then(function (ok) { toast(ok ? t('inv.copied') : t('common.copyFail'), !ok); });
  };
  $('invClose').onclick = closeSheet;
  return sh;
}

export function setPlan(v) { PLAN = v; }

export { PLAN, bindUserPick, grpBind, grpBox, grpList, invExpText, keepUserPick, lc, loadPlan, ownerName, pAv, showInvite, userPickHtml, whoLabel };
