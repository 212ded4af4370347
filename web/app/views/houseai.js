import { api, errText } from '../core/api.js';
import { esc, fmtBytes, fmtTime, q } from '../core/format.js';
import { LANG, t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { hooks } from '../core/hooks.js';
import { tabNow } from '../shell/boot.js';
import { pickFolder } from '../ui/picker.js';
import { closeSheet, confirmSheet, openSheet } from '../ui/sheets.js';
import { toast } from '../ui/toast.js';
import { isNas } from './files/state.js';

// The household AI views: the Manage page (cloud captioner and the captioner on this machine),
// each person's consent sheet under Settings, and the caption panel of a file's information.
// Nothing is kept beyond the last replies; the page polls only while it is on screen.

var KEY_PREFIX = 'sk-ant-';
var CONSOLE_URL = 'https://console.anthropic.com/';
var AI = { box: null, st: null, na: null, gen: 0, timer: 0, naTimer: 0, showKey: false };
var SUM = { st: null, na: null };
var ME_AI = { j: null, err: false, redraw: null };

// Formatters by language and decimals, made once: the page formats a number or two per device
// and person, and making a formatter costs far more than using one.
var NUM_FMT = {};
function num(n, d) {
  var k = LANG + '/' + d;
  var f = NUM_FMT[k] || (NUM_FMT[k] = new Intl.NumberFormat(LANG, d === undefined ? undefined : { minimumFractionDigits: d, maximumFractionDigits: d }));
  return f.format(Number(n) || 0);
}
function usd(n) { return num(n, 2); }
function arr(v) { return Array.isArray(v) ? v : []; }
function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }
function errMsg(e) { return errText(e && e.message ? e.message : String(e)); }
function fail(e) { toast(errMsg(e), true); }

// ---- the Manage page ----

function onPage() { return !!AI.box && document.contains(AI.box) && tabNow() === 'tAdmin'; }
function live() { return onPage() && !document.hidden; }

function stopPolls() {
  clearInterval(AI.timer);
  clearInterval(AI.naTimer);
  AI.timer = AI.naTimer = 0;
}

function pageOpen(box) {
  AI.box = box;
  AI.showKey = false;
  pageLoad();
}

// saved: the cap and model were just saved, so the redraw shows their stored values.
function pageLoad(saved) {
  var gen = ++AI.gen, box = AI.box;
  stopPolls();
  if (!box) return;
  if (!box.innerHTML) box.innerHTML = '<div class="spin"></div>';
  var na = api('/rapi/admin/nasai').then(function (j) { return j; }, function () { return null; });
  var st = api('/rapi/admin/houseai');
  Promise.all([st.then(function (j) { return { j: j }; }, function (e) { return { e: e }; }), na]).then(function (r) {
    if (gen !== AI.gen || !document.contains(box)) return;
    if (r[0].e) { AI.st = null; box.innerHTML = '<p class="errbox" id="aiErr">' + esc(errMsg(r[0].e)) + '</p>'; return; }
    AI.st = r[0].j;
    AI.na = r[1];
    SUM.st = AI.st;
    SUM.na = AI.na;
    pageDraw(saved === true ? ['aiCap', 'aiModel'] : []);
    startPolls(gen);
  });
}

function startPolls(gen) {
  var st = obj(AI.st);
  if (st.hasKey) {
    AI.timer = setInterval(function () {
      if (gen !== AI.gen || !onPage()) { if (!onPage()) stopPolls(); return; }
      if (document.hidden) return;
      api('/rapi/admin/houseai').then(function (j) {
        if (gen !== AI.gen || !live()) return;
        AI.st = j;
        SUM.st = j;
        var el = AI.box.querySelector('#aiStat');
        if (el) el.innerHTML = statusHtml(j);
      }, function () {});
    }, 5000);
  }
  if (AI.na) {
    AI.naTimer = setInterval(function () {
      if (gen !== AI.gen || !onPage() || !AI.box.querySelector('#naBox')) return;
      if (document.hidden) return;
      api('/rapi/admin/nasai').then(function (j) {
        if (gen !== AI.gen || !live()) return;
        AI.na = j;
        SUM.na = j;
        naStatusDraw();
      }, function () {});
    }, 4000);
  }
}

// The fields a person types into. A redraw after a switch was saved, or after any other reload,
// puts back what was typed there and not yet saved, and the field they were in.
var TYPED = ['aiKey', 'aiCap', 'aiModel'];
function typedKeep(box, saved) {
  var kept = {}, f = document.activeElement;
  TYPED.forEach(function (id) {
    var el = box.querySelector('#' + id);
    if (el && !el.disabled && el.value !== el.defaultValue && saved.indexOf(id) < 0) kept[id] = el.value;
  });
  return { vals: kept, focus: f && f.id && TYPED.indexOf(f.id) >= 0 && box.contains(f) ? f.id : '' };
}
function typedPut(box, kept) {
  Object.keys(kept.vals).forEach(function (id) {
    var el = box.querySelector('#' + id);
    if (!el || el.disabled) return;
    el.value = kept.vals[id];
    var d = el.closest('details');
    if (d) d.open = true;
  });
  var f = kept.focus && box.querySelector('#' + kept.focus);
  if (f && !f.disabled && !f.closest('[hidden]')) f.focus();
}

function pageDraw(saved) {
  var st = obj(AI.st), box = AI.box, kept = typedKeep(box, saved);
  var html = exposureHtml(st) + progressHtml(st) + '<div class="infobox" id="aiPc">' + esc(t('hai.pc')) + '</div>';
  if (AI.na) html += '<div class="card" id="naBox">' + naHtml(AI.na) + '</div>';
  html += cloudHtml(st);
  if (st.hasKey) html += settingsHtml(st);
  box.innerHTML = html;
  typedPut(box, kept);
  bindPage();
}

function exposureHtml(st) {
  var ex = arr(st.exposure);
  if (!ex.length) return '';
  var html = '<div class="warnbox" id="aiExp"><b>' + esc(t('hai.exp.title')) + '</b>';
  ex.forEach(function (x) {
    x = obj(x);
    html += '<p data-exp="' + esc(x.code) + '">' + esc(t('hai.exp.' + (x.code === 'now' || x.code === 'iface' ? x.code : 'seen'),
      { ip: x.ip || '?', t: x.at ? fmtTime(x.at) : '?' })) + '</p>';
  });
  html += '<p>' + esc(t('hai.exp.why')) + '</p><p>' + esc(t('hai.exp.fix')) + '</p>';
  if (st.hasKey) html += '<p><b>' + esc(t('hai.exp.keyFirst')) + '</b></p>';
  if (ex.some(function (x) { return obj(x).code === 'seen'; }))
    html += '<button class="btn" id="aiPubClear">' + esc(t('hai.exp.clear')) + '</button>';
  return html + '</div>';
}

function personName(m) {
  if (m.owner) return m.acct ? t('hai.pr.ownerAcct', { n: m.acct }) : t('hai.pr.owner');
  return m.name || '?';
}

function progressHtml(st) {
  var c = obj(st.counts), inScope = Number(c.inScope) || 0, left = inScope - (Number(c.done) || 0);
  var html = '<div class="card" id="aiProg">';
  if (inScope > 0) html += '<p id="aiLeft">' + esc(left > 0 ? t('hai.pr.left', { n: num(left) }) : t('hai.pr.all')) + '</p>';
  var devs = arr(st.devices);
  if (!devs.length) html += '<p class="muted" id="aiNoDev">' + esc(t('hai.pr.noDev')) + '</p>';
  devs.forEach(function (d) {
    d = obj(d);
    html += '<p class="aidev">' + esc(t('hai.pr.dev', { name: d.name || kindName(d.kind), model: modelName(d.kind, d.model) || '—',
      n: num(d.n), t: d.last ? fmtTime(d.last) : '—' })) + '</p>';
  });
  var ppl = arr(st.members).map(obj).filter(function (m) { return m.hasFolder; });
  if (!ppl.length) html += '<p class="muted" id="aiNoPpl">' + esc(t('hai.pr.noMembers')) + '</p>';
  else {
    var agreed = ppl.filter(function (m) { return m.consent; }).length;
    html += '<p id="aiAgreed">' + esc(t('hai.pr.agreed', { n: num(agreed), m: num(ppl.length) })) + '</p><ul class="aippl">' +
      ppl.map(function (m) {
        var s = !m.consent ? t('hai.pr.notAgreed') : m.dirs > 0 ? t('hai.pr.some', { n: num(m.dirs) }) : t('hai.pr.whole');
        return '<li>' + esc(personName(m)) + ' · ' + esc(s) + '</li>';
      }).join('') + '</ul>';
  }
  return html + '</div>';
}

function cloudHtml(st) {
  var ex = arr(st.exposure).length > 0;
  var open = !st.hasKey && !(AI.na && AI.na.on);
  var html = '<div class="card" id="aiCloud"><h3>' + esc(t('hai.cl.title')) + '</h3><details id="aiGuide"' + (open ? ' open' : '') +
    '><summary>' + esc(t('hai.cl.guide')) + '</summary><ol>';
  for (var i = 1; i <= 5; i++) html += '<li>' + esc(t('hai.cl.step' + i)) + '</li>';
  html += '</ol><p>' + esc(t('hai.cl.cost')) + '</p><p><a href="' + CONSOLE_URL + '" target="_blank" rel="noopener noreferrer">' +
    esc(t('hai.cl.console')) + '</a></p></details>';
  if (st.hasKey) {
    html += '<p id="aiKeyLine">' + esc(t('hai.key.stored', { k: KEY_PREFIX + '…' + (st.keyTail || '') })) + '</p><div class="btns">' +
      '<button class="btn" id="aiKeyChange">' + esc(t('hai.key.change')) + '</button>' +
      '<button class="btn danger" id="aiKeyDel">' + esc(t('hai.key.del')) + '</button></div>';
  }
  html += '<div id="aiKeyForm"' + (st.hasKey && !AI.showKey ? ' hidden' : '') + '>';
  if (ex) html += '<p class="errline" id="aiKeyBlocked">' + esc(t('hai.key.blocked')) + '</p>';
  html += '<input type="password" id="aiKey" autocomplete="off" spellcheck="false" placeholder="' + esc(KEY_PREFIX + '…') + '"' +
    (ex ? ' disabled' : '') + '><button class="btn primary" id="aiKeySave"' + (ex ? ' disabled' : '') + '>' +
    esc(t('hai.key.save')) + '</button></div>';
  return html + '</div>';
}

function settingsHtml(st) {
  var c = obj(st.counts);
  var sw = function (id, on, key) {
    return '<label class="switch row"><input type="checkbox" id="' + id + '"' + (on ? ' checked' : '') + '><span class="knob"></span><span>' +
      esc(t(key)) + '</span></label>';
  };
  var html = '<div class="card" id="aiSet">' + sw('aiOn', st.on, 'hai.set.on') + sw('aiDocs', st.docs, 'hai.set.docs') +
    '<div id="aiStat" class="muted">' + statusHtml(st) + '</div><div class="btns">' +
    '<button class="btn" id="aiReindex">' + esc(t('hai.set.reindex')) + '</button>';
  if (Number(c.retry) > 0) html += '<button class="btn" id="aiRetry">' + esc(t('hai.set.retry', { n: num(c.retry) })) + '</button>';
  html += '</div>';
  if (st.err) html += '<p class="errbox" id="aiErrBox">' + esc(t('hai.err.' + st.err, { c: usd(st.capUsd) })) + '</p>';
  html += '<label>' + esc(t('hai.set.cap')) + ' <input type="number" id="aiCap" min="0" max="1000" step="1" value="' + esc(Number(st.capUsd) || 0) +
    '"></label><details><summary>' + esc(t('hai.set.adv')) + '</summary><label>' + esc(t('hai.set.model')) +
    ' <input type="text" id="aiModel" autocomplete="off" value="' + esc(st.model || '') + '"></label></details>' +
    '<button class="btn primary" id="aiSave">' + esc(t('hai.save')) + '</button></div>';
  return html;
}

// The status text's three lines; every key may be missing in an older server's reply.
function statusHtml(st) {
  var lv = obj(st.live), c = obj(st.counts), ix = obj(st.index);
  var l1 = (lv.note ? t('hai.note.' + lv.note) + ' · ' : '') +
    t('hai.st.month', { n: num(st.done), s: usd(st.spent), c: usd(st.capUsd), w: num(st.pending) });
  var l2;
  if (!(Number(c.indexed) > 0)) l2 = t('hai.st.noIdx');
  else if (!(Number(c.inScope) > 0)) l2 = t('hai.st.noScope', { n: num(c.indexed) });
  else {
    l2 = t('hai.st.scope', { s: num(c.inScope), d: num(c.done), r: num(c.retry) });
    if (Number(c.refused) > 0) l2 += ' · ' + t('hai.st.refused', { n: num(c.refused) });
  }
  var where = arr(c.where).map(function (w) { w = obj(w); return (w.dir || '?') + ' (' + num(w.n) + ')'; });
  if (where.length) l2 += ' · ' + where.join(', ');
  var l3 = arr(ix.roots).join(', ') + ' · ';
  if (ix.busy) l3 += t('hai.ix.busy');
  else if (ix.neverRan) l3 += t('hai.ix.never');
  else l3 += t('hai.ix.last', { t: ix.end ? fmtTime(ix.end) : '?', n: num(ix.walked) });
  if (ix.err) l3 += ' · ' + ix.err;
  return '<div data-l="1">' + esc(l1) + '</div><div data-l="2">' + esc(l2) + '</div><div data-l="3">' + esc(l3) + '</div>';
}

function post(path, body, then) {
  return api(path, body || {}).then(function (j) { if (then) then(j); return j; });
}

function bindPage() {
  var box = AI.box, $b = function (id) { return box.querySelector('#' + id); };
  var reload = function () { pageLoad(); };
  var on = function (id, fn) { var el = $b(id); if (el) el.onclick = function () { fn(el); }; };
  // A button that calls a route and reloads the page; it stays pressed until the reply.
  var act = function (id, path, then) {
    on(id, function (b) {
      b.disabled = true;
      post(path).then(then || reload, function (e) { b.disabled = false; fail(e); });
    });
  };
  act('aiPubClear', '/rapi/admin/houseai/pubclear');
  act('aiRetry', '/rapi/admin/houseai/retry');
  act('aiReindex', '/rapi/admin/houseai/reindex', function () { toast(t('hai.set.reindexing')); setTimeout(reload, 4000); });
  on('aiKeyChange', function () { AI.showKey = true; $b('aiKeyForm').hidden = false; $b('aiKey').focus(); });
  on('aiKeyDel', function () {
    confirmSheet(t('hai.key.delAsk'), t('hai.key.del'), true).then(function (ok) {
      if (ok) post('/rapi/admin/houseai/key', { remove: true }).then(reload, fail);
    });
  });
  on('aiKeySave', function (save) {
    var f = $b('aiKey');
    if (save.disabled || !f.value) return;
    save.disabled = true;
    save.textContent = t('hai.key.testing');
    post('/rapi/admin/houseai/key', { key: f.value }).then(function () {
      f.value = '';
      AI.showKey = false;
      reload();
    }, function (e) {
      save.disabled = false;
      save.textContent = t('hai.key.save');
      fail(e);
    });
  });
  var sw = function (id, key, ask) {
    var el = $b(id);
    if (!el) return;
    el.onchange = function () {
      var val = el.checked;
      var go = function () {
        var body = {};
        body[key] = val;
        post('/rapi/admin/houseai/save', body).then(reload, function (e) { el.checked = !val; fail(e); });
      };
      if (!val || !ask) return go();
      confirmSheet(t(ask), t('common.ok')).then(function (ok) { if (ok) go(); else el.checked = false; });
    };
  };
  sw('aiOn', 'on');
  sw('aiDocs', 'docs', 'hai.set.docsAsk');
  on('aiSave', function () {
    var cap = Math.max(0, Number($b('aiCap').value) || 0);
    post('/rapi/admin/houseai/save', { capUsd: cap, model: $b('aiModel').value.trim() }).then(function () {
      toast(t('hai.saved'));
      pageLoad(true);
    }, fail);
  });
  if ($b('naBox')) naBind();
}

// ---- the captioner on this machine ----

function naHtml(na) {
  var html = '<h3>' + esc(t('na.title')) + '</h3>';
  if (!na.support) {
    var why = ['docker', 'arch', 'musl', 'oldSystem'].indexOf(na.why) >= 0 ? na.why : 'oldSystem';
    return html + '<p id="naWhy">' + esc(t('na.no.' + why, { d: na.detail || '?' })) + '</p>';
  }
  var hw = obj(na.hw);
  var hwLine = t('na.hw', { cpu: hw.cpu || '?', ram: hw.ram ? fmtBytes(hw.ram) : '?' }) + (hw.gpu ? ' · ' + hw.gpu : '');
  html += '<label class="switch row"><input type="checkbox" id="naOn"' + (na.on ? ' checked' : '') + '><span class="knob"></span><span>' +
    esc(t('na.on')) + '</span></label><p class="muted">' + esc(t('na.hint')) + '</p><p id="naHw">' + esc(hwLine) + '</p>';
  if (hw.level === 'low') html += '<p class="warnbox" id="naLow">' + esc(t('na.low')) + '</p>';
  else if (hw.level === 'weak') html += '<p class="muted" id="naWeak">' + esc(t('na.weak')) + '</p>';
  html += '<div id="naSt">' + naStatusHtml(na) + '</div><label>' + esc(t('na.model')) + ' <select id="naModel"><option value="auto">' +
    esc(t('na.auto', { m: na.label || '?' })) + '</option>' + arr(na.models).map(obj).filter(function (m) { return m.ok; }).map(function (m) {
    return '<option value="' + esc(m.id) + '"' + (!na.auto && m.id === na.model ? ' selected' : '') + '>' + esc(m.label + ' (' + fmtBytes(m.size) + ')') + '</option>';
  }).join('') + '</select></label>';
  if (!na.on && Number(na.used) > 0) html += '<button class="btn danger" id="naDel">' + esc(t('na.del', { s: fmtBytes(na.used) })) + '</button>';
  return html;
}

function naStatusHtml(na) {
  var st = na.on ? na.state || 'off' : 'off';
  var s = function (k, p) { return '<p id="naLine" data-st="' + esc(st) + '">' + esc(t(k, p)) + '</p>'; };
  switch (st) {
    case 'off': return Number(na.need) > 0 ? s('na.st.off', { s: fmtBytes(na.need) }) : s('na.st.offPlain');
    case 'downloading': {
      var total = Number(na.total) || 0, have = Number(na.have) || 0;
      return s('na.st.downloading', { p: total > 0 ? Math.floor(have * 100 / total) : 0, have: fmtBytes(have), total: fmtBytes(total) });
    }
    case 'working':
      return Number(na.sec) > 0 ? s('na.st.working', { n: num(na.session), s: num(na.sec, 1), left: num(na.left) }) :
        s('na.st.timing', { left: num(na.left) });
    case 'idle': return s('na.st.idle', { done: num(na.done) });
    case 'noSpace': return s('na.st.noSpace', { s: fmtBytes(na.total) });
    case 'error': return s('na.st.error', { e: na.err || '?' });
    case 'ask':
      return '<div class="warnbox" id="naAsk" data-st="ask"><p>' + esc(t('na.st.ask', { s: na.testSec !== undefined ? num(na.testSec, 1) : '?',
        n: na.left !== undefined ? num(na.left) : '?', d: na.days !== undefined ? num(na.days, 1) : '?' })) + '</p><div class="btns">' +
        '<button class="btn primary" id="naGo">' + esc(t('na.continue')) + '</button><button class="btn" id="naStop">' +
        esc(t('na.turnOff')) + '</button></div></div>';
    default:
      return ['loading', 'noFolders', 'playing', 'busy', 'unsupported'].indexOf(st) >= 0 ? s('na.st.' + st) : s('na.st.offPlain');
  }
}

function naSave(body) { return post('/rapi/admin/nasai/save', body).catch(fail).then(pageLoad); }

function naStatusBind() {
  var box = AI.box, b = box.querySelector('#naGo');
  if (b) b.onclick = function () { naSave({ confirm: true }); };
  b = box.querySelector('#naStop');
  if (b) b.onclick = function () { naSave({ on: false }); };
}
function naStatusDraw() {
  var el = AI.box && AI.box.querySelector('#naSt');
  if (!el || !AI.na) return;
  el.innerHTML = naStatusHtml(AI.na);
  naStatusBind();
}

function naBind() {
  var box = AI.box, na = AI.na, sw = box.querySelector('#naOn');
  naStatusBind();
  if (sw) sw.onchange = function () {
    if (!sw.checked) return naSave({ on: false });
    var hw = obj(na.hw), qs = [];
    if (hw.level === 'low') qs.push(t('na.askLow', { s: fmtBytes(na.need) }));
    else if (hw.level === 'weak') qs.push(t('na.askWeak', { s: fmtBytes(na.need) }));
    if (na.claudeOn) qs.push(t('na.askClaude'));
    if (!qs.length) return naSave({ on: true });
    confirmSheet(qs.join('\n'), t('na.turnOn')).then(function (ok) {
      if (ok) naSave({ on: true });
      else sw.checked = false;
    });
  };
  var sel = box.querySelector('#naModel');
  if (sel) sel.onchange = function () { naSave({ model: sel.value }); };
  var del = box.querySelector('#naDel');
  if (del) del.onclick = function () {
    confirmSheet(t('na.delAsk', { s: fmtBytes(na.used) }), t('hai.delete'), true).then(function (ok) {
      if (!ok) return;
      post('/rapi/admin/nasai/remove').then(function () { toast(t('na.deleted')); }, fail).then(pageLoad);
    });
  };
}

// The summary line of the page in the Manage list, from the last replies.
function aiSub() {
  var st = SUM.st, na = SUM.na;
  if (!st) return t('am.aiSub');
  if (arr(st.exposure).length) return t('hai.sum.exposed');
  if (na && na.on) return t('hai.sum.local');
  if (!st.hasKey) return t('hai.sum.noKey');
  if (!st.on) return t('hai.sum.off');
  return t('hai.sum.on', { s: usd(st.spent), c: usd(st.capUsd) });
}
function aiSubLoad(redraw) {
  if (!(ME && ME.role === 'admin')) return;
  Promise.all([api('/rapi/admin/houseai'), api('/rapi/admin/nasai').catch(function () { return null; })]).then(function (r) {
    SUM.st = r[0];
    SUM.na = r[1];
    redraw();
  }, function () {});
}

// ---- the consent sheet and its Settings row ----

function consentLoad(redraw, force) {
  if (redraw) ME_AI.redraw = redraw;
  var was = force ? null : consentShown() + consentSub();
  return api('/rapi/houseai/me').then(function (j) { ME_AI.j = j; ME_AI.err = false; }, function () { ME_AI.err = true; })
    .then(function () { if (ME_AI.redraw && consentShown() + consentSub() !== was) ME_AI.redraw(); });
}
function consentShown() {
  var j = ME_AI.j;
  if (ME_AI.err || !j) return false;
  if (j.hasFolder !== undefined) return !!j.hasFolder;
  return !!(j.hasKey || j.local);
}
function consentSub() {
  var j = obj(ME_AI.j);
  if (!j.consent) return t('aic.subOff');
  var n = arr(j.dirs).length;
  return n ? t('aic.subSome', { n: num(n) }) : t('aic.subAll');
}

function consentOpen() {
  api('/rapi/houseai/me').then(consentDraw, fail);
}

function consentDraw(j) {
  ME_AI.j = j;
  var who = j.admin ? 'o' : 'm';
  var intro = j.local ? 'local' : j.available ? 'cloud' : j.hasKey && j.admin ? 'paused' : 'none';
  var dirs = arr(j.dirs);
  var html = '<h3 class="stitle">' + esc(t('aic.title')) + '</h3><p id="aicIntro" data-in="' + intro + '">' + esc(t('aic.in.' + intro + '.' + who)) +
    '</p><label class="switch row"><input type="checkbox" id="aicOn"' + (j.consent ? ' checked' : '') + '><span class="knob"></span><span>' +
    esc(t('aic.on')) + '</span></label><p class="muted">' + esc(t('aic.apps')) + '</p>';
  if (j.consent) {
    html += '<div id="aicScope">';
    if (!dirs.length) html += '<p id="aicWhole">' + esc(t('aic.whole')) + '</p>';
    else html += '<ul class="aicdirs">' + dirs.map(function (d, i) {
      return '<li><span>' + esc(d) + '</span> <button class="btn sm" data-rm="' + i + '">' + esc(t('aic.remove')) + '</button></li>';
    }).join('') + '</ul>';
    html += '<div class="btns"><button class="btn" id="aicPick">' + esc(t(dirs.length ? 'aic.pickAdd' : 'aic.pickSome')) + '</button>' +
      (dirs.length ? '<button class="btn" id="aicAll">' + esc(t('aic.all')) + '</button>' : '') + '</div></div>';
  }
  var sh = openSheet(html, function () { consentLoad(); });
  var changed = function (r) {
    toast(t('hai.saved'));
    consentDraw(r);
    consentLoad(null, true);
  };
  var sw = sh.querySelector('#aicOn');
  sw.onchange = function () {
    var on = sw.checked;
    post('/rapi/houseai/consent', { on: on }).then(changed, function (e) { sw.checked = !on; fail(e); });
  };
  var dirsPost = function (body) { post('/rapi/houseai/dirs', body).then(changed, fail); };
  sh.querySelectorAll('[data-rm]').forEach(function (b) { b.onclick = function () { dirsPost({ remove: dirs[+b.getAttribute('data-rm')] }); }; });
  var b = sh.querySelector('#aicAll');
  if (b) b.onclick = function () { dirsPost({ all: true }); };
  b = sh.querySelector('#aicPick');
  if (b) b.onclick = function () {
    var root = ME && ME.root || '';
    pickFolder(root, function (p) { dirsPost({ add: p }); }, function () { consentDraw(j); }, root, false, { mine: true });
  };
}

// ---- the caption panel ----

var KINDS = ['iphone', 'mac', 'windows', 'nas', 'claude', 'apple', 'browser'];
var RAW_EXT = ['dng', 'cr2', 'cr3', 'nef', 'arw', 'raf', 'orf', 'rw2', 'pef', 'srw'];

function kindName(kind) { return KINDS.indexOf(kind) >= 0 ? t('cp.dev.' + kind) : kind || '?'; }
function modelName(kind, model) {
  var m = String(model || ''), qw = /qwen3-?vl-?(\d+)b/i.exec(m);
  if (qw) return 'Qwen3-VL ' + qw[1] + 'B';
  if (kind === 'apple' || /^(apple|fm|afm)/i.test(m)) return t('cp.m.apple');
  if (kind === 'nas' && !m) return t('cp.m.nas');
  return m;
}
function writerLine(j) {
  if (j.manual) return t('cp.src.hand');
  if (j.capBy) {
    var w = kindName(j.capBy);
    return j.capModel ? t('cp.src.byModel', { w: w, m: modelName(j.capBy, j.capModel) }) : t('cp.src.by', { w: w });
  }
  return j.capDev ? t('cp.src.dev') : '';
}
function tagList(s) { return String(s || '').split(/[\s、,，]+/).filter(function (x) { return x; }); }
function fileKind(j) {
  var ext = (/\.([^./]+)$/.exec(j.name || '') || [])[1] || '';
  if (RAW_EXT.indexOf(ext.toLowerCase()) >= 0) return t('cp.k.raw');
  if (['image', 'video', 'audio', 'pdf', 'doc', 'zip'].indexOf(j.kind) >= 0) return t('cp.k.' + j.kind);
  return ext ? ext.toUpperCase() : t('cp.k.file');
}

function fileInfo(item, back) {
  if (!item || !item.path || isNas(item.path) || item.vault) return;
  var sh = openSheet('<div class="spin"></div>');
  api('/rapi/fileinfo?path=' + q(item.path)).then(function (j) { panelDraw(item, j, back); }, function (e) {
    if (sh.isConnected) closeSheet();
    fail(e);
  });
}

function panelDraw(item, j, back) {
  var html = '<h3 class="stitle" id="cpName">' + esc(j.name || '') + '</h3><p class="muted">' + esc(t('cp.head')) + '</p><div id="cpState">';
  var tags = function () { return '<div class="chips" id="cpTags">' + tagList(j.tags).map(function (x) { return '<span class="chip">' + esc(x) + '</span>'; }).join('') + '</div>'; };
  if (j.ai === 'done') {
    html += '<p id="cpCap">' + esc(j.caption || '') + '</p>' + tags();
    var src = writerLine(j);
    if (src) html += '<p class="muted" id="cpSrc">' + esc(src) + '</p>';
  } else if (j.capRefused) {
    html += tags() + '<p id="cpRefused">' + esc(t('cp.refused')) + '</p>';
  } else {
    html += '<p id="cpAi" data-ai="' + esc(j.ai) + '">' + esc(t('cp.ai.' + (['failed', 'indexing', 'noText', 'notIndexed', 'notMedia', 'off',
      'oldOffice', 'queued'].indexOf(j.ai) >= 0 ? j.ai : 'notMedia'))) + '</p>';
  }
  html += '</div><div class="btns">';
  if (j.canEdit) html += '<button class="btn" id="cpEdit">' + esc(t(j.caption ? 'cp.edit' : 'cp.write')) + '</button>';
  if (j.canEdit && j.canRedo) html += '<button class="btn" id="cpRedo">' + esc(t('cp.redo')) + '</button>';
  if (j.canRetry) html += '<button class="btn" id="cpRetry">' + esc(t('cp.retry')) + '</button>';
  html += '</div><dl class="cpdet"><dt>' + esc(t('cp.d.kind')) + '</dt><dd id="cpKind">' + esc(fileKind(j)) + '</dd><dt>' +
    esc(t('cp.d.size')) + '</dt><dd>' + esc(fmtBytes(j.size)) + '</dd>';
  if (j.taken > 0) html += '<dt>' + esc(t('cp.d.taken')) + '</dt><dd>' + esc(fmtTime(j.taken)) + '</dd>';
  html += '<dt>' + esc(t('cp.d.mtime')) + '</dt><dd>' + esc(j.mtime ? fmtTime(j.mtime) : '—') + '</dd>';
  if (j.place) html += '<dt>' + esc(t('cp.d.place')) + '</dt><dd>' + esc(j.place) + '</dd>';
  html += '</dl><button class="btn" id="cpClose">' + esc(t(back ? 'act.back' : 'common.close')) + '</button>';
  var sh = openSheet(html);
  sh.querySelector('#cpClose').onclick = function () { closeSheet(); if (back) back(); };
  var b = sh.querySelector('#cpEdit');
  if (b) b.onclick = function () { editDraw(item, j, back); };
  var rb = sh.querySelector('#cpRetry');
  if (rb) rb.onclick = function () {
    rb.disabled = true;
    post('/rapi/fileinfo/retry', { path: item.path }).then(function (r) { panelDraw(item, r, back); }, function (e) { rb.disabled = false; fail(e); });
  };
  b = sh.querySelector('#cpRedo');
  if (b) b.onclick = function () {
    confirmSheet(t(j.manual ? 'cp.redoAskHand' : 'cp.redoAsk'), t('cp.redo')).then(function (ok) {
      if (!ok) return panelDraw(item, j, back);
      openSheet('<div class="spin" id="cpWait"></div>');
      post('/rapi/fileinfo/redo', { path: item.path }).then(function (r) { panelDraw(item, r, back); }, function (e) { fail(e); panelDraw(item, j, back); });
    });
  };
}

function editDraw(item, j, back) {
  var sh = openSheet('<h3 class="stitle">' + esc(j.name || '') + '</h3><label>' + esc(t('cp.f.cap')) + '<textarea id="cpFCap" rows="3" maxlength="300">' +
    esc(j.caption || '') + '</textarea></label><label>' + esc(t('cp.f.tags')) + '<input type="text" id="cpFTags" maxlength="400" value="' +
    esc(j.tags || '') + '"></label><p class="muted">' + esc(t('cp.f.note')) + '</p><div class="btns"><button class="btn primary" id="cpFSave">' +
    esc(t('hai.save')) + '</button><button class="btn" id="cpFCancel">' + esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#cpFCancel').onclick = function () { panelDraw(item, j, back); };
  var b = sh.querySelector('#cpFSave');
  b.onclick = function () {
    b.disabled = true;
    post('/rapi/fileinfo/caption', { path: item.path, caption: sh.querySelector('#cpFCap').value, tags: sh.querySelector('#cpFTags').value })
      .then(function (r) { toast(t('hai.saved')); panelDraw(item, r, back); }, function (e) { b.disabled = false; fail(e); });
  };
}

hooks.admPage_ai = pageOpen;
hooks.aiSub = aiSub;
hooks.aiSubLoad = aiSubLoad;
hooks.aiConsentOpen = consentOpen;
hooks.aiConsentLoad = consentLoad;
hooks.aiConsentShown = consentShown;
hooks.aiConsentSub = consentSub;
hooks.fileInfo = fileInfo;

// Leaving the page drops a key typed into it.
document.addEventListener('visibilitychange', function () {
  var f = AI.box && AI.box.querySelector('#aiKey');
  if (f && document.hidden) f.value = '';
});

export { tagList };
