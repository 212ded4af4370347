// The trash screen: what was deleted, restoring and purging.
import { api } from '../../core/api.js';
import { esc, fmtBytes } from '../../core/format.js';
import { t } from '../../core/lang.js';
import { closeSheet, confirmDelete, confirmSheet, openSheet } from '../../ui/sheets.js';
import { toast, toastErr } from '../../ui/toast.js';
import { ME } from '../../core/session.js';
import { BR, current, lower } from './state.js';
import { bodyErr, bodyHtml, kindIcon, reload, spinner } from './browse.js';

// The former folder: another person's trash names that person's folder; one's own trash
// lies in the base folder (admins) or in one's own folder, and what lies in one's own folder
// is named from there (an entry from its top reads "my folder" alone, not "my folder › mom").
function place(it) {
  if (it.dir === '?') return t('tr.unknown');
  var parts = String(it.dir || '').split('/').filter(Boolean);
  if (it.owner) return [t('tr.ofOwner', { name: it.owner })].concat(parts).join(' › ');
  var top = ME && (ME.role === 'admin' ? ME.baseDir : ME.root), mine = ME && ME.root;
  if (top && mine) {
    var full = [top.replace(/\/+$/, '')].concat(parts).join('/'), m = mine.replace(/\/+$/, '');
    if (lower(full) === lower(m) || lower(full).indexOf(lower(m) + '/') === 0)
      parts = full.slice(m.length).split('/').filter(Boolean);
  }
  return [t('pick.mine')].concat(parts).join(' › ');
}
function line(it) {
  var parts = [place(it)];
  if (it.by) parts.push(t('tr.by', { name: it.by }));
  if (it.kind !== 'folder' && it.size) parts.push(fmtBytes(it.size));
  parts.push(t('tr.left', { n: it.left }));
  return parts.join(' · ');
}

function trashLoad(seq) {
  spinner();
  api('/rapi/trash/list', {}).then(function (j) {
    if (!current(seq)) return;
    BR.items = j.items || [];
    trashDraw(j);
  }, function (e) { if (current(seq)) bodyErr(e); });
}

function trashDraw(j) {
  var items = BR.items, days = j.days || 30;
  var html = '<p class="muted" id="trNote">' + esc(t('tr.note', { d: days })) + '</p>';
  if (!items.length) return bodyHtml(html + '<p class="card center muted" id="trNone">' + esc(t('tr.empty')) + '</p>');
  html += '<div class="viewbar" id="trBar"><b>' + esc(t('tr.count', { n: items.length })) + '</b><span class="grow"></span>' +
    '<button type="button" class="btn sm" id="trAll">' + esc(t('tr.restoreAll')) + '</button><button type="button" class="btn sm danger" id="trEmpty">' +
    esc(t('tr.empty1')) + '</button></div><div class="card list" id="trList">' + items.map(function (it, i) {
    return '<button type="button" class="row trow" data-tr="' + i + '"><span class="ico">' + kindIcon(it.kind) + '</span><span class="tx"><b class="nm">' +
      esc(it.name) + '</b><span class="muted">' + esc(line(it)) + '</span></span></button>';
  }).join('') + '</div>';
  var b = bodyHtml(html);
  b.querySelectorAll('[data-tr]').forEach(function (el) { el.onclick = function () { entrySheet(items[Number(el.getAttribute('data-tr'))]); }; });
  var ids = items.map(function (it) { return it.id; });
  b.querySelector('#trAll').onclick = function () {
    confirmSheet(t('tr.restoreAllQ', { n: items.length }), t('tr.restoreAll')).then(function (ok) { if (ok) restore(ids); });
  };
  b.querySelector('#trEmpty').onclick = function () {
    confirmDelete(t('tr.emptyQ', { n: items.length }), t('tr.empty1'), items.map(function (it) { return { name: it.name, dir: it.kind === 'folder' }; }), true)
      .then(function (ok) { if (ok) purge([], true); });
  };
}

function restore(ids) {
  return api('/rapi/trash/restore', { ids: ids }).then(function (r) { toast(t('tr.restored', { n: r.n || 0 })); reload(); }, toastErr);
}
function purge(ids, all) {
  return api('/rapi/trash/purge', all ? { all: true } : { ids: ids }).then(function (r) { toast(t('tr.purged', { n: r.n || 0 })); reload(); }, toastErr);
}

function entrySheet(it) {
  var sh = openSheet('<h3 class="stitle nm">' + esc(it.name) + '</h3><p id="trPlace">' + esc(t('tr.place') + place(it)) + '</p><p class="muted">' +
    esc(t('tr.left', { n: it.left })) + '</p><div class="btns"><button type="button" class="btn primary" id="trRestore">' + esc(t('tr.restore')) +
    '</button><button type="button" class="btn danger" id="trPurge">' + esc(t('tr.purge')) + '</button><button type="button" class="btn" id="trX">' +
    esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#trX').onclick = closeSheet;
  sh.querySelector('#trRestore').onclick = function () { closeSheet(); restore([it.id]); };
  sh.querySelector('#trPurge').onclick = function () {
    confirmDelete(t('tr.purgeQ', { name: it.name }), t('tr.purge'), [{ name: it.name, dir: it.kind === 'folder' }], true)
      .then(function (ok) { if (ok) purge([it.id], false); });
  };
}

export { trashLoad };
