import { api } from '../core/api.js';
import { APP, IN_APP, appSend } from '../core/bridge.js';
import { esc, fmtTime } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME, ME_INFO } from '../core/session.js';
import { TAB_BACK, TAB_REFRESH, faceOff, faceOn } from '../shell/native.js';
import { SC_RAW, TAB_LOAD, badge, langPick, logout, setShortcut, showTab, themePick, zoomPick } from '../shell/boot.js';
import { twinLabel, twinSwitch } from '../shell/lock.js';
import { $, h } from '../ui/dom.js';
import { showInvite } from '../ui/household.js';
import { qrSvg } from '../ui/qr.js';
import { closeSheet, confirmRemoveDev, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { backupSheet, backupStatus, cleanSheet, cleanStatus } from './phone.js';
import { policyView } from './rules.js';
import { hooks } from '../core/hooks.js';

// The Settings tab: a menu of five groups, each opening a page of rows, and the sheets behind them.

var SET = { page: '', myReqs: 0, twinTimer: 0, dev: null, twins: null };

// The menu takes the tab's place; the shell's own rows stay in the page, hidden, as the
// source of the display rows' current values.
function setEl() {
  var tab = document.getElementById('tMe');
  if (!tab) return null;
  var box = document.getElementById('meViews');
  if (!box) {
    Array.prototype.forEach.call(tab.children, function (c) { c.hidden = true; });
    box = h('div');
    box.id = 'meViews';
    tab.insertBefore(box, tab.firstChild);
  }
  return box;
}
function shellVal(id) { var el = document.getElementById(id); return el ? el.textContent : ''; }
function shellShown(id) { var el = document.getElementById(id); return !!el && !el.hidden; }

// Rows per group; a row is {id, key, sub, badge, danger, on, hidden}.
function setGroups() {
  var app = IN_APP, acct = ME && ME.myAcct;
  var ap = APP || {};
  return [
    { key: 'mg.acct', rows: [
      { id: 'md', key: 'md.title', badge: SET.myReqs },
      { id: 'adm', key: 'adm.mine' },
      { id: 'tw', key: 'tw.row' },
      { id: 'pol', key: 'pol.title' },
      { id: 'servers', key: 'ap.servers', hidden: !(app && ap.servers > 1) },
      { id: 'logout', key: 'me.logout', danger: true }] },
    { key: 'pn.secTitle', rows: [
      { id: 'pin', key: 'pn.change', sub: t('pn.changeSub') },
      { id: 'face', key: 'ap.face', sub: faceSub(), on: !!ap.face && !faceElse(), hidden: !app },
      { id: 'pass', key: 'ac.myPass', sub: acct ? t('ac.acctIs', { n: acct }) : '', hidden: !acct },
      { id: 'vault', key: 've.meRow', hidden: !hooks.vaultOpen },
      { id: 'boom', key: 'bm.row', sub: t('bm.rowHint'), danger: true, hidden: !hooks.boomOpen }] },
    { key: 'mg.photo', rows: [
      { id: 'backup', key: 'ap.backup', sub: backupStatus(ap.backup), hidden: !app },
      { id: 'clean', key: 'cl.title', sub: cleanStatus(), hidden: !app },
      { id: 'aic', key: 'aic.row', sub: hooks.aiConsentSub ? hooks.aiConsentSub() : '',
        hidden: !hooks.aiConsentOpen || !hooks.aiConsentShown || !hooks.aiConsentShown() }] },
    { key: 'mg.view', rows: [
      { id: 'lang', key: 'lang.title', sub: shellVal('langRow') },
      { id: 'theme', key: 'th.title', sub: shellVal('thRow') },
      { id: 'zoom', key: 'zm.title', sub: shellVal('zmRow') || !shellShown('zmItem'), hidden: app },
      { id: 'vq', key: 'vq.title', sub: hooks.vqLabel ? hooks.vqLabel() : '', hidden: !hooks.vqSheet },
      { id: 'sc', key: 'sc.title', sub: scLabel() }] },
    { key: 'mg.more', rows: [
      { id: 'smart', key: 'hm.row', hidden: !(ME && ME.smart > 0) },
      { id: 'dla', key: 'dla.title', hidden: !hooks.dlaOpen },
      { id: 'about', key: 'me.about' }] }];
}

// The Face ID key of this phone's app belongs to another identity of this device.
function faceElse() {
  var tw = SET.twins;
  if (!APP.face || !tw || tw.face !== false || (tw.list || []).length < 2) return null;
  return (tw.list || []).find(function (x) { return !x.me; }) || null;
}
function faceSub() {
  var other = faceElse();
  return other ? t('tw.faceOnly', { n: twinLabel(other) }) : t('ap.faceSub');
}
function faceToggle() {
  if (APP.face && !faceElse()) return faceOff();
  faceOn();
}

function scLabel() {
  var sc = SET.sc !== undefined ? SET.sc : SC_RAW;
  if (sc && sc.none) return t('sc.none');
  return sc && sc.name ? sc.name : t('sc.def');
}

function meLoad() {
  setDraw();
  if (hooks.vqSend) hooks.vqSend();
  if (hooks.zoomRow) hooks.zoomRow();
  if (hooks.aiConsentLoad) hooks.aiConsentLoad(setDraw);
  myDevLoad(false).catch(function () {});  // a demo device may not list its devices
  if (IN_APP) api('/rapi/twin').then(function (j) { SET.twins = j; setDraw(); }, function () {});
}

function setNotices() {
  var html = '';
  if (ME && ME.role !== 'admin' && ME.policy && ME.policy.adminSees) html += '<p class="warnbox" id="polSees">' + esc(t('pol.seesYou')) + '</p>';
  if (ME && ME.demo) html += '<p class="infobox">' + esc(t('demo.note')) + '</p>' + demoLeaveHtml();
  return html;
}
// Inside an app that knows how (build 104 on), a demo device may ask the app to leave the demo.
function demoLeaveHtml() {
  return IN_APP && APP.build >= 104 ? '<div class="btns"><button class="btn" data-demoleave>' + esc(t('demo.leave')) + '</button></div>' : '';
}
function demoLeaveWire(el) {
  var b = el.querySelector('[data-demoleave]');
  if (b) b.onclick = function () { appSend({ t: 'leaveDemo' }); };
}

function setDraw() {
  var el = setEl();
  if (!el) return;
  var groups = setGroups().map(function (g) {
    g.rows = g.rows.filter(function (r) { return !r.hidden; });
    return g;
  }).filter(function (g) { return g.rows.length; });
  if (SET.page && !groups.some(function (g) { return g.key === SET.page; })) SET.page = '';
  if (!SET.page) {
    el.innerHTML = setNotices() + '<div class="list">' + groups.map(function (g) {
      var bang = g.rows.some(function (r) { return r.badge > 0; });
      return '<button class="row" data-grp="' + esc(g.key) + '"><span class="tx"><b>' + esc(t(g.key)) + '</b></span>' +
        (bang ? '<span class="bdg">!</span>' : '') + '<span class="chev">›</span></button>';
    }).join('') + '</div>';
    el.querySelectorAll('[data-grp]').forEach(function (b) { b.onclick = function () { setOpen(b.getAttribute('data-grp')); }; });
    demoLeaveWire(el);
    return;
  }
  var g = groups.find(function (x) { return x.key === SET.page; });
  el.innerHTML = setNotices() + '<div class="phead"><button class="back" id="setBack">‹ ' + esc(t('act.back')) + '</button><h2>' +
    esc(t(g.key)) + '</h2></div><div class="list">' + g.rows.map(function (r) {
      return '<button class="row' + (r.danger ? ' danger' : '') + '" data-row="' + r.id + '"><span class="tx"><b>' + esc(t(r.key)) +
        '</b>' + (r.sub ? '<span class="muted">' + esc(r.sub) + '</span>' : '') + '</span>' +
        (r.badge > 0 ? '<span class="bdg">' + esc(r.badge) + '</span>' : '') +
        (r.on !== undefined ? '<span class="swv' + (r.on ? ' on' : '') + '" data-on="' + (r.on ? 1 : 0) + '"><i></i></span>' : '<span class="chev">›</span>') + '</button>';
    }).join('') + '</div>';
  $('setBack').onclick = function () { setOpen(''); };
  demoLeaveWire(el);
  el.querySelectorAll('[data-row]').forEach(function (b) { b.onclick = function () { setRow(b.getAttribute('data-row')); }; });
}
function setOpen(page) {
  SET.page = page || '';
  setDraw();
  window.scrollTo(0, 0);
}

function setRow(id) {
  var call = function (name) { if (hooks[name]) hooks[name](); };
  ({
    md: myDevSheet, adm: myInvite, tw: twinSheet, pol: policyView, logout: logout, pin: pinChangeSheet, pass: passChangeSheet,
    sc: shortcutSheet, about: aboutSheet, backup: backupSheet, clean: cleanSheet, face: faceToggle,
    servers: function () { appSend({ t: 'servers' }); },
    vault: function () { call('vaultOpen'); }, boom: function () { call('boomOpen'); }, aic: function () { call('aiConsentOpen'); },
    lang: langPick, theme: themePick, zoom: zoomPick,
    vq: function () { call('vqSheet'); }, dla: function () { call('dlaOpen'); },
    smart: function () { showTab('tSmart'); }
  }[id] || function () {})();
}

// My devices.
function myDevLoad(draw) {
  return api('/rapi/mydev/list').then(function (j) {
    SET.dev = j;
    var n = (j.requests || []).length;
    if (n !== SET.myReqs) { SET.myReqs = n; setDraw(); }
    badge('btnMe', n);
    if (draw || $('mdList')) myDevDraw();
    return j;
  });
}
function myDevSheet() {
  openSheet('<h3 class="stitle">' + esc(t('md.title')) + '</h3><div id="mdList"><p class="muted">…</p></div><div class="btns">' +
    (IN_APP ? '<button class="btn" id="mdScan">' + esc(t('lq.scan')) + '</button>' : '') +
    '<button class="btn" id="mdCode">' + esc(t('lq.enter')) + '</button><button class="btn primary" id="mdOk">' + esc(t('common.ok')) +
    '</button></div>');
  $('mdOk').onclick = closeSheet;
  if ($('mdScan')) $('mdScan').onclick = function () { appSend({ t: 'scan' }); };
  $('mdCode').onclick = function () { closeSheet(); setTimeout(codeEntrySheet, 250); };
  myDevLoad(true).catch(function (e) { var b = $('mdList'); if (b) b.innerHTML = '<p class="errline">' + esc(e.message) + '</p>'; });
}
function myDevDraw() {
  var box = $('mdList'), j = SET.dev;
  if (!box || !j) return;
  var reqs = j.requests || [], devs = j.devices || [];
  var html = '';
  if (reqs.length) html += '<p class="okbox">' + esc(t('md.pending', { n: reqs.length })) + '</p>' + reqs.map(function (r) {
    return '<div class="item req"><b class="name">' + esc(r.name) + '</b><p class="muted">' +
      esc([r.ua, r.ip, fmtTime(r.created)].filter(Boolean).join(' · ')) + '</p><div class="btns"><button class="btn sm primary" data-mdap="' +
      esc(r.id) + '">' + esc(t('md.approve')) + '</button><button class="btn sm" data-mddeny="' + esc(r.id) + '">' + esc(t('md.deny')) +
      '</button></div></div>';
  }).join('');
  html += devs.map(function (d) {
    return '<div class="item dev"><b class="name">' + esc(d.name) + '</b>' + (d.me ? ' <span class="chip">' + esc(t('md.this')) + '</span>' : '') +
      '<p class="muted">' + esc(t('md.seen', { t: fmtTime(d.lastSeen) }) + (d.ip ? ' · ' + d.ip : '')) + '</p>' +
      (d.me ? '' : '<div class="btns"><button class="btn sm danger" data-mdrm="' + esc(d.id) + '">' + esc(t('md.remove')) + '</button></div>') +
      '</div>';
  }).join('');
  html += '<p class="muted">' + esc(t(j.canSelfApprove ? 'md.hintSelf' : 'md.hintAdmin')) + '</p>';
  box.innerHTML = html;
  var act = function (sel, fn) {
    box.querySelectorAll('[' + sel + ']').forEach(function (b) { b.onclick = function () { fn(b.getAttribute(sel)); }; });
  };
  act('data-mdap', function (id) {
    api('/rapi/mydev/approve', { id: id }).then(function () { toast(t('md.approved')); myDevLoad(true); }).catch(toastErr);
  });
  act('data-mddeny', function (id) {
    api('/rapi/mydev/deny', { id: id }).then(function () { myDevLoad(true); }).catch(toastErr);
  });
  act('data-mdrm', function (id) {
    var d = devs.find(function (x) { return x.id === id; });
    confirmRemoveDev(d, t('md.removeQ', { name: d.name }), t('md.remove')).then(function (ok) {
      if (!ok) return myDevSheet();
      return api('/rapi/mydev/remove', { id: id }).then(function () { toast(t('md.removed')); myDevSheet(); });
    }).catch(toastErr);
  });
}

function fmtCode(c) {
  c = String(c || '').toUpperCase();
  return c.length > 4 ? c.slice(0, 4) + '-' + c.slice(4) : c;
}
function codeEntrySheet() {
  openSheet('<h3 class="stitle">' + esc(t('lq.enterT')) + '</h3><label class="field"><input id="lqIn" maxlength="12" autocapitalize="characters" ' +
    'autocomplete="off" placeholder="XXXX-XXXX"></label><div class="btns"><button class="btn primary" id="lqGo">' + esc(t('common.ok')) +
    '</button><button class="btn" id="lqX">' + esc(t('common.cancel')) + '</button></div>');
  var inp = $('lqIn');
  inp.oninput = function () { inp.value = fmtCode(inp.value.replace(/[^0-9a-z]/gi, '').slice(0, 8)); };
  $('lqX').onclick = closeSheet;
  $('lqGo').onclick = function () { approveCode(inp.value.replace(/-/g, '')); };
  inp.focus();
}
// Also reached from the app's scanner and from links.
function approveCode(code) {
  api('/rapi/mydev/code', { code: code }).then(function (j) {
    var msg = j.twin ? t('lq.confirmTwin', { name: j.name }) : t('lq.confirm', { name: j.name, ip: j.ip || '' });
    return confirmSheet(msg, t('lq.go')).then(function (ok) {
      if (!ok) return;
      return api('/rapi/mydev/code', { code: code, go: true }).then(function (r) {
        toast(t(r.twin ? 'lq.doneTwin' : 'lq.done', { name: r.name || j.name }));
        myDevLoad(false).catch(function () {});
      });
    });
  }).catch(toastErr);
}

function myInvite() {
  api('/rapi/mydev/invite', {}).then(function (j) {
    showInvite(t('inv.mineTitle'), t('inv.mineHint'), j.url, j.app, '', false, j.expires);
  }).catch(toastErr);
}

// Twin identities on this physical device.
function twinStop() { clearInterval(SET.twinTimer); SET.twinTimer = 0; }
function twinSheet() {
  twinStop();
  api('/rapi/twin').then(function (j) {
    var list = j.list || [], many = list.length > 1;
    var bk = list.find(function (x) { return x.bk; });
    var html = '<h3 class="stitle">' + esc(t('tw.title')) + '</h3><div class="list">' + list.map(function (x) {
      var btns = x.me ? (bk && !bk.me ? '<button class="btn sm" data-twbk>' + esc(t('tw.bkMe')) + '</button>' : '') :
        '<button class="btn sm primary" data-twsw="' + esc(x.id) + '">' + esc(t('tw.switch')) + '</button><button class="btn sm danger" data-twrm="' +
        esc(x.id) + '">' + esc(t('tw.remove')) + '</button>';
      return '<div class="item twin"><b class="name">' + esc(twinLabel(x)) + '</b>' + (x.me ? ' <span class="chip">' + esc(t('tw.me')) + '</span>' : '') +
        (x.bk && many ? ' <span class="chip">' + esc(t('tw.bkChip')) + '</span>' : '') + (btns ? '<div class="btns">' + btns + '</div>' : '') + '</div>';
    }).join('') + '</div>' + (bk && many ? '<p class="muted">' + esc(t('tw.bkNote', { n: bk.name })) + '</p>' : '') +
      '<div class="btns"><button class="btn" id="twAdd">' + esc(t('tw.add')) + '</button><button class="btn primary" id="twOk">' +
      esc(t('common.ok')) + '</button></div>';
    var sh = openSheet(html);
    $('twOk').onclick = closeSheet;
    $('twAdd').onclick = twinAddChoice;
    sh.querySelectorAll('[data-twsw]').forEach(function (b) { b.onclick = function () { twinSwitch(b.getAttribute('data-twsw')).catch(toastErr); }; });
    sh.querySelectorAll('[data-twrm]').forEach(function (b) {
      b.onclick = function () {
        var x = list.find(function (y) { return y.id === b.getAttribute('data-twrm'); });
        confirmSheet(t('tw.removeQ', { n: x.name }), t('tw.remove'), true).then(function (ok) {
          if (!ok) return twinSheet();
          return api('/rapi/twin/remove', { id: x.id }).then(function () { toast(t('tw.removed')); twinSheet(); });
        }).catch(toastErr);
      };
    });
    var bb = sh.querySelector('[data-twbk]');
    if (bb) bb.onclick = function () {
      confirmSheet(t('tw.bkMeQ', { n: bk.name }), t('common.ok')).then(function (ok) {
        if (!ok) return twinSheet();
        return api('/rapi/twin/backup', {}).then(function () { toast(t('tw.bkMoved')); twinSheet(); });
      }).catch(toastErr);
    };
  }).catch(toastErr);
}
function twinAddChoice() {
  twinStop();
  openSheet('<h3 class="stitle">' + esc(t('tw.add')) + '</h3><p>' + esc(t('tw.chooseHint')) + '</p><div class="list">' +
    '<button class="row" id="twByAcct"><span class="tx"><b>' + esc(t('tw.byAcct')) + '</b><span class="muted">' + esc(t('tw.byAcctSub')) +
    '</span></span></button><button class="row" id="twByCode"><span class="tx"><b>' + esc(t('tw.byCode')) + '</b><span class="muted">' +
    esc(t('tw.byCodeSub')) + '</span></span></button></div><div class="btns"><button class="btn" id="twBack">' + esc(t('act.back')) +
    '</button></div>');
  $('twBack').onclick = twinSheet;
  $('twByAcct').onclick = twinByAcct;
  $('twByCode').onclick = twinByCode;
}
function twinByAcct() {
  openSheet('<h3 class="stitle">' + esc(t('tw.byAcct')) + '</h3><label class="field"><span>' + esc(t('tw.user')) +
    '</span><input id="twUser" autocomplete="off" autocapitalize="off"></label><label class="field"><span>' + esc(t('tw.pass')) +
    '</span><input id="twPass" type="password"></label><div class="btns"><button class="btn primary" id="twGo">' + esc(t('tw.addGo')) +
    '</button><button class="btn" id="twBack">' + esc(t('act.back')) + '</button></div>');
  $('twBack').onclick = twinAddChoice;
  $('twGo').onclick = function () {
    var u = $('twUser'), p = $('twPass');
    if (!u.value.trim()) return u.focus();
    if (!p.value) return p.focus();
    api('/rapi/twin/acct', { user: u.value.trim(), pass: p.value }).then(function (j) {
      toast(t('tw.added'));
      return twinSwitch(j.id);
    }).catch(toastErr);
  };
}
function twinByCode() {
  api('/rapi/twin/code', {}).then(function (j) {
    openSheet('<h3 class="stitle">' + esc(t('tw.codeT')) + '</h3><p class="muted">' + esc(t('tw.codeHint')) + '</p><div class="qr">' +
      qrSvg(j.qr) + '</div><p class="center code" id="twCode">' + esc(fmtCode(j.code)) + '</p><div class="btns"><button class="btn" id="twBack">' +
      esc(t('act.back')) + '</button></div>', twinStop);
    $('twBack').onclick = twinAddChoice;
    var busy = false;
    SET.twinTimer = setInterval(function () {
      if (busy) return;
      busy = true;
      api('/rapi/twin/check', { req: j.req }).then(function (r) {
        if (!SET.twinTimer) return;
        if (r.status === 'approved') {
          twinStop();
          toast(t('tw.added'));
          return twinSwitch(r.id);
        }
        if (r.status === 'expired') {
          twinStop();
          closeSheet();
          toast(t('tw.codeExp'), true);
        }
      }).catch(function () {}).then(function () { busy = false; });
    }, 2000);
  }).catch(toastErr);
}

// Passcode and password.
function pinChangeSheet() {
  var fld = function (id, key, max) {
    return '<label class="field"><span>' + esc(t(key)) + '</span><input id="' + id + '" type="password" inputmode="numeric"' +
      (max ? ' maxlength="' + max + '"' : '') + ' autocomplete="off"></label>';
  };
  openSheet('<h3 class="stitle">' + esc(t('pn.change')) + '</h3>' + fld('pnOld', 'pn.old') + fld('pnNew', 'pn.new', 6) +
    fld('pnAgain', 'pn.again', 6) + '<p class="muted">' + esc(t('pn.changeNote')) + '</p><div class="btns"><button class="btn primary" id="pnGo">' +
    esc(t('common.ok')) + '</button><button class="btn" id="pnX">' + esc(t('common.cancel')) + '</button></div>');
  $('pnX').onclick = closeSheet;
  $('pnGo').onclick = function () {
    var nw = $('pnNew').value.trim();
    if (nw !== $('pnAgain').value.trim()) return toast(t('pn.mismatch'), true);
    api('/rapi/pin/change', { old: $('pnOld').value.trim(), code: nw }).then(function () {
      closeSheet();
      toast(t('pn.saved'));
    }).catch(toastErr);
  };
}
function passChangeSheet() {
  var fld = function (id, key) {
    return '<label class="field"><span>' + esc(t(key)) + '</span><input id="' + id + '" type="password" maxlength="64" autocomplete="off"></label>';
  };
  openSheet('<h3 class="stitle">' + esc(t('ac.myPass')) + '</h3>' + fld('mpOld', 'ac.oldPass') + fld('mpNew', 'ac.newPass') +
    fld('mpAgain', 'ac.pass2') + '<div class="btns"><button class="btn primary" id="mpGo">' + esc(t('ac.save')) +
    '</button><button class="btn" id="mpX">' + esc(t('common.cancel')) + '</button></div>');
  $('mpX').onclick = closeSheet;
  $('mpGo').onclick = function () {
    var nw = $('mpNew').value;
    if (nw.length < 6) return toast(t('err.passShort'), true);
    if (nw !== $('mpAgain').value) return toast(t('ac.passMismatch'), true);
    api('/rapi/me/password', { old: $('mpOld').value, new: nw }).then(function () {
      closeSheet();
      toast(t('ac.myPassDone'));
    }).catch(toastErr);
  };
}

// The shortcut tab button.
function shortcutSheet() {
  api('/rapi/roots').catch(function () { return { items: [] }; }).then(function (j) {
    var sc = SET.sc !== undefined ? SET.sc : SC_RAW;
    var cur = sc && sc.none ? '-' : sc && sc.set ? sc.path : '';
    var opts = [{ v: '', label: t('sc.def') }];
    (j.items || []).forEach(function (it) {
      if (it.kind === 'fav' || it.kind === 'home' || it.kind === 'share') opts.push({ v: it.path, label: it.kind === 'fav' && it.label ? it.label : it.name });
    });
    opts.push({ v: '-', label: t('sc.none') });
    var sh = openSheet('<h3 class="stitle">' + esc(t('sc.title')) + '</h3><div class="list">' + opts.map(function (o, i) {
      return '<button class="row" data-sc="' + i + '"><span class="tx">' + esc(o.label) + '</span>' + (o.v === cur ? '<span class="tick">✓</span>' : '') +
        '</button>';
    }).join('') + '</div><p class="muted">' + esc(t('sc.hint')) + '</p>');
    sh.querySelectorAll('[data-sc]').forEach(function (b) {
      b.onclick = function () {
        var o = opts[Number(b.getAttribute('data-sc'))];
        api('/rapi/me/shortcut', { path: o.v }).then(function (r) {
          SET.sc = r.shortcut;
          setShortcut(r.shortcut);
          closeSheet();
          toast(t('sc.done'));
          setDraw();
        }).catch(toastErr);
      };
    });
  });
}

function aboutSheet() {
  var lines = ME_INFO || [];
  openSheet('<h3 class="stitle">' + esc(t('me.about')) + '</h3>' + lines.map(function (l) { return '<p>' + esc(l) + '</p>'; }).join('') +
    '<p><a href="licenses.txt" target="_blank" rel="noopener">' + esc(t('me.licenses')) + '</a></p>' +
    '<div class="btns">' + (IN_APP && appBuild() >= 114 ? '<button class="btn" id="abLog">' + esc(t('me.shareLog')) + '</button>' : '') +
    '<button class="btn" id="abX">' + esc(t('ap.leave')) + '</button></div>');
  $('abX').onclick = closeSheet;
  if ($('abLog')) $('abLog').onclick = function () { appSend({ t: 'shareLog' }); };
}
function appBuild() { return (APP && Number(APP.build)) || 0; }

TAB_LOAD.tMe = meLoad;
hooks.settingsRedraw = setDraw;
TAB_BACK.tMe = function () { if (SET.page) setOpen(''); };
TAB_REFRESH.tMe = function () { setDraw(); return myDevLoad(false); };
hooks.appRows = function () { if (document.getElementById('meViews')) setDraw(); };
hooks.approveCode = approveCode;

export { setDraw };
