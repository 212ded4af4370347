// Display formats of sizes, durations, times and versions, HTML escaping, and the addresses of
// file routes (named after their tab inside the browser extension).
import { LANG } from './lang.js';
import { ME } from './session.js';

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

export function setExt(v) { EXT = v; }

export function setExtTab(v) { EXT_TAB = v; }

export { EXT, EXT_TAB, dl, esc, extUrl, fmtBytes, fmtDur, fmtTime, pad2, q, raw, thumb, verLabel };
