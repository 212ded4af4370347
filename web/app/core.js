// Storage, texts, language, appearance, formats and the JSON API client.

function lsGet(k) { try { return localStorage.getItem(k); } catch (e) { return null; } }
function lsSet(k, v) { try { localStorage.setItem(k, v); } catch (e) {} }
function lsDel(k) { try { localStorage.removeItem(k); } catch (e) {} }
function ssGet(k) { try { return sessionStorage.getItem(k); } catch (e) { return null; } }
function ssSet(k, v) { try { sessionStorage.setItem(k, v); } catch (e) {} }

var IN_APP = /TarnholdApp/.test(navigator.userAgent);
var DEV_KIND = (function () {
  var ua = navigator.userAgent;
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1) ||
      (/Android/.test(ua) && !/Mobile/.test(ua))) return 'tablet';
  if (/iPhone|iPod|Android|Mobile/.test(ua)) return 'phone';
  return 'pc';
})();
var LANGS = ['zh-TW', 'en', 'ja'];
var STANDALONE = false, NATIVE = '', DOCKER = false;

function detectLang() {
  var l = ((navigator.languages && navigator.languages[0]) || navigator.language || '').toLowerCase();
  if (!l) return 'zh-TW';
  if (l.indexOf('zh') === 0) return 'zh-TW';
  if (l.indexOf('ja') === 0) return 'ja';
  return 'en';
}
var LANG_PREF = lsGet('thLangPref');
var LANG = LANGS.indexOf(LANG_PREF) >= 0 ? LANG_PREF : detectLang();
if (LANGS.indexOf(LANG_PREF) < 0 && LANG_PREF !== 'auto') LANG_PREF = 'auto';

function has(o, k) { return o && Object.prototype.hasOwnProperty.call(o, k); }
function hasKey(k) { return has(STR[LANG], k) || has(STR['zh-TW'], k); }

function rawText(key) {
  var kind = STR_KIND[DEV_KIND];
  var order = [kind && kind[LANG], kind && kind['zh-TW'], STR[LANG]];
  if (LANG !== 'zh-TW') order.push(STR.en);
  order.push(STR['zh-TW']);
  for (var i = 0; i < order.length; i++) if (has(order[i], key)) return order[i][key];
  return key;
}

function t(key, params) {
  if (STANDALONE && hasKey(key + '_s')) key += '_s';
  else if (NATIVE && hasKey(key + '_n')) key += '_n';
  var s = rawText(key);
  if (!params) return s;
  return s.replace(/\{(\w+)\}/g, function (m, n) {
    return has(params, n) && params[n] !== null && params[n] !== undefined ? String(params[n]) : m;
  });
}

// Writes the keyed texts; a text that already stands is left alone, so re-runs don't flicker.
function applyStatic(root) {
  document.documentElement.lang = LANG === 'zh-TW' ? 'zh-Hant' : LANG;
  var p = { url: location.origin };
  (root || document).querySelectorAll('[data-t]').forEach(function (el) {
    var s = t(el.getAttribute('data-t'), p);
    if (el.textContent !== s) el.textContent = s;
  });
  (root || document).querySelectorAll('[data-tp]').forEach(function (el) {
    var s = t(el.getAttribute('data-tp'), p);
    if (el.placeholder !== s) el.placeholder = s;
  });
}

function setLangPref(pref) {
  LANG_PREF = LANGS.indexOf(pref) >= 0 ? pref : 'auto';
  lsSet('thLangPref', LANG_PREF);
  LANG = LANG_PREF === 'auto' ? detectLang() : LANG_PREF;
}

// The person's language from /rapi/me: moves an old browser-only choice to the server once
// and reports the detected language while the choice is automatic.
function takeMyLang(my) {
  var pref = (my && my.pref) || 'auto', old = lsGet('thLang');
  if (old !== null) {
    lsDel('thLang');
    if (pref === 'auto' && !(my && my.lang) && LANGS.indexOf(old) >= 0) {
      pref = old;
      api('/rapi/me/lang', { pref: old, detected: detectLang() }).catch(function () {});
    }
  }
  setLangPref(pref);
  if (LANG_PREF === 'auto' && (!my || my.lang !== LANG))
    api('/rapi/me/lang', { pref: 'auto', detected: LANG }).catch(function () {});
}

var THEME_COLOR = { light: '#F2F2F7', dark: '#000000' };
function applyTheme(v) {
  if (v !== 'light' && v !== 'dark') v = 'auto';
  var root = document.documentElement;
  if (v === 'auto') root.removeAttribute('data-theme'); else root.setAttribute('data-theme', v);
  lsSet('thTheme', v);
  document.querySelectorAll('meta[name="theme-color"]').forEach(function (m) { m.remove(); });
  var add = function (c, media) {
    var m = document.createElement('meta');
    m.name = 'theme-color';
    m.content = c;
    if (media) m.media = media;
    document.head.appendChild(m);
  };
  if (v === 'auto') {
    add(THEME_COLOR.light, '(prefers-color-scheme: light)');
    add(THEME_COLOR.dark, '(prefers-color-scheme: dark)');
  } else add(THEME_COLOR[v]);
  appPost({ t: 'theme', v: v });
  var row = document.getElementById('thRow');
  if (row) row.textContent = t('th.' + v);
}

// The companion app's bridge; outside the app messages go nowhere.
function appPost(msg) {
  try {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.th)
      window.webkit.messageHandlers.th.postMessage(msg);
  } catch (e) {}
}

function locTag() { return LANG === 'zh-TW' ? 'zh-TW' : LANG; }
function fmtBytes(n) {
  n = Number(n) || 0;
  if (!n) return '';
  var u = ['B', 'KB', 'MB', 'GB', 'TB'], i = 0;
  while (n >= 1024 && i < 4) { n /= 1024; i++; }
  return (i < 2 ? Math.round(n) : n.toFixed(1)) + ' ' + u[i];
}
function pad2(n) { return (n < 10 ? '0' : '') + n; }
function fmtDur(s) {
  s = Math.floor(Number(s) || 0);
  if (!s) return '';
  var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), x = s % 60;
  return h ? h + ':' + pad2(m) + ':' + pad2(x) : m + ':' + pad2(x);
}
function fmtTime(s) {
  s = Number(s) || 0;
  if (!s) return '—';
  return new Date(s * 1000).toLocaleString(locTag(), {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

function verCmp(a, b) {
  var x = String(a).split('.'), y = String(b).split('.');
  for (var i = 0; i < Math.max(x.length, y.length); i++) {
    var d = (parseInt(x[i], 10) || 0) - (parseInt(y[i], 10) || 0);
    if (d) return d;
  }
  return 0;
}
// "<version> (<build>)" with Beta or Alpha for builds that were never released.
function verLabel(v, verMap, rel) {
  v = String(v || '');
  var m = /-(\d+)$/.exec(v);
  if (!m) return v;
  var build = parseInt(m[1], 10), map = verMap || (ME && ME.verMap) || [], r = rel || (ME && ME.rel) || {};
  var mk = null, best = -1;
  map.forEach(function (p) { if (p[0] <= build && p[0] > best) { best = p[0]; mk = String(p[1]); } });
  if (mk === null) return v;
  var s = r.s || [], betas = r.b || [];
  for (var i = 0; i < s.length; i++) if (s[i][0] === build) return String(s[i][1]);
  var last = null, lastB = -1, first = Infinity;
  s.forEach(function (p) {
    if (p[0] < first) first = p[0];
    if (p[0] < build && p[0] > lastB) { lastB = p[0]; last = String(p[1]); }
  });
  if (last !== null) {
    var lp = last.split('.'), mp = mk.split('.');
    if (verCmp(lp.slice(0, 2).join('.'), mp.slice(0, 2).join('.')) >= 0)
      mk = lp[0] + '.' + (lp[1] || 0) + '.' + ((parseInt(lp[2], 10) || 0) + 1);
  }
  if (betas.indexOf(build) >= 0) return mk + ' (' + build + ') Beta';
  if (build < first) return mk + ' (' + build + ')';
  return mk + ' (' + build + ') Alpha';
}

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
function q(s) {
  return encodeURIComponent(s).replace(/'/g, '%27').replace(/\(/g, '%28').replace(/\)/g, '%29');
}
function thumb(path, size, ver) { return '/rapi/thumb?size=' + (size || 320) + '&path=' + q(path) + (ver ? '&m=' + ver : ''); }
function raw(path) { return extUrl('/rapi/raw?path=' + q(path)); }
function dl(path) { return extUrl('/rapi/download?path=' + q(path)); }

// Inside the browser extension the page names its tab in every address it opens in a new frame
// or tab, and fetches downloads itself.
var EXT = location.protocol === 'chrome-extension:';
var EXT_TAB = (function () { try { return new URLSearchParams(location.search).get('tab') || ''; } catch (e) { return ''; } })();
function extUrl(u) {
  if (!EXT || !EXT_TAB) return u;
  var x = new URL(u, location.href);
  if (x.origin !== location.origin || x.searchParams.has('tab')) return u;
  return u + (u.indexOf('?') < 0 ? '?' : '&') + 'tab=' + encodeURIComponent(EXT_TAB);
}
function dispName(cd) {
  var m = /filename\*=UTF-8''([^;]+)/i.exec(cd || '');
  if (!m) return '';
  try { return decodeURIComponent(m[1].trim()); } catch (e) { return ''; }
}
function extDownload(url, name) {
  // The save picker must open inside the click, before anything is fetched.
  var picked = window.showSaveFilePicker ?
    window.showSaveFilePicker({ suggestedName: name || 'download' }).then(null, function (e) { if (e && e.name === 'AbortError') throw e; return null; }) :
    Promise.resolve(null);
  return picked.then(function (handle) {
    toast(t('dl.ing'));
    return fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      var fname = name || dispName(r.headers.get('Content-Disposition')) || 'download';
      if (handle) return handle.createWritable().then(function (ws) { return r.body.pipeTo(ws); });
      return r.blob().then(function (b) {
        var u = URL.createObjectURL(b), a = document.createElement('a');
        a.href = u;
        a.download = fname;
        a.setAttribute('data-ext', '1');
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(u); }, 60000);
      });
    });
  }).then(function () { toast(t('dl.done')); }, function (e) {
    if (e && e.name === 'AbortError') return;
    toast(t('dl.fail'), true);
  });
}
document.addEventListener('click', function (e) {
  var a = EXT && e.target.closest && e.target.closest('a[href]');
  if (!a || a.getAttribute('data-ext')) return;
  var u = new URL(a.href, location.href);
  if (u.origin !== location.origin || !(a.hasAttribute('download') || u.pathname.indexOf('/rapi/download') === 0)) return;
  e.preventDefault();
  extDownload(extUrl(a.getAttribute('href')), a.getAttribute('download') || '');
}, true);

function errText(msg) {
  var m = /^E:([A-Za-z0-9_]+):([\s\S]*)$/.exec(String(msg || ''));
  if (!m) return String(msg || '');
  return t('err.' + m[1], { p: m[2] });
}

var LOCK_CODES = ['appLocked', 'pinNeeded', 'pinRevoked'];
function api(path, body) {
  var opt = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.headers['X-TH'] = '1';
    opt.body = JSON.stringify(body);
  }
  return fetch(path, opt).catch(function () {
    var e = new Error(t('err.net'));
    e.code = 'net';
    throw e;
  }).then(function (r) {
    return r.text().then(function (txt) {
      var j = {};
      try { j = JSON.parse(txt); } catch (e) {}
      if (!j || typeof j !== 'object') j = {};
      if (!r.ok || typeof j.error === 'string') {
        var raw0 = typeof j.error === 'string' ? j.error : '';
        var code = (/^E:([A-Za-z0-9_]+):/.exec(raw0) || [])[1] || '';
        if (LOCK_CODES.indexOf(code) >= 0 && path.indexOf('/pin/') < 0) pinShow(code);
        if (code === 'boomArmed') boomCheck();
        var e = new Error(raw0 ? errText(raw0) : 'HTTP ' + r.status);
        e.code = code;
        e.status = r.status;
        throw e;
      }
      return j;
    });
  });
}
