import { api, errText } from '../core/api.js';
import { esc, fmtTime, verLabel } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME, SITE, setSite } from '../core/session.js';
import { TAB_LOAD, awaitHealth, badge } from '../shell/boot.js';
import { $, copyText, h } from '../ui/dom.js';
import { PLAN, bindUserPick, grpBind, grpBox, grpList, keepUserPick, lc, loadPlan, userPickHtml, whoLabel } from '../ui/household.js';
import { pathLabel } from '../ui/picker.js';
import { UPDATING, closeSheet, confirmRemoveDev, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { inviteForm } from './invite.js';
import { peoplePage } from './persons.js';
import { sysCard } from './sysinfo.js';
import { hooks } from '../core/hooks.js';

// The manage tab: its home, join requests with the approval sheet, the devices page, the
// site name, the home-network switch, grouped lists and avatars.

var ADM = { page: '' };
var APR = null;

function admEl() { return document.getElementById('tAdmin'); }

function admCats() {
  var cats = [['people', 'am.people', 'am.peopleSub'], ['devices', 'am.devices', 'am.devicesSub'],
    ['ai', 'am.ai', 'am.aiSub'], ['net', 'am.net', 'am.netSub'], ['system', 'am.system', ''],
    ['storage', 'am.storage', 'am.storageSub']];
  if (hooks.smartAvailable && hooks.smartAvailable()) cats.splice(3, 0, ['smart', 'am.smart', 'am.smartSub']);
  return cats.map(function (c) {
    var sub = c[0] === 'system' ? t('am.systemVer', { v: verLabel(ME && ME.version) }) :
      c[0] === 'smart' && hooks.smartSub ? hooks.smartSub() : c[0] === 'ai' && hooks.aiSub ? hooks.aiSub() : t(c[2]);
    return '<button class="row cat" data-cat="' + c[0] + '"><span class="tx"><b>' + esc(t(c[1])) +
      '</b><span class="muted">' + esc(sub) + '</span></span><span class="chev">›</span></button>';
  }).join('');
}

// Redraws the page list alone, when a page's summary line has changed.
function admCatsDraw() {
  var box = !ADM.page && $('admCats');
  if (!box) return;
  box.innerHTML = admCats();
  box.querySelectorAll('[data-cat]').forEach(function (b) { b.onclick = function () { admOpen(b.getAttribute('data-cat')); }; });
}

// Draws the tab's frame; the page bodies fill their own boxes.
function admDraw() {
  var el = admEl();
  if (!el) return;
  if (!ADM.page) {
    el.innerHTML = '<div id="admWarn"></div><div id="updWarn"></div><div id="admHomes"></div><div id="admDemo"></div><div id="admReqs"></div><div class="list" id="admCats">' + admCats() + '</div>';
    el.querySelectorAll('[data-cat]').forEach(function (b) { b.onclick = function () { admOpen(b.getAttribute('data-cat')); }; });
    admWarnDraw();
    admHomesDraw();
    admDemoDraw();
    admReqsDraw();
    return;
  }
  var title = { people: 'plan.title', devices: 'am.devices', ai: 'am.ai', smart: 'am.smart', net: 'am.net',
    system: 'am.system', storage: 'am.storage' }[ADM.page] || '';
  el.innerHTML = '<div class="phead"><button class="back" id="admBack">‹ ' + esc(t('act.back')) + '</button><h2>' +
    esc(t(title)) + '</h2></div><div id="admPage"></div>';
  $('admBack').onclick = function () { admOpen(''); };
  var box = $('admPage');
  if (ADM.page === 'devices') devicesPage(box);
  else if (ADM.page === 'people') peoplePage(box);
  else if (ADM.page === 'net') netPage(box);
  else if (ADM.page === 'system') systemPage(box);
  else if (hooks['admPage_' + ADM.page]) hooks['admPage_' + ADM.page](box);
}
function admOpen(page) {
  ADM.page = page || '';
  admDraw();
  window.scrollTo(0, 0);
}

// Every time the tab shows and after each change made here.
function adminLoad() {
  admDraw();
  api('/rapi/me').then(function (j) {
    if (!ME) return;
    ME.homes = j.homes;
    ME.lanOff = !!j.lanOff;
    ME.viaP2P = j.viaP2P;
    ME.p2pPhones = j.p2pPhones;
    if (!ADM.page) admHomesDraw();
    if (ADM.page === 'net') admDraw();
  }).catch(function () {});
  if (!ADM.page) { admDemoLoad(); admWarnLoad(); if (hooks.updHomeWarn) hooks.updHomeWarn(); }
  if (!ADM.page && hooks.aiSubLoad) hooks.aiSubLoad(admCatsDraw);
  if (hooks.smartLoad) hooks.smartLoad();
  admReqsLoad();
  loadPlan().then(function () { if (ADM.page === 'people' && !UPDATING) admDraw(); }).catch(function () {});
  if (ADM.page === 'devices') devicesLoad();
}

// The warnings at the top of the home; a failed request leaves the box as it was.
var ADM_WARN = null;
function admWarnLoad() {
  api('/rapi/admin/netwarn').then(function (j) { ADM_WARN = j; if (!ADM.page) admWarnDraw(); }).catch(function () {});
}
function admWarnDraw() {
  var box = $('admWarn');
  if (!box || !ADM_WARN) return;
  var local = !!ADM_WARN.local;
  box.innerHTML = (ADM_WARN.items || []).map(function (w) {
    var parts = t('nw.' + w.code, { ip: w.ip || '', name: w.name || '', t: w.at ? fmtTime(w.at) : '' }).split(' — ');
    var mirror = String(w.code || '').indexOf('mirror') === 0;
    var html = '<div class="warnbox' + (mirror ? ' tap' : '') + '" data-warn="' + esc(w.code) + '"' +
      (mirror ? ' role="button" tabindex="0"' : '') + '><b>' + esc(parts[0]) + '</b>' +
      (parts[1] ? '<p>' + esc(parts[1]) + '</p>' : '');
    if (w.code === 'loginOnly') {
      html += local ? '<button class="btn" id="nwSysFix">' + esc(t('nw.sysFix')) + '</button>' :
        '<p class="muted">' + esc(t('nw.sysHere')) + '</p>';
    }
    return html + '</div>';
  }).join('');
  box.querySelectorAll('.warnbox.tap').forEach(function (el) { el.onclick = openMirrorCard; });
  var b = $('nwSysFix');
  if (b) b.onclick = function () { sysModeFix(b); };
}
// A second-copy warning opens the storage page and brings its card into view.
function openMirrorCard() {
  admOpen('storage');
  setTimeout(function () { if (hooks.mirrorCardShow) hooks.mirrorCardShow(); }, 500);
}
hooks.admWarnLoad = admWarnLoad;
// Switches the service to start at boot, then waits for the server to come back and reloads.
function sysModeFix(b) {
  b.disabled = true;
  toast(t('nw.sysBusy'));
  api('/rapi/admin/sysmode', {}).then(function () {
    openSheet('<div class="center" id="sysWait"><h3 class="stitle">' + esc(t('nw.sysWait')) + '</h3><div class="spin"></div></div>');
    setTimeout(function () { awaitHealth(1000, 90, function () { location.reload(); }); }, 8000);
  }).catch(function (e) {
    b.disabled = false;
    toastErr(e);
  });
}

function admHomesDraw() {
  var box = $('admHomes');
  if (!box) return;
  box.innerHTML = '';
  var hm = ME && ME.homes;
  if (!hm || (ME && ME.standalone)) return;
  var title = '', body = [];
  if (hm.path && hm.access === false) { title = 'dk.noAccessT'; body = ['dk.noAccess']; }
  else if (!hm.path && hm.kind) { title = 'dk.fewHomesT'; body = ['dk.fewHomes', hm.kind === 'syno' ? 'dk.howSyno' : 'dk.howQnap']; }
  else if (!hm.path) { title = 'dk.noHomesT'; body = ['dk.noHomes']; }
  else if ((hm.users || 0) <= 1) { title = 'dk.fewHomesT'; body = ['dk.fewHomes', 'dk.howQnap', 'dk.howSyno']; }
  if (!title) return;
  box.innerHTML = '<div class="warnbox"><b>' + esc(t(title)) + '</b>' +
    body.map(function (k) { return '<p>' + esc(t(k)) + '</p>'; }).join('') + '</div>';
}

// The demo box: shown while demo mode is on; a failed request leaves it as it was.
var ADM_DEMO = null;
function admDemoLoad() {
  api('/rapi/admin/demo').then(function (j) { ADM_DEMO = j; if (!ADM.page) admDemoDraw(); }).catch(function () {});
}
function admDemoDraw() {
  var box = $('admDemo');
  if (!box || !ADM_DEMO) return;
  var d = ADM_DEMO;
  if (!d.on) { box.innerHTML = ''; return; }
  box.innerHTML = '<div class="infobox demobox"><b>' + esc(t('demo.admin')) + '</b><p>' +
    esc(t('demo.adminHint', { n: d.devices || 0, f: d.folder || '' })) + '</p>' +
    (d.link ? '<p class="demolink"><code>' + esc(d.link) + '</code></p><div class="btns"><button class="btn" data-democopy>' +
      esc(t('common.copy')) + '</button></div>' : '<p class="muted">' + esc(t('demo.noLink')) + '</p>') + '</div>';
  var b = box.querySelector('[data-democopy]');
  if (b) b.onclick = function () {
    copyText(d.link).then(function (ok) { toast(ok ? t('inv.copied') : t('common.copyFail'), !ok); });
  };
}

var ADM_REQS = [];
function admReqsLoad() {
  return api('/rapi/admin/requests').then(function (j) {
    ADM_REQS = j.items || [];
    badge('btnAdmin', ADM_REQS.length);
    admReqsDraw();
  }).catch(function () {});
}
function nasUserLine(u) { return t(ME && ME.standalone ? 'adm.nasUser_s' : 'adm.nasUser', { u: u }); }
function admReqsDraw() {
  var box = $('admReqs');
  if (!box) return;
  if (!ADM_REQS.length) { box.innerHTML = ''; return; }
  box.innerHTML = '<h3 class="sec">' + esc(t('adm.reqs')) + '</h3>' + ADM_REQS.map(function (r) {
    var acct = r.nasUser ? '<p>' + esc(nasUserLine(r.nasUser)) +
      (r.home ? '' : ' <span class="warn">' + esc(t('adm.noHome')) + '</span>') + '</p>' : '';
    return '<div class="card req" data-id="' + esc(r.id) + '"><b class="name">' + esc(r.name) + '</b> <span class="tag' +
      (r.net === 'guest' ? ' guest' : '') + '">' + esc(t('reqvia.' + r.net)) + '</span>' + acct +
      '<p class="muted">' + esc(fmtTime(r.created) + ' · ' + (r.ip || '')) + '</p><p class="muted ua">' +
      esc(String(r.ua || '').slice(0, 90)) + '</p><div class="btns"><button class="btn primary" data-ap>' +
      esc(t('adm.approve')) + '</button><button class="btn danger" data-deny>' + esc(t('adm.deny')) + '</button></div></div>';
  }).join('');
  box.querySelectorAll('.req').forEach(function (card) {
    var r = ADM_REQS.find(function (x) { return x.id === card.getAttribute('data-id'); });
    card.querySelector('[data-ap]').onclick = function () { approveOpen(r); };
    card.querySelector('[data-deny]').onclick = function () { denyReq(r); };
  });
}
function denyReq(r) {
  confirmSheet(t('adm.denyQ', { name: r.name }), t('adm.deny'), true).then(function (ok) {
    if (!ok) return;
    return api('/rapi/admin/deny', { id: r.id }).then(function () {
      toast(t('adm.denied', { name: r.name }));
      adminLoad();
    });
  }).catch(toastErr);
}

function approveOpen(r) {
  if (!APR || APR.id !== r.id) {
    var acct = r.nasUser || '';
    APR = { id: r.id, name: r.name, role: acct && ME && lc(ME.ownerNas) === lc(acct) ? 'admin' : 'guest', user: '',
      userName: acct || r.name, canUpload: true, net: r.net, nasUser: acct, home: r.home || '', nas: '' };
    var pre = function () {
      var hit = ((PLAN && PLAN.users) || []).find(function (u) { return acct && lc(u.name) === lc(acct); });
      if (hit && !APR.user) APR.user = hit.id;
    };
    if (PLAN) pre();
    else loadPlan().then(function () { pre(); if ($('aprForm')) approveDraw(); }).catch(function () {});
  }
  approveDraw();
}
function approveDraw() {
  var a = APR;
  var role = function (v, key) {
    return '<button class="pick' + (a.role === v ? ' on' : '') + '" data-role="' + v + '">' + esc(t(key)) + '</button>';
  };
  var html = '<h3 class="stitle">' + esc(t('adm.approveTitle')) + '</h3><div id="aprForm"><label class="field"><span>' +
    esc(t('ap.devName')) + '</span><input id="aprName" maxlength="30" value="' + esc(a.name) + '"></label><p class="lbl">' +
    esc(t('adm.role')) + '</p><div class="picks">' + role('admin', 'adm.asAdmin') + role('guest', 'adm.asGuest') + '</div>';
  if (a.nasUser) {
    html += '<p>' + esc(nasUserLine(a.nasUser)) + '</p>';
    if (a.role === 'guest') html += '<p class="muted">' + esc(a.home ? t('adm.homeIs', { p: a.home }) : t('adm.noHomeLong')) + '</p>';
  }
  if (a.role === 'guest') html += PLAN && PLAN.base ? userPickHtml(a) : '<p class="warnbox">' + esc(t('err.noBase')) + '</p>';
  html += '</div><div class="btns"><button class="btn primary" id="aprGo">' + esc(t('adm.approve')) +
    '</button><button class="btn" id="aprCancel">' + esc(t('common.cancel')) + '</button></div>';
  var sh = openSheet(html);
  var keep = function () { a.name = $('aprName').value; keepUserPick(sh, a); };
  sh.querySelectorAll('[data-role]').forEach(function (b) {
    b.onclick = function () { keep(); a.role = b.getAttribute('data-role'); approveDraw(); };
  });
  bindUserPick(sh, a, function () { a.name = $('aprName').value; approveDraw(); });
  $('aprCancel').onclick = closeSheet;
  $('aprGo').onclick = function () { keep(); approveSend(); };
}
// Checks the choice before anything is sent.
function approveCheck(a, plan) {
  if (a.role !== 'admin' && a.role !== 'guest') return 'adm.pickRole';
  if (a.role === 'guest' && !(plan && plan.base)) return 'err.noBase';
  if (a.role === 'guest' && !a.user && !String(a.userName || '').trim()) return 'err.needName';
  return '';
}
function approveSend() {
  var a = APR, bad = approveCheck(a, PLAN);
  if (bad) return toast(t(bad), true);
  var uname = a.user ? '' : String(a.userName || '').trim();
  if (!a.user && a.nasUser && lc(uname) === lc(a.nasUser)) uname = '';
  api('/rapi/admin/approve', { id: a.id, name: String(a.name || '').trim(), role: a.role, user: a.role === 'guest' ? a.user : '',
    userName: a.role === 'guest' ? uname : '', canUpload: !!a.canUpload }).then(function () {
    toast(t('adm.approved', { name: a.name }));
    APR = null;
    closeSheet();
    adminLoad();
  }).catch(toastErr);
}

// Devices page: devices grouped by person, then the open invites.
var DEVS = null;
function devicesPage(box) {
  box.innerHTML = '<button class="btn primary" id="admInvite">' + esc(t('adm.invite')) + '</button><h3 class="sec">' +
    esc(t('adm.devices')) + '</h3><div id="devList">' + (DEVS ? '' : '<p class="muted">…</p>') + '</div>';
  $('admInvite').onclick = inviteForm;
  if (DEVS) devicesDraw();
  devicesLoad();
}
function devicesLoad() {
  return api('/rapi/admin/devices').then(function (j) { DEVS = j; devicesDraw(); }).catch(function (e) {
    var b = $('devList');
    if (b) b.innerHTML = '<p class="errline">' + esc(e.message) + '</p>';
  });
}
function devKey(d) {
  if (d.whoKind === 'demo') return 'demo';
  if (d.who) return d.who;
  return d.role === 'admin' ? 'owner' : d.role === 'guest' ? 'guest' : 'unknown';
}
// Owner first, then persons by name, guest and unknown, demo devices last.
function devGroups(devs) {
  var by = {}, order = [];
  devs.slice().sort(function (a, b) {
    if (a.me !== b.me) return a.me ? -1 : 1;
    return (b.lastSeen || 0) - (a.lastSeen || 0);
  }).forEach(function (d) {
    var k = devKey(d);
    if (!by[k]) { by[k] = { key: k, name: d.whoName || '', items: [] }; order.push(by[k]); }
    by[k].items.push(d);
  });
  var rank = function (g) {
    if (g.key === 'owner' || (g.items[0].whoKind === 'owner')) return 0;
    if (g.key === 'demo') return 4;
    if (g.key === 'guest') return 2;
    if (g.key === 'unknown') return 3;
    return 1;
  };
  order.sort(function (a, b) { return rank(a) - rank(b) || String(a.name).localeCompare(String(b.name)); });
  return order.map(function (g) {
    var newest = Math.max.apply(null, g.items.map(function (d) { return d.lastSeen || 0; }));
    return { key: g.key, title: whoLabel(rank(g) === 0 ? 'owner' : g.key, g.name),
      sub: t('grp.devs', { n: g.items.length }) + (newest ? ' · ' + fmtTime(newest) : ''), items: g.items,
      open: g.items.some(function (d) { return d.me; }) || order.length === 1 };
  });
}
function devRow(d) {
  var line = t('adm.lastSeen', { t: fmtTime(d.lastSeen) }) + (d.net === 'p2p' ? '' : ' · ' + (d.ip || '')) +
    (d.net ? ' · ' + t('via.' + d.net) : '');
  var btns = '';
  if (!d.me) {
    if (d.role === 'guest') btns += '<button class="btn sm" data-pinreset="' + esc(d.id) + '">' + esc(t('pn.admReset')) + '</button>';
    btns += '<button class="btn sm danger" data-rm="' + esc(d.id) + '">' + esc(t('adm.remove')) + '</button>';
  }
  return '<div class="item dev"><b class="name">' + esc(d.name) + '</b> <span class="tag' + (d.role === 'guest' ? ' guest' : '') + '">' +
    esc(t('role.' + d.role)) + '</span>' + (d.me ? ' <span class="chip">' + esc(t('adm.thisDevice')) + '</span>' : '') +
    '<p class="muted">' + esc(line) + '</p>' + (d.role === 'guest' && d.folder ? '<p class="muted">' +
    esc(t('adm.folder', { p: pathLabel(d.folder) })) + '</p>' : '') + (btns ? '<div class="btns">' + btns + '</div>' : '') + '</div>';
}
function invRow(v) {
  return '<div class="item inv"><b class="name">' + esc(v.name) + '</b> <span class="tag guest">' + esc(t('role.guest')) +
    '</span><p class="muted">' + esc(t('adm.expires', { t: fmtTime(v.expires) })) + '</p>' + (v.folder ? '<p class="muted">' +
    esc(t('adm.folder', { p: pathLabel(v.folder) })) + '</p>' : '') + '<div class="btns"><button class="btn sm" data-uninv="' +
    esc(v.id) + '">' + esc(t('adm.cancelInv')) + '</button></div></div>';
}
function devicesDraw() {
  var box = $('devList');
  if (!box || !DEVS) return;
  var devs = DEVS.devices || [], invs = DEVS.invites || [];
  var html = grpList('dev', devGroups(devs), devRow);
  if (invs.length) html += grpBox('inv', 'pending', t('adm.pending'), t('grp.n', { n: invs.length }), invs.map(invRow).join(''), invs.length <= 3);
  box.innerHTML = html;
  grpBind(box);
  var find = function (id) { return devs.find(function (d) { return d.id === id; }); };
  box.querySelectorAll('[data-rm]').forEach(function (b) {
    b.onclick = function () {
      var d = find(b.getAttribute('data-rm'));
      confirmRemoveDev(d, t('adm.removeQ', { name: d.name }), t('adm.remove')).then(function (ok) {
        if (!ok) return;
        return api('/rapi/admin/remove', { id: d.id }).then(function () {
          toast(t('adm.removed', { name: d.name }));
          adminLoad();
          devicesLoad();
        });
      }).catch(toastErr);
    };
  });
  box.querySelectorAll('[data-pinreset]').forEach(function (b) {
    b.onclick = function () {
      var d = find(b.getAttribute('data-pinreset'));
      confirmSheet(t('pn.admResetQ', { name: d.whoName || d.name }), t('pn.admReset'), true).then(function (ok) {
        if (!ok) return;
        return api('/rapi/admin/pinreset', { id: d.id }).then(function () { toast(t('pn.admResetDone')); });
      }).catch(toastErr);
    };
  });
  box.querySelectorAll('[data-uninv]').forEach(function (b) {
    b.onclick = function () {
      api('/rapi/admin/uninvite', { id: b.getAttribute('data-uninv') }).then(devicesLoad).catch(toastErr);
    };
  });
}

// Connection page: the home-network switch shows only while direct access is off.
function netPage(box) {
  box.innerHTML = '';
  if (ME && ME.lanOff) {
    box.innerHTML = '<label class="switch row"><input type="checkbox" id="lanOff" checked><span class="knob"></span><span><b>' +
      esc(t('dk.lanOff')) + '</b><span class="muted">' + esc(t('dk.lanOffHint')) + '</span></span></label>';
    var sw = $('lanOff');
    sw.onchange = function () { lanSwitch(sw); };
  }
  if (hooks.admPage_net) {
    var more = h('div');
    box.appendChild(more);
    hooks.admPage_net(more);
  }
}
// Remote access on the Connection page: one look at the worker each time the page is drawn.
function remoteSection(box) {
  if (!ME || !(ME.docker || ME.standalone)) return;
  remoteGet().then(function (v) { remoteDraw(box, v); }, function (e) {
    box.innerHTML = '<p class="p2Err">' + esc(e && e.message ? e.message : String(e)) + '</p>';
  });
}
// The worker's object carries an "error" member of its own, so the reply is read here
// rather than through api(), which takes any "error" for a failure.
function remoteGet() {
  return fetch('/rapi/admin/p2p', { credentials: 'same-origin' }).then(function (r) {
    return r.text().then(function (txt) {
      var v = null;
      try { v = JSON.parse(txt); } catch (e) {}
      if (r.ok && v && typeof v.state === 'string') return v;
      throw new Error(v && typeof v.error === 'string' ? errText(v.error) : 'HTTP ' + r.status);
    });
  }, function () { throw new Error(t('err.net')); });
}
// Error texts without addresses and peer ids, which mean nothing to the family.
function remoteClean(text) {
  return String(text || '').replace(/\/(?:ip4|ip6|dns4|dns6|dns)\/[^\s,)]*/g, '')
    .replace(/\b(?:12D3Koo\w{20,}|Qm\w{40,})/g, '');
}
function remoteFrom(remote) {
  if (!remote) return '';
  if (remote.indexOf('/p2p-circuit') >= 0) return t('ni.viaRelay');
  var m = /^\/ip[46]\/([^/]+)\/(?:udp|tcp)\/(\d+)/.exec(remote);
  return m ? t('ni.from', { a: m[1] + ':' + m[2] }) : '';
}
function remotePeer(p) {
  var how = p.transport === 'relay' ? t('p2.viaRelay') : p.connected ? t('p2.direct') : t('p2.offline');
  var from = p.connected && p.transport !== 'relay' ? remoteFrom(p.remote) : '';
  return '<div class="row p2Peer"><span class="tx"><b>' + esc(p.name || '?') + '</b><span class="muted">' +
    esc(how + (from ? ' · ' + from : '')) + '</span></span></div>';
}
function remoteGroups(peers) {
  var by = {}, order = [];
  peers.forEach(function (p) {
    var key = p.who || '';
    if (!by[key]) { by[key] = []; order.push(key); }
    by[key].push(p);
  });
  return order.map(function (key) {
    var first = by[key][0], kind = first.whoKind, title;
    if (kind === 'owner') title = t('grp.owner') + (first.whoName ? '（' + first.whoName + '）' : '');
    else if (kind === 'demo') title = t('grp.demo');
    else if (kind === 'guest') title = t('grp.guest');
    else title = first.whoName || (key ? key : t('grp.unknown'));
    var n = by[key].filter(function (p) { return p.connected; }).length;
    return { key: key || 'unknown', title: title, sub: t('grp.online', { n: n, total: by[key].length }), items: by[key], open: true };
  });
}
function remoteDraw(box, v) {
  var on = v.remote !== false;
  var html = '<label class="switch row"><input type="checkbox" id="p2Remote"' + (on ? ' checked' : '') +
    '><span class="knob"></span><span><b>' + esc(t('p2.remote')) + '</b></span></label>';
  if (!on) html += '<p class="muted" id="p2Note">' + esc(t('p2.remoteOffNote')) + '</p>';
  else {
    var card = '';
    if (!(v.state === 'ready' && v.relay))
      card += '<p class="p2State">' + esc(v.state === 'ready' ? t('p2.noRelay') : t('p2.s_' + (v.state || 'off'))) + '</p>';
    var err = remoteClean(v.error).trim();
    if (err) card += '<p class="p2Err" style="color:#d33">' + esc(err) + '</p>';
    var peers = v.peers || [];
    card += peers.length ? grpList('p2', remoteGroups(peers), remotePeer) : '<p class="muted">' + esc(t('p2.none')) + '</p>';
    html += '<div class="card" id="p2Devs"><h3>' + esc(t('p2.devs')) + '</h3>' + card + '</div>';
  }
  box.innerHTML = html + netInfoHtml(v.net);
  grpBind(box);
  var sw = box.querySelector('#p2Remote');
  sw.onchange = function () {
    var want = sw.checked;
    sw.disabled = true;
    api('/rapi/admin/p2p/remote', { on: want }).then(function () {
      toast(t(want ? 'p2.remoteOn' : 'p2.remoteOffT'));
      setTimeout(function () { remoteSection(box); }, want ? 5000 : 800);
    }, function (e) { sw.checked = !want; sw.disabled = false; toastErr(e); });
  };
}
hooks.admPage_net = remoteSection;

// The connection details under remote access, for comparing when someone cannot connect.
function netAddrLines(list) {
  return list.map(function (a) {
    var tag = a.iface || '';
    if (a.note) tag += ' · ' + t('ni.' + a.note);
    return esc(a.ip + '（' + tag + '）' + (a.main ? ' · ' + t('ni.main') : ''));
  }).join('<br>');
}
function netInfoRow(key, valueHtml) {
  return '<div class="row niRow" data-ni="' + key + '"><span class="tx"><b>' + esc(t('ni.' + key)) + '：</b>' +
    '<span class="niVal">' + valueHtml + '</span></span></div>';
}
function netInfoHtml(n) {
  if (!n || typeof n !== 'object') return '';
  var addrs = n.addrs || [];
  var lan = addrs.filter(function (a) { return a.kind === 'lan'; });
  var tun = addrs.filter(function (a) { return a.kind === 'tunnel'; });
  var rows = netInfoRow('lan', lan.length ? netAddrLines(lan) : esc(t('ni.none')));
  if (tun.length) rows += netInfoRow('tunnel', netAddrLines(tun));
  if (n.home) rows += netInfoRow('home', esc(n.home + (n.lanFixed ? ' · ' + t('ni.fixed') : '')));
  if (n.mdns) rows += netInfoRow('mdns', esc(n.mdns));
  if (n.connectMac) rows += netInfoRow('connect', esc('Mac：' + n.connectMac) + '<br>' + esc('Windows：' + (n.connectWin || '')));
  if (n.peer) rows += netInfoRow('peer', esc(n.peer));
  return '<div id="netInfo">' + grpBox('ni', 'info', t('ni.title'), t('ni.sub'), rows, false) + '</div>';
}

function lanSwitch(sw) {
  var off = sw.checked;
  var go = off ? confirmSheet(t('dk.lanOffQ'), t('dk.lanOffOk'), true) : Promise.resolve(true);
  go.then(function (ok) {
    if (!ok) { sw.checked = !off; return; }
    return api('/rapi/admin/lan', { off: off }).then(function () {
      ME.lanOff = off;
      toast(t(off ? 'dk.lanOffDone' : 'dk.lanOnDone'));
    });
  }).catch(function (e) { sw.checked = !off; toastErr(e); });
}

// System page: the site name row; the rest of the page belongs to the system view.
function systemPage(box) {
  box.innerHTML = '<div id="sysStatus"></div><button class="row" id="snRow"><span class="tx"><b>' + esc(t('sn.row')) + '</b><span class="muted" id="snName">' +
    esc(SITE || '') + '</span></span><span class="chev">›</span></button><div id="sysMore"></div>' + diagSection();
  $('snRow').onclick = siteNameSheet;
  sysCard($('sysStatus'));
  if (hooks.admPage_system) hooks.admPage_system($('sysMore'));
}
// "Report a problem": a plain link, so the browser saves the bundle itself.
function diagSection() {
  return '<h4 class="group">' + esc(t('dg.title')) + '</h4><div class="list"><a class="row" id="diagRow" href="/rapi/admin/diag" download>' +
    '<span class="tx"><b>' + esc(t('dg.row')) + '</b><span class="muted">' + esc(t('dg.hint')) + '</span></span><span class="chev">›</span></a></div>';
}
function siteNameSheet() {
  var sh = openSheet('<h3 class="stitle">' + esc(t('sn.row')) + '</h3><label class="field"><input id="snIn" maxlength="30" value="' +
    esc(SITE || '') + '" placeholder="' + esc(t('fr.siteDef')) + '"></label><div class="btns"><button class="btn primary" id="snGo">' +
    esc(t('ac.save')) + '</button><button class="btn" id="snX">' + esc(t('common.cancel')) + '</button></div>');
  $('snX').onclick = closeSheet;
  $('snGo').onclick = function () {
    var name = $('snIn').value.trim();
    if (!name) return toast(t('err.needName'), true);
    api('/rapi/admin/sitename', { name: name }).then(function (j) {
      setSite(j.name);
      document.title = t('app.title', { site: j.name });
      var r = $('snName');
      if (r) r.textContent = j.name;
      closeSheet();
      toast(t('sn.saved', { n: j.name }));
    }).catch(toastErr);
  };
  return sh;
}

TAB_LOAD.tAdmin = function () { if (ME.role === 'admin') adminLoad(); };

export function setDevs(v) { DEVS = v; }

export { DEVS, adminLoad, approveOpen, devicesDraw, devicesLoad };
