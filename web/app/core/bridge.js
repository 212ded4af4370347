// The companion app's bridge: whether the page runs inside the app, the device kind, and
// messages from the page to the app (outside the app they go nowhere).

// The companion app's own state, given to the page by the app (null in a browser).
var APP = null;
var IN_APP = /TarnholdApp/.test(navigator.userAgent);
var DEV_KIND = (function () {
  var ua = navigator.userAgent;
  if (/iPad/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1) ||
      (/Android/.test(ua) && !/Mobile/.test(ua))) return 'tablet';
  if (/iPhone|iPod|Android|Mobile/.test(ua)) return 'phone';
  return 'pc';
})();

// The companion app's bridge; outside the app messages go nowhere.
function appPost(msg) {
  try {
    if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.th)
      window.webkit.messageHandlers.th.postMessage(msg);
  } catch (e) {}
}

export { APP, DEV_KIND, IN_APP, appPost };
