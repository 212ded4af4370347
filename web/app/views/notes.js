import { api } from '../core/api.js';
import { esc, verLabel } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { lsDel, lsGet } from '../core/storage.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';

// Release notes: the list renderer the update sheets share, the history sheet of the software
// update card, and the sheet after an update on page start.

// The version before which builds carried no notes.
var NOTES_SINCE = '2026.11.07-56';

function entryHtml(e) {
  var items = e.items || [];
  return '<div class="note"><h4>' + esc(verLabel(e.version)) + (e.title ? ' <small>' + esc(e.title) + '</small>' : '') +
    '</h4>' + (items.length ? '<ul>' + items.map(function (i) { return '<li>' + esc(i) + '</li>'; }).join('') + '</ul>' : '') +
    '</div>';
}

// The first entry open, the rest folded under the caller's summary text ({n} = their number).
function notesHtml(list, olderKey) {
  list = list || [];
  if (!list.length) return '<p class="muted notes-none">' + esc(t('upd.noNotes', { v: NOTES_SINCE })) + '</p>';
  var rest = list.slice(1);
  return '<div class="notes">' + entryHtml(list[0]) + (rest.length ? '<details class="notes-older"><summary>' +
    esc(t(olderKey, { n: rest.length })) + '</summary>' + rest.map(entryHtml).join('') + '</details>' : '') + '</div>';
}

function notesSheet(title, list) {
  openSheet('<h3 class="stitle">' + esc(title) + '</h3>' + notesHtml(list, 'upd.older2') +
    '<div class="btns"><button class="btn primary" id="notesOK">' + esc(t('common.ok')) + '</button></div>');
  $('notesOK').onclick = closeSheet;
}

// The software update card's "Release notes" button.
function historySheet() {
  return api('/rapi/admin/changes').then(function (list) { notesSheet(t('upd.history'), list); }, toastErr);
}

// After an update the page starts with "thUpdated" holding the version it waited for.
function updatedCheck() {
  var want = lsGet('thUpdated');
  if (!want || !ME || ME.role !== 'admin') return;
  lsDel('thUpdated');
  if (want !== ME.version) return toast(t('upd.notYet', { v: verLabel(want) }));
  api('/rapi/admin/changes').then(function (l) { return l; }, function () { return []; }).then(function (list) {
    notesSheet(t('upd.done', { v: verLabel(ME.version) }), list);
  });
}

hooks.updatedCheck = updatedCheck;

export { historySheet, notesHtml, updatedCheck };
