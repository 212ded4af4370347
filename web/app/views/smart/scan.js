import { esc } from '../../core/format.js';
import { hasKey, t } from '../../core/lang.js';
import { closeSheet, openSheet } from '../../ui/sheets.js';

// The sheet after "Search home network": what was found, grouped by what the owner can do with it.

var ORDER = ['connected', 'needKey', 'hkFree', 'later', 'inHome', 'hub'];
var HINTS = { needKey: 1, hkFree: 1, inHome: 1 };

function kindLabel(kind) { return hasKey('sr.kind_' + kind) ? t('sr.kind_' + kind) : String(kind || ''); }

function rowHtml(it) {
  var label = kindLabel(it.kind);
  var line = [it.name ? label : '', it.model || '', it.ip || ''].filter(function (s) { return s; }).join(' · ');
  return '<div class="row srRow"><span class="tx"><b>' + esc(it.name || label) + '</b>' +
    (line ? '<span class="muted">' + esc(line) + '</span>' : '') + '</span></div>';
}

function scanSheet(items) {
  var html = '<h3 class="stitle">' + esc(t('sr.found', { n: items.length })) + '</h3>';
  if (!items.length) html += '<p class="muted srNone">' + esc(t('sm.none')) + '</p>';
  ORDER.forEach(function (st) {
    var rows = items.filter(function (it) { return it.status === st; });
    if (!rows.length) return;
    html += '<div class="srGroup" data-status="' + st + '"><h4 class="srHead">' + esc(t('sr.st_' + st)) + '</h4>' +
      (HINTS[st] ? '<p class="muted srHint">' + esc(t('sr.hint_' + st)) + '</p>' : '') +
      '<div class="list">' + rows.map(rowHtml).join('') + '</div></div>';
  });
  var sh = openSheet(html + '<div class="btns"><button class="btn primary" id="srOk">' + esc(t('sm.ok')) + '</button></div>');
  sh.querySelector('#srOk').onclick = closeSheet;
}

export { scanSheet };
