// The string tables: STR[lang][key], and STR_KIND[kind][lang][key] for texts that differ on a
// computer or a tablet. Each language's texts are data modules, one per area of the page; they
// come in a script of their own (texts.js), which the head's script starts fetching before the
// body is read, and the shell starts once it has run (textsReady).
import { loadTexts } from './textload.js';

var SRC = null;
function source() {
  if (!SRC && window.thTexts) SRC = window.thTexts;
  return SRC;
}

// Each language's table is put together when it is first used: a page needs its own language
// and the ones it falls back to, and the others cost nothing at start. Before the tables have
// come every table is empty.
var STR = {};
['zh-TW', 'en', 'ja'].forEach(function (lang) {
  var made = null;
  Object.defineProperty(STR, lang, {
    enumerable: true,
    get: function () {
      if (made) return made;
      var src = source();
      if (!src) return {};
      made = src.parts[lang].reduce(function (all, m) { return Object.assign(all, m.texts()); }, {});
      return made;
    },
  });
});
var STR_KIND = {};
['pc', 'tablet'].forEach(function (kind) {
  Object.defineProperty(STR_KIND, kind, {
    enumerable: true,
    get: function () { var src = source(); return src ? src.kind[kind] : undefined; },
  });
});

// Resolves once the tables' script has run, or has failed to come (the page then shows keys and
// its requests report the network's failure as usual).
function textsReady() {
  if (source()) return Promise.resolve();
  return loadTexts().then(function () { source(); });
}

export { STR, STR_KIND, textsReady };
