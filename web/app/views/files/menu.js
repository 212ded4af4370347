// What one does with entries: the entry menu, the sheet head and action row of an open file,
// new folder, new name, move, delete, and selection mode with its batches.
import { api } from '../../core/api.js';
import { dl, esc, raw } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { lsGet } from '../../core/storage.js';
import { $ } from '../../ui/dom.js';
import { closeSheet, confirmDelete, openSheet } from '../../ui/sheets.js';
import { toast, toastErr } from '../../ui/toast.js';
import { shareForm } from '../shares.js';
import { BR, baseName, isNas } from './state.js';
import { openDir, reload } from './browse.js';
import { pickDest } from './dest.js';

// --- the sheet head and action row of a sheet that shows one file ---
// opts: {noDl, vault, nas, dlUrl, back}: back reopens the file's sheet after the information sheet.
function sheetHead(it) {
  return '<div class="fhead"><h3 class="stitle nm">' + esc(it.name) + '</h3></div>';
}
function actionRow(it, opts) {
  opts = opts || {};
  var nas = opts.nas !== undefined ? opts.nas : isNas(it.path);
  var h = '<div class="actrow">';
  if (!nas && !opts.vault && hooks.fileInfo) h += '<button type="button" class="btn sm" data-fa="info">' + esc(t('br.info')) + '</button>';
  if (!opts.noDl) h += '<a class="btn sm" data-fa="dl" href="' + esc(opts.dlUrl || dl(it.path)) + '" download="' + esc(it.name) + '">' + esc(t('br.download')) + '</a>';
  h += '<button type="button" class="btn sm" data-fa="more" aria-label="⋯">⋯</button></div>';
  return h;
}
function actionWire(sh, it, opts) {
  opts = opts || {};
  var b = sh.querySelector('[data-fa="info"]');
  if (b) b.onclick = function () { hooks.fileInfo(it, opts.back); };
  sh.querySelector('[data-fa="more"]').onclick = function () { entryMenu(it); };
}

// A file opens in the view made for its kind; until that view exists, in a plain sheet.
function openFile(it, list) {
  var noDl = BR.noDl;
  if (it.kind === 'image' && hooks.photoView) return hooks.photoView((list || []).filter(function (x) { return x.kind === 'image'; }), it, { noDl: noDl });
  if ((it.kind === 'video' || it.kind === 'audio') && hooks.mediaSheet) return hooks.mediaSheet(it, { noDl: noDl });
  if (it.kind !== 'image' && it.kind !== 'video' && it.kind !== 'audio' && hooks.docView) return hooks.docView(it, { noDl: noDl });
  fileSheet(it, { noDl: noDl });
}
function fileSheet(it, opts) {
  var view = '';
  if (it.kind === 'image') view = '<img class="fview" alt="" src="' + esc(raw(it.path)) + '">';
  else if (it.kind === 'video') view = '<video class="fview" controls preload="metadata" src="' + esc(raw(it.path)) + '"></video>';
  else if (it.kind === 'audio') view = '<audio controls preload="metadata" src="' + esc(raw(it.path)) + '"></audio>';
  else view = '<p><a class="btn" target="_blank" rel="noopener" href="' + esc(raw(it.path)) + '">' + esc(t('br.openRaw')) + '</a></p>';
  var sh = openSheet(sheetHead(it) + actionRow(it, opts) + view);
  actionWire(sh, it, Object.assign({ back: function () { fileSheet(it, opts); } }, opts));
}

// "Move to vault" shows where the vault's entrance is shown.
function vaultShown() { return !!hooks.vaultMove && lsGet('thVaultShow') === '1'; }

// --- the entry menu ---
function entryMenu(it) {
  if (!it) return;
  var w = BR.writable, nas = isNas(it.path), file = it.kind !== 'folder', media = it.kind === 'image' || it.kind === 'video';
  var acts = [];
  if (file && !nas && hooks.fileInfo) acts.push(['info', 'br.info']);
  if (w) acts.push(['rename', 'br.rename'], ['move', 'br.move']);
  if (w && hooks.copyTo) acts.push(['copy', 'br.copy']);
  if (w && !nas) acts.push(['share', 'br.share']);
  if (w && !nas && vaultShown()) acts.push(['vault', 'br.toVault']);
  if (media && !!(ME && ME.root) && !nas && hooks.albumAdd) acts.push(['album', 'al.addToAlb']);
  if (file && !BR.noDl) acts.push(['dl', 'br.toPhone']);
  if (w) acts.push(['delete', 'br.delete']);
  acts.push(['cancel', 'common.cancel']);
  var sh = openSheet('<h3 class="stitle nm" id="emTitle">' + esc(it.name) + '</h3><div class="choices" id="emActs">' + acts.map(function (a) {
    if (a[0] === 'dl') return '<a class="choice" data-em="dl" href="' + esc(dl(it.path)) + '" download="' + esc(it.name) + '">' + esc(t(a[1])) + '</a>';
    return '<button type="button" class="choice' + (a[0] === 'delete' ? ' red' : '') + '" data-em="' + a[0] + '">' + esc(t(a[1])) + '</button>';
  }).join('') + '</div>');
  var run = {
    info: function () { hooks.fileInfo(it); },
    rename: function () { renameSheet(it); },
    move: function () { moveItems([it]); },
    copy: function () { hooks.copyTo([it]); },
    share: function () { shareForm(it); },
    vault: function () { hooks.vaultMove([it]); },
    album: function () { hooks.albumAdd([it]); },
    delete: function () { deleteItems([it]); },
    cancel: closeSheet,
    dl: function () { setTimeout(closeSheet, 0); },
  };
  sh.querySelectorAll('[data-em]').forEach(function (b) { b.onclick = function () { run[b.getAttribute('data-em')](); }; });
}

// --- new folder and new name ---
function nameSheet(title, value, max, okKey, onOk, selectStem) {
  var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3><label class="field"><input id="nmIn" maxlength="' + max + '" autocomplete="off"></label>' +
    '<div class="btns"><button type="button" class="btn primary" id="nmOk">' + esc(t(okKey)) + '</button><button type="button" class="btn" id="nmX">' +
    esc(t('common.cancel')) + '</button></div>');
  var inp = $('nmIn');
  inp.value = value || '';
  $('nmX').onclick = closeSheet;
  var go = function () { onOk(inp.value.trim()); };
  $('nmOk').onclick = go;
  inp.onkeydown = function (e) { if (e.key === 'Enter') go(); };
  inp.focus();
  var dot = value ? value.lastIndexOf('.') : -1;
  if (selectStem && dot > 0) inp.setSelectionRange(0, dot); else inp.select();
  return sh;
}
function newFolder() {
  var top = !BR.path;
  nameSheet(t('br.newFolder'), '', 100, 'br.create', function (name) {
    if (!name) return;
    api('/rapi/fs/mkdir', { path: top ? '' : BR.path, name: name }).then(function (r) {
      closeSheet();
      if (top) {
        toast(t('br.madeTop', { name: name }));
        return openDir(r.path, name);
      }
      toast(t('br.made', { name: name }));
      reload();
    }, toastErr);
  });
}
function renameSheet(it) {
  nameSheet(t('br.rename'), it.name, 200, 'common.ok', function (name) {
    if (!name || name === it.name) return closeSheet();
    api('/rapi/fs/rename', { path: it.path, name: name }).then(function (r) {
      closeSheet();
      toast(t('br.renamed', { name: baseName(r.path) || name }));
      reload();
    }, toastErr);
  }, it.kind !== 'folder');
}

// --- move and delete, one entry or a selection ---
// Runs fn over the entries one after another; reports the count done and the last error.
function batch(items, fn, doneKey) {
  var n = 0, lastErr = null;
  return items.reduce(function (p, it) {
    return p.then(function () { return fn(it).then(function () { n++; }, function (e) { lastErr = e; }); });
  }, Promise.resolve()).then(function () {
    if (lastErr) toast(t('br.partly', { n: n, e: lastErr.message }), true);
    else toast(t(doneKey, { n: n }));
    endSelect();
    reload();
  });
}
function moveItems(items) {
  pickDest(t('br.moveTitle'), t('br.moveHere')).then(function (dest) {
    if (!dest) return;
    batch(items, function (it) { return api('/rapi/fs/move', { path: it.path, dest: dest }); }, 'br.moved');
  });
}
// Copies one item after another; a copy answers only when it has ended, so no progress is shown.
function copyItems(items) {
  pickDest(t('br.copyTitle'), t('br.copyHere')).then(function (dest) {
    if (!dest) return;
    toast(t('br.copying'));
    batch(items, function (it) { return api('/rapi/fs/copy', { path: it.path, dest: dest }); }, 'br.copied');
  });
}
hooks.copyTo = copyItems;

function deleteItems(items) {
  var one = items.length === 1 ? items[0] : null;
  var msg = one ? t(one.kind === 'folder' ? 'br.delDirQ' : 'br.delQ', { name: one.name }) : t('br.delSelQ', { n: items.length });
  var list = items.map(function (it) { return { name: it.name, dir: it.kind === 'folder' }; });
  confirmDelete(msg, t('br.delete'), list, false).then(function (ok) {
    if (!ok) return;
    if (one) {
      return api('/rapi/fs/delete', { path: one.path }).then(function () {
        toast(t('br.deleted1', { name: one.name }));
        endSelect();
        reload();
      }, toastErr);
    }
    batch(items, function (it) { return api('/rapi/fs/delete', { path: it.path }); }, 'br.deletedN');
  });
}

// --- selection mode ---
// An album view or a pick of photos for an album (hooks.albumSel: {remove(items)} or
// {addLabel, add(items), cancel()}) replaces the file operations of the bar.
function selBarDraw() {
  var bar = $('brSelBar');
  if (!bar) return;
  bar.hidden = !BR.sel;
  if (!BR.sel) { bar.innerHTML = ''; return; }
  var n = BR.sel.size, dis = n ? '' : ' disabled';
  var btn = function (id, label, cls) { return '<button type="button" class="btn sm' + (cls || '') + '" id="' + id + '"' + dis + '>' + esc(label) + '</button>'; };
  var alb = hooks.albumSel ? hooks.albumSel() : null;
  var nas = isNas(BR.path), w = BR.writable && !alb, toAlb = !!(ME && ME.root) && !!hooks.albumAdd && !alb && !nas;
  bar.innerHTML = '<b id="selN">' + esc(t('br.selN', { n: n })) + '</b><span class="grow"></span>' +
    (w ? btn('selMove', t('br.move')) : '') + (w && hooks.copyTo ? btn('selCopy', t('br.copy')) : '') + (w ? btn('selDel', t('br.delete'), ' danger') : '') +
    (w && !nas && vaultShown() ? btn('selVault', t('br.toVault')) : '') + (toAlb ? btn('selAlbum', t('al.addToAlb')) : '') +
    (alb && alb.remove ? btn('selAlbRm', t('al.remove'), ' danger') : '') + (alb && alb.add ? btn('selAlbAdd', alb.addLabel, ' primary') : '') +
    '<button type="button" class="btn sm" id="selEnd">' + esc(t('common.cancel')) + '</button>';
  var chosen = function () { return BR.shown.filter(function (it) { return BR.sel.has(it.path); }); };
  var on = function (id, fn) { var b = $(id); if (b) b.onclick = function () { fn(chosen()); }; };
  on('selMove', moveItems);
  on('selDel', deleteItems);
  on('selCopy', function (x) { hooks.copyTo(x); });
  on('selVault', function (x) { hooks.vaultMove(x); });
  on('selAlbum', function (x) { hooks.albumAdd(x); });
  if (alb && alb.remove) on('selAlbRm', alb.remove);
  if (alb && alb.add) on('selAlbAdd', alb.add);
  $('selEnd').onclick = alb && alb.cancel ? alb.cancel : endSelect;
}
function selectStart() {
  if (BR.sel) {
    var alb = hooks.albumSel ? hooks.albumSel() : null;
    return alb && alb.cancel ? alb.cancel() : endSelect();
  }
  BR.sel = new Set();
  document.body.classList.add('brsel');
  selBarDraw();
}
function endSelect() {
  var was = !!BR.sel;
  BR.sel = null;
  document.body.classList.remove('brsel');
  selBarDraw();
  if (was) document.querySelectorAll('#brBody .ent.sel').forEach(function (el) { el.classList.remove('sel'); });
}
function selToggle(it, row) {
  if (BR.sel.has(it.path)) BR.sel.delete(it.path); else BR.sel.add(it.path);
  if (row) row.classList.toggle('sel', BR.sel.has(it.path));
  selBarDraw();
}

export { actionRow, actionWire, copyItems, deleteItems, endSelect, entryMenu, fileSheet, moveItems, newFolder, openFile, renameSheet, selToggle, selectStart, sheetHead };
