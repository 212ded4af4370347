// The page's two scripts of their own, each fetched once: the string tables (texts.js), which the
// head's script asks for before the body is read, and the views (views.js), which the shell asks
// for once the first screen is drawn or when it enters the tabs (shell/boot.js).
// Each promise resolves when its script has run, or has failed to come.
function loadOnce(key, src) {
  if (window[key]) return window[key];
  window[key] = new Promise(function (done) {
    var s = document.createElement('script');
    s.src = src;
    s.onload = s.onerror = function () { done(); };
    (document.head || document.documentElement).appendChild(s);
  });
  return window[key];
}
function loadTexts() { return loadOnce('thTextsLoad', '/app/texts.js'); }
function loadViews() { return loadOnce('thViewsLoad', '/app/views.js'); }

export { loadTexts, loadViews };
