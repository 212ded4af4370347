// The display language, the strings lookup with its fall-backs and variants, and the keyed
// texts of the page.
import { api } from './api.js';
import { DEV_KIND } from './bridge.js';
import { lsDel, lsGet, lsSet } from './storage.js';
import { STR, STR_KIND } from './strings.js';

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
// Every language holds the same keys (tests/web/strings.test.js), so a variant is looked for in the
// page's own language only and a page in another language never builds the Chinese table for it.
function hasKey(k) { return has(STR[LANG], k); }

// A table is put together only when the lookup comes to it (core/strings.js).
function rawText(key) {
  var kind = STR_KIND[DEV_KIND];
  if (kind && has(kind[LANG], key)) return kind[LANG][key];
  if (kind && has(kind['zh-TW'], key)) return kind['zh-TW'][key];
  var order = LANG === 'zh-TW' ? ['zh-TW'] : [LANG, 'en', 'zh-TW'];
  for (var i = 0; i < order.length; i++) {
    var tab = STR[order[i]];
    if (has(tab, key)) return tab[key];
  }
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

export function setDocker(v) { DOCKER = v; }

export function setNative(v) { NATIVE = v; }

export function setStandalone(v) { STANDALONE = v; }

export function setLang(v) { LANG = v; }

export { DOCKER, LANG, LANG_PREF, NATIVE, STANDALONE, applyStatic, detectLang, hasKey, t, takeMyLang };
