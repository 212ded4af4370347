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
// One formatter per language, made once: making one is costly, and a list may show hundreds of times.
var TIME_FMT = {};
function fmtTime(s) {
  s = Number(s) || 0;
  if (!s) return '—';
  var tag = locTag();
  var f = TIME_FMT[tag] || (TIME_FMT[tag] = new Intl.DateTimeFormat(tag, {
    year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' }));
  return f.format(new Date(s * 1000));
}

// The display label of a version text, by the server's rules: verMap holds the marketing table
// as [first build, version] rows, rel the release lists {s: [[build, version]], b: [beta builds]}.
function mkParts(m) { return String(m).split('.'); }
function mkInt(p) { return /^[+-]?\d+$/.test(p || '') ? parseInt(p, 10) : 0; }
function mkLess(a, b) {
  var x = mkParts(a), y = mkParts(b);
  for (var i = 0; i < Math.max(x.length, y.length); i++) {
    var u = mkInt(x[i]), w = mkInt(y[i]);
    if (u !== w) return u < w;
  }
  return false;
}
function majorMinor(m) { var p = mkParts(m); return p.length < 2 ? String(m) : p[0] + '.' + p[1]; }
function bumpPatch(m) {
  var p = mkParts(m);
  while (p.length < 3) p.push('0');
  return p[0] + '.' + p[1] + '.' + (mkInt(p[2]) + 1);
}
function verLabel(v, verMap, rel) {
  v = String(v || '');
  var d = v.lastIndexOf('-'), bt = d < 0 ? '' : v.slice(d + 1).trim();
  var build = /^\+?\d+$/.test(bt) ? parseInt(bt, 10) : 0;
  var map = verMap || (ME && ME.verMap) || [], r = rel || (ME && ME.rel) || {};
  var table = '', best = null;
  map.forEach(function (p) { if (p[0] <= build && (best === null || p[0] > best)) { best = p[0]; table = String(p[1]); } });
  var s = r.s || [], betas = r.b || [], stable = null, prev = null, prevB = null, first = null;
  s.forEach(function (p) {
    if (p[0] === build) stable = String(p[1]);
    if (first === null || p[0] < first) first = p[0];
    if (p[0] < build && (prevB === null || p[0] > prevB)) { prevB = p[0]; prev = String(p[1]); }
  });
  var m = stable !== null ? stable : prev === null ? table : !table ? bumpPatch(prev) :
    mkLess(majorMinor(prev), majorMinor(table)) ? table : bumpPatch(prev);
  if (!m) return v;
  if (stable !== null) return m;
  if (betas.indexOf(build) >= 0) return m + ' (' + build + ') Beta';
  if (first === null || build >= first) return m + ' (' + build + ') Alpha';
  return m + ' (' + build + ')';
}

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v).replace(/[&<>"']/g, function (c) {
    return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
  });
}
// A file name as the page shows it: bytes of a name that is not UTF-8 come from the server
// as U+0001 and two hex digits (so that the path can go back to it) and show as U+FFFD.
function nameText(n) { return String(n === null || n === undefined ? '' : n).replace(/\u0001[0-9A-F]{2}/g, '\uFFFD'); }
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

export { EXT, EXT_TAB, dl, esc, extUrl, fmtBytes, fmtDur, fmtTime, nameText, pad2, q, raw, thumb, verLabel };
