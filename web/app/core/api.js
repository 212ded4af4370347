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
        if (LOCK_CODES.indexOf(code) >= 0 && path.indexOf('/pin/') < 0 && onLock.locked) onLock.locked(code);
        if (code === 'boomArmed' && onLock.boom) onLock.boom();
        var e = new Error(raw0 ? errText(raw0) : 'HTTP ' + r.status);
        e.code = code;
        e.status = r.status;
        throw e;
      }
      return j;
    });
  });
}

export { api, errText, onLock };
