// The companion app's bridge: whether the page runs inside the app, the app's build, the device
// kind, messages from the page to the app and the one request that waits for the app's reply.

import { IN_APP } from './inapp.js';
import { t } from './lang.js';

function uaPart(name) {
  var m = new RegExp(name + '/([^\\s;)]+)').exec(navigator.userAgent);
  return m ? m[1] : '';
}

// The app's own record: what the page found at start and what the app's events reported since.
var APP = {
  on: IN_APP,
  ver: uaPart('TarnholdApp'),
  build: parseInt(uaPart('TarnholdBuild'), 10) || 0,
  chan: uaPart('TarnholdChan'),
  face: false, faceAsked: 0, native: false, bio: 'face', vaultFace: false, backup: null, clean: null,
  multi: false, servers: 0, bkNowAt: 0, pendingDl: null, pendingLogin: '', pendingLink: null,
};
var DEV_KIND = (function () {
  var ua = navigator.userAgent;
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1) ||
      (/Android/.test(ua) && !/Mobile/.test(ua))) return 'tablet';
  if (/iPhone|iPod|Android|Mobile/.test(ua)) return 'phone';
  return 'pc';
})();

// Posts a message to the app; outside the app it goes nowhere, and a refusal is swallowed.
function appSend(msg) {
  if (!IN_APP) return;
  try { window.webkit.messageHandlers.thapp.postMessage(msg); } catch (e) {}
}

// One outstanding request to the app that waits for a named reply event: it resolves with the
// event's data, with nothing after 60 s, and with nothing when a newer request replaces it.
var WAIT = null;
function appAsk(msg, replyEvent) {
  if (WAIT) { var old = WAIT; WAIT = null; clearTimeout(old.timer); old.resolve(undefined); }
  return new Promise(function (resolve) {
    var w = { event: replyEvent, resolve: resolve };
    w.timer = setTimeout(function () { if (WAIT === w) { WAIT = null; resolve(undefined); } }, 60000);
    WAIT = w;
    appSend(msg);
  });
}
// Hands an app event to the waiting request; true when it was the awaited reply.
function appReply(event, data) {
  if (!WAIT || WAIT.event !== event) return false;
  var w = WAIT;
  WAIT = null;
  clearTimeout(w.timer);
  w.resolve(data);
  return true;
}

// The app's line in "about this device".
function appVerLine() {
  if (!APP.build) return t('me.appOld');
  var v = APP.ver || '1.0';
  if (APP.chan === 'store') return t('me.appVer', { v: v });
  return t('me.appBuild', { v: v, b: APP.build }) + (APP.chan === 'beta' ? ' Beta' : APP.chan === 'alpha' ? ' Alpha' : '');
}

export { APP, DEV_KIND, IN_APP, appAsk, appReply, appSend, appVerLine };
