// The local control page: status, pairing, requests and the machine's settings.
import { S } from './strings.js';

var LANGS = ['zh-TW', 'en', 'ja'];
var lang = 'zh-TW';
var st = null;          // the last status object
var reqs = [];          // the last join requests
var ffRun = null;       // install progress text while ffmpeg installs
var updBusy = false;

function $(id) { return document.getElementById(id); }
function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
function t(k, vals) {
  var e = S[k], s = e ? e[Math.max(0, LANGS.indexOf(lang))] : k;
  if (vals) Object.keys(vals).forEach(function (n) { s = s.split('{' + n + '}').join(vals[n]); });
  return s;
}
// "E:<code>:<param>" shown as the page's own text when it has one.
function errText(e) {
  var m = /^E:([^:]*):(.*)$/.exec(String(e && e.message || e));
  if (m && S['E_' + m[1]]) return t('E_' + m[1], { p: m[2] });
  return String(e && e.message || e);
}
function rawText(e) { return String(e && e.message || e); }

function api(path, body) {
  var opt = { headers: {} };
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.headers['X-TH'] = '1';
    opt.body = JSON.stringify(body);
  }
  return fetch(path, opt).then(function (r) {
    return r.text().then(function (txt) {
      var j = null;
      try { j = txt ? JSON.parse(txt) : {}; } catch (x) { j = null; }
      if (!r.ok || (j && j.error)) throw new Error(j && j.error ? j.error : String(r.status));
      return j || {};
    });
  });
}

function applyTexts() {
  document.documentElement.lang = lang === 'zh-TW' ? 'zh-Hant' : lang;
  document.querySelectorAll('[data-t]').forEach(function (el) { el.textContent = t(el.getAttribute('data-t')); });
  document.querySelectorAll('[data-ph]').forEach(function (el) { el.placeholder = t(el.getAttribute('data-ph')); });
  document.querySelectorAll('#langs button').forEach(function (b) {
    b.classList.toggle('on', b.getAttribute('data-lang') === lang);
  });
  if (st) render();
  renderReqs();
}

function setLang(l) {
  if (LANGS.indexOf(l) < 0 || l === lang) return false;
  lang = l;
  applyTexts();
  return true;
}

// ---- pairing ----
function makeCode() {
  var box = $('qr');
  box.textContent = t('loading');
  $('pairLink').textContent = '';
  api('/local/pair', { via: '' }).then(function (res) {
    var qr = qrcode(0, 'M');
    qr.addData(res.url);
    qr.make();
    box.innerHTML = qr.createSvgTag({ cellSize: 4, margin: 0, scalable: true });
    $('pairLink').textContent = res.url;
  }).catch(function (e) {
    box.textContent = /^E:noTarnlumeIp:/.test(rawText(e)) ? t('pairNoIp') : t('pairFail', { e: errText(e) });
  });
}

// ---- status ----
function row(key, html) {
  return '<div class="srow"><span class="k">' + esc(t(key)) + '</span><span class="v">' + html + '</span></div>';
}
function btn(id, key, cls) {
  return '<button id="' + id + '"' + (cls ? ' class="' + cls + '"' : '') + '>' + esc(t(key)) + '</button>';
}
function listenText(s) {
  if (s.docker) return t('listenDocker');
  if (s.listen === 'all') return t('listenAll');
  if (s.lan && (!s.home || s.home.homeAny || s.home.atHome)) return t('listenLan');
  return t('listenLocal');
}
function homeHTML(h) {
  if (h.homeAny) return esc(t('homeAnyOn')) + ' ' + btn('homeAnyOff', 'homeAnyOff');
  var out;
  if (!h.hasGateway) out = esc(t('homeNoGw'));
  else if (h.atHome) out = esc(t('homeYes', { n: h.homeCount }));
  else out = esc(t('homeNo')) + ' ' + btn('homeAdd', 'homeAdd');
  out += '<span class="hint">' + esc(t('homeHint')) + '</span>';
  if (h.atHome && h.homeCount > 1) out += btn('homeOnly', 'homeOnly') + ' ';
  return out + btn('homeAnyBtn', 'homeAnyBtn');
}
function render() {
  var s = st;
  $('dkCard').hidden = !s.docker;
  $('dkOut').hidden = !s.remoteAdmin;
  $('dkOld').hidden = !s.remoteAdmin;
  $('moreCard').hidden = !!s.docker;
  $('fdaCard').hidden = s.fda !== false;
  $('baseCard').hidden = !!s.base;
  if (!s.base && !$('baseIn').value) $('baseIn').value = s.suggestBase || '';

  var h = '';
  h += row('ver', esc(s.version));
  h += row('pc', esc(s.pc));
  h += row('listen', esc(listenText(s)));
  h += row('lanOn', btn('lanSw', s.lan ? 'on' : 'off', s.lan ? 'on' : '') + '<span class="hint">' + esc(t('lanHint')) + '</span>');
  if (s.lan && !s.docker && s.listen !== 'all' && s.home) h += row('homeRow', homeHTML(s.home));
  if (s.lan || s.listen === 'all') h += row('lan', s.lanIp ? esc(s.lanIp + ':' + s.port) : esc(t('none')));
  else h += row('lan', esc(t('lanOffShort')));
  h += row('devices', esc(t('count', { n: s.devices })));
  if (s.base) {
    h += row('baseRow', esc(s.base));
    h += row('ownerRow', s.root ? esc(s.root) : esc(t('notSet')));
    h += row('usersRow', esc(t('usersN', { n: s.users })));
  } else {
    h += row('baseRow', '<span class="warn">' + esc(t('notSet')) + '</span>');
  }
  h += row('data', esc(s.dataDir));
  if (s.ffmpeg) h += row('ffRow', esc(t('ffOn')));
  else if (ffRun) h += row('ffRow', esc(ffRun));
  else h += row('ffRow', esc(t('ffOff')) + ' ' + btn('ffInstall', 'ffInstall'));
  if (s.soffice) h += row('loRow', esc(t('loOn')));
  else h += row('loRow', esc(t('loOff')) + ' <a href="https://www.libreoffice.org/download/" target="_blank" rel="noopener"><button>' + esc(t('loGet')) + '</button></a>');
  if (s.fda !== null && s.fda !== undefined) h += row('fdaRow', esc(t(s.fda ? 'fdaOn' : 'fdaOff')));
  $('rows').innerHTML = h;
  bindRows();
}
function bindRows() {
  var on = function (id, fn) { var el = $(id); if (el) el.onclick = fn; };
  on('lanSw', function () { api('/local/lan', { on: !st.lan }).then(readStatus, alertErr); });
  var home = function (body) {
    return function () { api('/local/homenet', body).then(readStatus, function (e) { alert(t('err') + errText(e)); }); };
  };
  on('homeAnyOff', home({ act: 'any', on: false }));
  on('homeAdd', home({ act: 'add' }));
  on('homeOnly', home({ act: 'only' }));
  var anyOn = home({ act: 'any', on: true });
  on('homeAnyBtn', function () { if (confirm(t('homeAnyQ'))) anyOn(); });
  on('ffInstall', installFF);
}
function alertErr(e) { alert(t('err') + rawText(e)); }

function readStatus() {
  return api('/local/status').then(function (s) {
    st = s;
    if (!setLang(s.lang)) render();
    return readReqs();
  }, function () {});
}

// ---- join requests ----
function readReqs() {
  return api('/local/requests').then(function (r) { reqs = r.items || []; renderReqs(); }, function () {});
}
function renderReqs() {
  $('reqCard').hidden = !reqs.length;
  var h = '';
  reqs.forEach(function (q) {
    var via = q.net === 'admin' ? 'viaAdmin' : q.net === 'guest' ? 'viaGuest' : 'viaLan';
    h += '<div class="req"><div class="who"><b>' + esc(q.name) + '</b><small>' + esc(t(via)) + ' · ' + esc(q.ip) + '</small>';
    if (q.net === 'guest') h += '<small>' + esc(t('guestHint')) + '</small>';
    h += '</div>';
    if (q.net !== 'guest') h += '<button data-ok="' + esc(q.id) + '">' + esc(t('approve')) + '</button>';
    h += '<button data-no="' + esc(q.id) + '">' + esc(t('deny')) + '</button></div>';
  });
  $('reqList').innerHTML = h;
  $('reqList').querySelectorAll('[data-ok]').forEach(function (b) {
    b.onclick = function () {
      api('/local/approve', { id: b.getAttribute('data-ok') }).then(function () { readReqs(); readStatus(); }, alertErr);
    };
  });
  $('reqList').querySelectorAll('[data-no]').forEach(function (b) {
    b.onclick = function () { api('/local/deny', { id: b.getAttribute('data-no') }).then(readReqs, alertErr); };
  });
}

// ---- ffmpeg ----
function installFF() {
  api('/local/ffmpeg/install', {}).then(function () {
    ffRun = t('ffEx');
    render();
    pollFF();
  }, alertErr);
}
function pollFF() {
  api('/local/ffmpeg').then(function (f) {
    var j = f.job || {};
    if (j.state === 'done') { ffRun = null; readStatus(); return; }
    if (j.state === 'error') { ffRun = t('ffErr', { e: j.msg || '' }); render(); return; }
    ffRun = j.state === 'downloading' ? t('ffDl', { p: j.pct || 0, m: j.msg || '' }) : t('ffEx');
    render();
    setTimeout(pollFF, 1000);
  }, function () { setTimeout(pollFF, 1000); });
}

// ---- base folder ----
$('baseOk').onclick = function () {
  var p = $('baseIn').value.trim();
  if (!p) { $('baseIn').focus(); return; }
  $('baseMsg').textContent = '';
  api('/local/base', { path: p }).then(readStatus, function (e) { $('baseMsg').textContent = t('err') + errText(e); });
};

// ---- container password ----
$('dkChg').onclick = function () {
  if ($('dkForm').hidden) { $('dkForm').hidden = false; return; }
  $('dkMsg').textContent = '';
  api('/local/webpass', { old: $('dkOld').value, pass: $('dkNew').value }).then(function () {
    $('dkMsg').textContent = t('dkDone');
    $('dkOld').value = $('dkNew').value = '';
  }, function (e) { $('dkMsg').textContent = t('err') + errText(e); });
};
$('dkOut').onclick = function () {
  api('/admin/logout', {}).catch(function () {}).then(function () { location.href = '/setup'; });
};

// ---- update ----
$('updPick').onclick = function () { if (!updBusy) $('updFile').click(); };
$('updFile').onchange = function () {
  var f = $('updFile').files[0];
  if (!f) return;
  $('updFile').value = '';
  updBusy = true;
  $('updPick').disabled = true;
  var msg = $('updMsg');
  var fail = function (text) { msg.textContent = t('err') + text; updBusy = false; $('updPick').disabled = false; };
  var x = new XMLHttpRequest();
  x.open('POST', '/local/update');
  x.setRequestHeader('X-TH', '1');
  x.setRequestHeader('Content-Type', 'application/octet-stream');
  x.upload.onprogress = function (e) {
    if (e.lengthComputable) msg.textContent = t('updSending', { p: Math.round(e.loaded * 100 / e.total) });
  };
  x.upload.onload = function () { msg.textContent = t('updChecking'); };
  x.onerror = function () { fail('network'); };
  x.onload = function () {
    var j = null;
    try { j = JSON.parse(x.responseText); } catch (e) { j = null; }
    if (x.status !== 200 || !j || j.error) { fail(errText((j && j.error) || String(x.status))); return; }
    msg.textContent = t('updRestarting', { v: j.version });
    var until = Date.now() + 60000;
    var check = function () {
      if (Date.now() > until) { fail('timeout'); return; }
      api('/local/status').then(function (s) {
        if (s.version === j.version) {
          msg.textContent = t('updDone', { v: j.version });
          setTimeout(function () { location.reload(); }, 1200);
        } else setTimeout(check, 1500);
      }, function () { setTimeout(check, 1500); });
    };
    setTimeout(check, 2000);
  };
  x.send(f);
};

// ---- more ----
$('quit').onclick = function () {
  if (!confirm(t('quitQ'))) return;
  var done = function () { document.body.innerHTML = '<p class="stopped">' + esc(t('stopped')) + '</p>'; };
  api('/local/quit', {}).then(done, done);
};
$('fdaOpen').onclick = function () { api('/local/fda', {}).catch(function () {}); };

document.querySelectorAll('#langs button').forEach(function (b) {
  b.onclick = function () {
    var l = b.getAttribute('data-lang');
    api('/local/lang', { lang: l }).catch(function () {});
    lang = l;
    applyTexts();
    makeCode();
  };
});
$('newCode').onclick = makeCode;

applyTexts();
readStatus();
makeCode();
setInterval(readStatus, 10000);
setInterval(readReqs, 3000);
