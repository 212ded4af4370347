// The document sheet: a file that is no folder, picture, video or audio opens here. PDFs show
// as themselves, office files as the PDF the computer makes of them, text files as text; a
// window narrower than 900 px gets a card that opens the document in a new tab instead of a frame.
import { api } from '../../core/api.js';
import { esc, fmtBytes, q, raw } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { openSheet } from '../../ui/sheets.js';
import { actionRow, actionWire, sheetHead } from './menu.js';

function wide() { return window.innerWidth >= 900; }
function kindIcon(kind) { return kind === 'pdf' ? '📕' : '📄'; }

// A frame at 900 px and wider, else a large card that opens the address in a new tab.
function docFrame(url, kind) {
  if (wide()) return '<iframe class="pvframe" id="pvFrame" src="' + esc(url) + '"></iframe>';
  return '<a class="card pvopen" id="pvOpen" target="_blank" rel="noopener" href="' + esc(url) + '"><span class="ico">' +
    kindIcon(kind) + '</span><b>' + esc(t('act.open')) + '</b></a>';
}

// opts: {noDl} as the listing knows it; the reply's noDl can only take the download away.
function docView(it, opts) {
  opts = Object.assign({}, opts || {});
  var noDl = !!(opts.noDl || it.noDl);
  var meta = [fmtBytes(it.size), it.mtime || ''].filter(Boolean).join(' · ');
  var draw = function () {
    return sheetHead(it) + '<div class="pvbox" id="pvBox"><div class="spin"></div></div>' +
      (meta ? '<p class="muted pvmeta" id="pvMeta">' + esc(meta) + '</p>' : '') + '<div id="pvActs">' + actionRow(it, { noDl: noDl }) + '</div>';
  };
  var sh = openSheet(draw());
  var box = sh.querySelector('#pvBox');
  var wireActs = function () { actionWire(sh, it, { back: function () { docView(it, opts); } }); };
  wireActs();
  // Answers that arrive after the sheet moved on to something else are dropped.
  var live = function () { return document.contains(box); };
  var show = function (html) { if (live()) box.innerHTML = html; };
  var fail = function (e) { show('<p class="errline" id="pvErr">' + esc(e && e.message ? e.message : String(e)) + '</p>'); };
  var path = q(it.path);
  api('/rapi/preview?path=' + path).catch(function () { return { kind: '' }; }).then(function (j) {
    if (!live()) return;
    if (j.noDl && !noDl) {
      noDl = true;
      sh.querySelector('#pvActs').innerHTML = actionRow(it, { noDl: true });
      wireActs();
    }
    var kind = j.kind || '';
    box.setAttribute('data-kind', kind);
    if (kind === 'pdf') return show(docFrame(raw(it.path), kind));
    if (kind === 'office') {
      show('<div class="pvwait" id="pvWait"><div class="spin"></div><span>' + esc(t('pv.converting')) + '</span></div>');
      return api('/rapi/preview?as=prep&path=' + path).then(function (r) {
        // A new address at every opening, so that no browser shows an older rendering.
        show(docFrame('/rapi/preview?as=doc&path=' + path + '&r=' + encodeURIComponent((r.rev || '') + '.' + Date.now()), kind));
      }, fail);
    }
    if (kind === 'text') {
      show('<pre class="pvtext" id="pvText">…</pre>');
      return api('/rapi/preview?as=text&path=' + path).then(function (r) {
        if (!live()) return;
        box.querySelector('#pvText').textContent = (r.text || '') + (r.more ? '\n\n' + t('pv.more') : '');
      }, function (e) {
        if (live()) box.querySelector('#pvText').textContent = e && e.message ? e.message : String(e);
      });
    }
    if (kind === 'needOffice') return show('<p class="infobox" id="pvNote">' + esc(t('pv.needOffice')) + '</p>');
    show('<p class="card center muted" id="pvNote">' + esc(t('pv.none')) + '</p>');
  });
  return sh;
}

hooks.docView = docView;

export { docView };
