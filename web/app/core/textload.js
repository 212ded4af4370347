// Starts fetching the string tables' script (texts.js) once. The head's script calls it before
// the body is read, so that the tables come while the page is parsed; core/strings.js waits on it.
function loadTexts() {
  if (window.thTextsLoad) return window.thTextsLoad;
  window.thTextsLoad = new Promise(function (done) {
    var s = document.createElement('script');
    s.src = '/app/texts.js';
    s.onload = s.onerror = function () { done(); };
    (document.head || document.documentElement).appendChild(s);
  });
  return window.thTextsLoad;
}

export { loadTexts };
