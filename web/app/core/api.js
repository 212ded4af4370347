// The JSON API client: requests, and error codes turned into the page's texts.
import { t } from './lang.js';

function errText(msg) {
  var m = /^E:([A-Za-z0-9_]+):([\s\S]*)$/.exec(String(msg || ''));
  if (!m) return String(msg || '');
  return t('err.' + m[1], { p: m[2] });
}

var LOCK_CODES = ['appLocked', 'pinNeeded', 'pinRevoked'];
// What the lock screens do when a reply says the app is locked or a self-destruct is armed.
var onLock = { locked: null, boom: null };
function netErr() {
  var e = new Error(t('err.net'));
  e.code = 'net';
  throw e;
}
// The reply to the status the head's script asked for before the page was read, taken once.
function earlyMe() {
  var p = window.thEarlyMe;
  window.thEarlyMe = null;
  return p && typeof p.then === 'function' ? p : null;
}
function request(path, body) {
  var early = path === '/rapi/me' && body === undefined ? earlyMe() : null;
  if (early) return early.catch(netErr);
  var opt = { credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.headers['X-TH'] = '1';
    opt.body = JSON.stringify(body);
  }
  return fetch(path, opt).catch(netErr);
}
// The reply's object, or the error its status or "error" field names. With own, the object
// carries an "error" member of its own (a status text) and only the status tells a failure.
function replyOf(path, r, txt, own) {
  var j = {};
  try { j = JSON.parse(txt); } catch (e) {}
  if (!j || typeof j !== 'object') j = {};
  if (!r.ok || (!own && typeof j.error === 'string')) {
    var raw0 = typeof j.error === 'string' ? j.error : '';
    var code = (/^E:([A-Za-z0-9_]+):/.exec(raw0) || [])[1] || '';
    if (LOCK_CODES.indexOf(code) >= 0 && path.indexOf('/pin/') < 0 && onLock.locked) onLock.locked(code);
    if (code === 'boomArmed' && onLock.boom) onLock.boom();
    var e = new Error(raw0 ? errText(raw0) : 'HTTP ' + r.status);
    e.code = code;
    e.status = r.status;
    throw e;
  }
  return j;
}
function api(path, body) {
  return request(path, body).then(function (r) {
    return r.text().then(function (txt) { return replyOf(path, r, txt); });
  });
}
// The same for a route whose successful reply has an "error" member of its own.
function apiOwn(path, body) {
  return request(path, body).then(function (r) {
    return r.text().then(function (txt) { return replyOf(path, r, txt, true); });
  });
}
// The UTF-8 text of a reply's pieces taken together.
function decodeBytes(parts) {
  var size = 0, at = 0;
  parts.forEach(function (p) { size += p.length; });
  var all = new Uint8Array(size);
  parts.forEach(function (p) { all.set(p, at); at += p.length; });
  return new TextDecoder().decode(all);
}
// A GET whose successful reply is handed to seen(bytes) piece by piece as it arrives, before the
// whole reply is read and answered like api's; a promise from seen holds the reading until it
// settles.
function apiStream(path, seen) {
  return request(path).then(function (r) {
    if (!r.ok || !r.body || typeof r.body.getReader !== 'function' || typeof TextDecoder !== 'function')
      return r.text().then(function (txt) { return replyOf(path, r, txt); });
    var rd = r.body.getReader(), parts = [];
    var step = function () {
      return rd.read().then(function (c) {
        if (c.done) return replyOf(path, r, decodeBytes(parts));
        parts.push(c.value);
        var wait = seen(c.value);
        return wait && typeof wait.then === 'function' ? wait.then(step) : step();
      }, netErr);
    };
    return step();
  });
}

export { LOCK_CODES, api, apiOwn, apiStream, decodeBytes, errText, onLock };
