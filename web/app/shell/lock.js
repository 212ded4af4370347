import { api, onLock } from '../core/api.js';
import { APP, IN_APP, appSend } from '../core/bridge.js';
import { esc, fmtBytes, pad2 } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { applyStatic, t } from '../core/lang.js';
import { PCBK, boot, pcbkOffer } from './boot.js';
import { $, buzz, errBuzz, fullBr, h } from '../ui/dom.js';
import { UPDATING, closeSheet, setSheetClose, sheetClose } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';

// The passcode lock with its keypad, idle locking, and the self-destruct countdown screen.

var PIN = { mode: '', booted: false, nas: false, lastInput: Date.now(), lastPing: Date.now(), timer: 0,
  idle: 600000, buf: '', step: 1, first: '', old: '', len: 6, onDone: null, busy: false, awake: false, twins: [] };
// Views that must close or lock something when the passcode lock comes up (an open vault, a viewer).
var LOCK_HOOKS = [];
// What runs once the page is usable again: after boot and after every unlock.
var UNLOCK_HOOKS = [];
function afterUnlock() { UNLOCK_HOOKS.forEach(function (f) { try { f(); } catch (e) {} }); }

var PIN_MODES = {
  pinNeeded: { title: 'pn.setTitle', note: 'pn.setNote', pad: true, twice: true },
  appLocked: { title: 'pn.lockTitle', note: 'pn.lockNote', pad: true, links: ['useText', 'forgot'] },
  text: { title: 'pn.lockTitle', note: 'pn.textNote', text: true, links: ['forgot', 'back'] },
  upgrade: { title: 'pn.upTitle', note: 'pn.upNote', pad: true, twice: true },
  reset: { title: 'pn.resetTitle', note: 'pn.resetNote', pad: true, twice: true, acct: true, links: ['back'] },
  pinRevoked: { title: 'pn.revTitle', note: 'pn.revNote', links: ['resetNas'] }
};
var PIN_LINKS = { useText: ['pn.useText', 'text'], forgot: ['pn.forgot', 'reset'], back: ['pn.back', 'appLocked'],
  resetNas: ['pn.resetNas', 'reset'] };

function padHtml(len) {
  var k = '';
  ['1', '2', '3', '4', '5', '6', '7', '8', '9', 'C', '0', 'B'].forEach(function (d) {
    var label = d === 'C' ? esc(t('pn.clear')) : d === 'B' ? '⌫' : d;
    k += '<button type="button" class="key' + (d === 'C' || d === 'B' ? ' fn' : '') + '" data-k="' + d + '">' + label + '</button>';
  });
  if (!len) k += '<button type="button" class="key ok" data-k="OK">' + esc(t('pn.ok')) + '</button>';
  return k;
}
function drawDots(dots, n, len) {
  var total = len || Math.max(n, 4), s = '';
  for (var i = 0; i < total; i++) s += '<i class="' + (i < n ? 'on' : '') + '"></i>';
  dots.innerHTML = s;
}
function shake(el) {
  el.classList.remove('shake');
  void el.offsetWidth;
  el.classList.add('shake');
}

// A free-standing keypad: len 6 submits on the sixth digit, len 0 takes up to 20 and an OK key.
function makePad(dots, keys, len, onDone) {
  var pad = { buf: '', busy: false };
  keys.pad = pad;
  keys.innerHTML = padHtml(len);
  drawDots(dots, 0, len);
  pad.press = function (k) {
    if (pad.busy) return;
    if (k === 'C') pad.buf = '';
    else if (k === 'B') pad.buf = pad.buf.slice(0, -1);
    else if (k === 'OK') { if (pad.buf) { pad.busy = true; onDone(pad.buf, pad); } return; }
    else if (pad.buf.length < (len || 20)) pad.buf += k;
    buzz();
    drawDots(dots, pad.buf.length, len);
    if (len && pad.buf.length === len) {
      pad.busy = true;
      // A pad redrawn meanwhile (another mode) drops the code typed into the old one.
      setTimeout(function () { if (keys.pad === pad) onDone(pad.buf, pad); }, 120);
    }
  };
  pad.reset = function () { pad.buf = ''; pad.busy = false; drawDots(dots, 0, len); };
  keys.onclick = function (e) {
    var b = e.target.closest('[data-k]');
    if (b) pad.press(b.getAttribute('data-k'));
  };
  return pad;
}
function keypad(len, onDone) { return makePad($('pinDots'), $('pinKeys'), len, onDone); }
var LOCK_PAD = null;

document.addEventListener('keydown', function (e) {
  var a = document.activeElement;
  if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA')) return;
  var pad = !$('pinLayer').hidden && PIN_MODES[PIN.mode] && PIN_MODES[PIN.mode].pad ? LOCK_PAD :
    (!$('boomLayer').hidden ? BOOM.pad : null);
  if (!pad) return;
  if (/^[0-9]$/.test(e.key)) pad.press(e.key);
  else if (e.key === 'Backspace') pad.press('B');
  else if (e.key === 'Enter') pad.press('OK');
});

onLock.locked = pinShow;
onLock.boom = boomCheck;

function pinShow(mode) {
  if (UPDATING || PIN.mode === mode) return;
  PIN.mode = mode;
  PIN.step = 1;
  PIN.first = '';
  LOCK_HOOKS.forEach(function (f) { try { f(); } catch (e) {} });
  document.querySelectorAll('video,audio').forEach(function (m) { try { m.pause(); } catch (e) {} });
  if ($('backdrop').classList.contains('on')) { setSheetClose(null); closeSheet(); }
  $('pinLayer').hidden = false;
  document.body.classList.add('locked');
  pinDraw();
  api('/rapi/twin').then(function (j) {
    PIN.twins = j.list || [];
    PIN.twinFace = j.face;
    if (PIN.mode === 'appLocked') pinLinksDraw();
  }, function () {});
}

// The app's Face ID key belongs to another identity on this phone: the twin list says the
// current one has none while the app holds one. Returns that identity, or null.
function faceOther() {
  if (!APP.face || PIN.twinFace !== false || PIN.twins.length < 2) return null;
  return PIN.twins.find(function (x) { return !x.me; }) || null;
}
// The lock screen's Face ID button; asks at once when just shown and the last automatic
// request is more than 1.5 s old.
function faceOffer() {
  var old = $('pinFace');
  if (old) old.remove();
  if (PIN.mode !== 'appLocked' || !IN_APP || !APP.face || faceOther() || PIN.noFace) return;
  var b = h('button', 'btn primary wide', t('ap.faceUnlock'));
  b.id = 'pinFace';
  b.type = 'button';
  b.onclick = function () { appSend({ t: 'faceUnlock' }); };
  $('pinLinks').insertBefore(b, $('pinLinks').firstChild);
  if (Date.now() - APP.faceAsked > 1500) {
    APP.faceAsked = Date.now();
    appSend({ t: 'faceUnlock' });
  }
}
// The app's Face ID gave the key: unlock with it, retrying network failures like the keypad.
function faceKeyUnlock(key) {
  var tries = 0;
  var go = function () {
    tries++;
    return api('/rapi/pin/appunlock', { key: key }).then(function () { pinDone(); }, function (e) {
      if (e.code === 'net' && tries < 15 && PIN.mode) return new Promise(function (r) { setTimeout(r, 2000); }).then(go);
      toastErr(e);
      if (e.code === 'appKeyOther') { PIN.noFace = true; faceOffer(); }
      if (e.code === 'appNoKey') {
        APP.face = false;
        appSend({ t: 'faceForget' });
        faceOffer();
      }
      throw e;
    });
  };
  return go();
}

// Twin identities: the lock screen names the locked one and can switch to another.
function twinLabel(x) { return x.role === 'admin' ? x.name + fullBr(t('tw.owner')) : x.name; }
function twinSwitch(id) {
  return api('/rapi/twin/switch', { id: id }).then(function () {
    appSend({ t: 'paired' });
    setTimeout(function () { location.reload(); }, 500);
  });
}
function pinTwinsDraw(links) {
  var me = PIN.twins.find(function (x) { return x.me; });
  if (PIN.twins.length < 2 || !me) return;
  $('pinNote').textContent = t('tw.lockedAs', { n: twinLabel(me) });
  var list = h('div', 'twins');
  list.id = 'pinTwins';
  list.hidden = true;
  PIN.twins.forEach(function (x) {
    if (x.me) return;
    var b = h('button', 'btn wide', twinLabel(x));
    b.type = 'button';
    b.onclick = function () { b.disabled = true; twinSwitch(x.id).catch(function (e) { b.disabled = false; toastErr(e); }); };
    list.appendChild(b);
  });
  var sw = h('button', 'link', t('tw.lockSwitch'));
  sw.id = 'pinTwinSw';
  sw.type = 'button';
  sw.onclick = function () { list.hidden = !list.hidden; };
  links.appendChild(sw);
  links.appendChild(list);
}

function pinDraw() {
  var m = PIN_MODES[PIN.mode] || PIN_MODES.appLocked, two = m.twice && PIN.step === 2;
  $('pinTitle').textContent = t(two ? 'pn.again' : m.title);
  $('pinNote').textContent = t(two ? 'pn.againNote' : m.note);
  $('pinAcct').hidden = !(m.acct && PIN.step === 1);
  $('pinText').hidden = !m.text;
  $('pinDots').hidden = $('pinKeys').hidden = !m.pad;
  pinLinksDraw();
  if (m.pad) LOCK_PAD = keypad(6, pinEntered);
  if (m.text) setTimeout(function () { $('pinTextIn').focus(); }, 50);
}

function pinLinksDraw() {
  var m = PIN_MODES[PIN.mode] || PIN_MODES.appLocked;
  var links = $('pinLinks');
  links.innerHTML = '';
  (m.links || []).forEach(function (k) {
    var b = h('button', 'link', t(PIN_LINKS[k][0]));
    b.type = 'button';
    b.onclick = function () { PIN.mode = ''; pinShow(PIN_LINKS[k][1]); };
    links.appendChild(b);
  });
  if (PIN.mode === 'appLocked') pinTwinsDraw(links);
  faceOffer();
}

function pinFail(e) {
  shake($('pinDots'));
  errBuzz();
  toastErr(e);
  LOCK_PAD && LOCK_PAD.reset();
}

function pinEntered(code) {
  var m = PIN_MODES[PIN.mode];
  if (m.twice) {
    if (PIN.step === 1) {
      if (m.acct && !($('pinUser').value.trim() && $('pinPass').value)) {
        shake($('pinDots'));
        toast(t('pn.nasFirst'), true);
        return LOCK_PAD.reset();
      }
      PIN.first = code;
      PIN.step = 2;
      return pinDraw();
    }
    if (code !== PIN.first) {
      PIN.step = 1;
      pinDraw();
      shake($('pinDots'));
      errBuzz();
      return toast(t('pn.mismatch'), true);
    }
    var req = PIN.mode === 'reset' ? api('/rapi/pin/reset', { user: $('pinUser').value.trim(), pass: $('pinPass').value, code: code })
      : PIN.mode === 'upgrade' ? api('/rapi/pin/change', { old: PIN.old, code: code })
      : api('/rapi/pin/set', { code: code });
    var wasReset = PIN.mode === 'reset';
    return req.then(function () {
      toast(t(wasReset ? 'pn.resetDone' : 'pn.saved'));
      pinDone();
    }, function (e) {
      PIN.step = 1;
      pinDraw();
      pinFail(e);
    });
  }
  pinUnlock(code, true);
}

// Sends the unlock, retrying network failures for as long as the lock shows (15 tries, 10 s each).
function pinSend(code, retry) {
  var tries = 0;
  $('pinNote').textContent = t('pn.checking');
  $('pinDots').classList.add('dim');
  return new Promise(function (resolve, reject) {
    var go = function () {
      tries++;
      var timer, timeout = new Promise(function (_, rej) {
        timer = setTimeout(function () { var e = new Error(t('err.net')); e.code = 'net'; rej(e); }, 10000);
      });
      Promise.race([api('/rapi/pin/unlock', { code: code }), timeout]).then(function (j) {
        clearTimeout(timer);
        resolve(j);
      }, function (e) {
        clearTimeout(timer);
        if (retry && e.code === 'net' && tries < 15 && PIN.mode) {
          $('pinNote').textContent = t('pn.reconnecting');
          return setTimeout(go, 2000);
        }
        reject(e);
      });
    };
    go();
  }).finally(function () { $('pinDots').classList.remove('dim'); });
}

function pinUnlock(code, retry) {
  return pinSend(code, retry).then(function (j) {
    if (j.upgrade) {
      PIN.old = code;
      PIN.mode = '';
      return pinShow('upgrade');
    }
    pinDone();
  }, function (e) {
    pinDraw();
    pinFail(e);
    if (e.code === 'pinRevoked' || e.code === 'pinTooMany') { PIN.mode = ''; pinShow('pinRevoked'); }
  });
}

function pinDone() {
  appSend({ t: 'unlocked' });
  PIN.mode = '';
  $('pinLayer').hidden = true;
  document.body.classList.remove('locked');
  PIN.lastInput = PIN.lastPing = Date.now();
  setTimeout(function () { if (PCBK) pcbkOffer(); }, 300);
  if (!PIN.booted) boot();
  else afterUnlock();
}

function pinStart(idleSec) {
  PIN.idle = (idleSec > 0 ? idleSec : 600) * 1000;
  if (PIN.timer) clearInterval(PIN.timer);
  PIN.timer = setInterval(pinTick, Math.min(15000, PIN.idle / 4));
}
function pinInput() { PIN.lastInput = Date.now(); }
['pointerdown', 'keydown', 'wheel', 'touchstart'].forEach(function (ev) {
  window.addEventListener(ev, pinInput, { passive: true, capture: true });
});
function mediaPlaying() {
  return Array.prototype.some.call(document.querySelectorAll('video,audio'), function (m) { return !m.paused && !m.ended; });
}
function pinTick() {
  if (PIN.mode || !PIN.booted) return;
  var now = Date.now();
  if (mediaPlaying() || PIN.awake) PIN.lastInput = now;
  if (now - PIN.lastInput > PIN.idle) {
    api('/rapi/pin/lock', {}).catch(function () {});
    pinShow('appLocked');
  } else if (PIN.lastInput > PIN.lastPing && now - PIN.lastPing > Math.min(60000, PIN.idle / 3)) {
    PIN.lastPing = now;
    api('/rapi/pin/alive', {}).catch(function () {});
  }
}
document.addEventListener('visibilitychange', function () {
  if (!document.hidden && PIN.booted && !PIN.mode && Date.now() - PIN.lastInput > PIN.idle) pinShow('appLocked');
});

var BOOM = { tok: '', timer: 0, end: 0, info: null, pad: null };
function boomCheck() {
  if (!$('boomLayer').hidden) return;
  api('/rapi/boom/state').then(function (j) { if (j && j.token) boomLockShow(j); }).catch(function () {});
}
function pick(key) {
  var a = t(key).split('|');
  return a[Math.floor(Math.random() * a.length)];
}
function clockText(s) {
  s = Math.max(0, Math.ceil(s));
  var hh = Math.floor(s / 3600), mm = Math.floor(s % 3600 / 60), ss = s % 60;
  return hh ? hh + ':' + pad2(mm) + ':' + pad2(ss) : mm + ':' + pad2(ss);
}

function boomLockShow(info) {
  if ($('backdrop').classList.contains('on')) { setSheetClose(null); closeSheet(); }
  // The countdown screen, too, never opens under a photo on show.
  if (hooks.viewerClose) hooks.viewerClose();
  BOOM.info = info;
  BOOM.tok = info.token || '';
  BOOM.end = Date.now() + (Number(info.left) || 0) * 1000;
  var L = $('boomLayer');
  L.hidden = false;
  document.body.classList.add('locked');
  var parts = [];
  if (info.files) parts.push('bm.optFiles');
  if (info.vault) parts.push('bm.optVault');
  if (info.account) parts.push('bm.optAcct');
  L.innerHTML = '<div class="lockbox"><h2 id="bmTitle"></h2><p class="muted" id="bmNote"></p>' +
    '<div class="ring" id="bmRing"><svg viewBox="0 0 120 120"><circle cx="60" cy="60" r="52" class="track"/>' +
    '<circle cx="60" cy="60" r="52" class="fill" id="bmArc"/></svg><span id="bmLeft"></span></div>' +
    '<div id="bmEnd" hidden><p class="redbox" data-t="bm.lastText"></p><p data-t="bm.typePin"></p>' +
    '<div class="dots" id="bmDots"></div><div class="keys" id="bmKeys"></div></div>' +
    '<p data-t="bm.will2"></p><ul class="points">' + parts.map(function (k) { return '<li>' + esc(t(k)) + '</li>'; }).join('') +
    '</ul><button class="btn primary wide" id="bmDisarm" data-t="bm.disarm"></button></div>';
  applyStatic(L);
  $('bmTitle').textContent = t('bm.lockTitle');
  $('bmNote').textContent = t('bm.lockNote');
  $('bmDisarm').onclick = boomDisarm;
  clearInterval(BOOM.timer);
  BOOM.timer = setInterval(boomTick, 250);
  boomTick();
}

function boomTick() {
  var left = (BOOM.end - Date.now()) / 1000, wait = Number(BOOM.info.wait) || 1;
  if (left > 0) {
    $('bmLeft').textContent = clockText(left);
    var c = 2 * Math.PI * 52;
    $('bmArc').style.strokeDasharray = c;
    $('bmArc').style.strokeDashoffset = c * (1 - Math.min(1, left / wait));
    return;
  }
  clearInterval(BOOM.timer);
  $('bmRing').hidden = true;
  $('bmTitle').textContent = t('bm.lockEnded');
  $('bmEnd').hidden = false;
  BOOM.pad = makePad($('bmDots'), $('bmKeys'), 0, boomFire);
}

function boomDisarm() {
  var b = $('bmDisarm');
  b.disabled = true;
  api('/rapi/boom/cancel', {}).then(function () {
    clearInterval(BOOM.timer);
    var cheer = pick('bm.cheers'), L = $('boomLayer');
    try { navigator.vibrate && navigator.vibrate([30, 60, 30]); } catch (e) {}
    L.innerHTML = '<div class="lockbox cheer"><div class="thumb">👍</div><h2></h2></div>';
    L.querySelector('h2').textContent = cheer;
    setTimeout(function () {
      L.innerHTML = '<div class="lockbox calm"><h2></h2><h3></h3><p class="msg"></p><p class="muted safe"></p>' +
        '<button class="btn primary wide" id="bmBack"></button></div>';
      L.querySelector('h2').textContent = cheer;
      L.querySelector('h3').textContent = t('bm.calmTitle');
      L.querySelector('.msg').textContent = pick('bm.calmMsgs');
      L.querySelector('.safe').textContent = t('bm.calmSafe');
      $('bmBack').textContent = t('bm.calmBack');
      $('bmBack').onclick = function () { boomHide(); boot(); };
    }, 2200);
  }, function (e) { b.disabled = false; toastErr(e); });
}
function boomHide() {
  clearInterval(BOOM.timer);
  BOOM.pad = null;
  $('boomLayer').hidden = true;
  $('boomLayer').innerHTML = '';
  document.body.classList.remove('locked');
}

function boomFire(pin, pad) {
  api('/rapi/boom/fire', { token: BOOM.tok, pin: pin }).then(function () {
    BOOM.pad = null;
    var L = $('boomLayer');
    L.innerHTML = '<div class="lockbox"><h2></h2><div class="spin"></div><p id="bmProg"></p></div>';
    L.querySelector('h2').textContent = t('bm.running');
    boomPoll();
  }, function (e) {
    toastErr(e);
    shake($('bmDots'));
    errBuzz();
    pad.reset();
    // The arm is gone: it expired, or the household switched the feature off meanwhile.
    if (e.code === 'boomExpired' || e.code === 'policyOff') { boomHide(); boot(); }
  });
}
function boomPoll() {
  var acct = BOOM.info && BOOM.info.account;
  api('/rapi/boom/status').then(function (s) {
    var L = $('boomLayer'), prog = t('bm.progress', { n: s.files || 0, s: fmtBytes(s.bytes) || '0 B' });
    if (s.state !== 'done' && s.state !== 'error') {
      $('bmProg').textContent = prog;
      return setTimeout(boomPoll, 800);
    }
    if (acct) {
      L.innerHTML = '<div class="lockbox"><h2></h2><p></p></div>';
      L.querySelector('h2').textContent = t('bm.doneAcct');
      L.querySelector('p').textContent = t('bm.doneAcctText');
      return setTimeout(function () { location.reload(); }, 4000);
    }
    L.innerHTML = '<div class="lockbox"><h2></h2><p></p><p class="redbox" hidden></p><button class="btn primary wide"></button></div>';
    L.querySelector('h2').textContent = t('bm.done');
    L.querySelector('p').textContent = prog;
    if (s.failed) { var f = L.querySelector('.redbox'); f.hidden = false; f.textContent = t('bm.failed', { n: s.failed }); }
    var ok = L.querySelector('button');
    ok.textContent = t('common.ok');
    ok.onclick = function () { location.reload(); };
  }, function () { if (!acct) setTimeout(boomPoll, 800); });
}

export { LOCK_HOOKS, PIN, UNLOCK_HOOKS, afterUnlock, boomCheck, makePad, shake, faceKeyUnlock, faceOffer, faceOther, boomLockShow, pinShow, pinStart, pinUnlock, twinLabel, twinSwitch };
