import { api } from '../core/api.js';
import { esc, q } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $, h } from './dom.js';
import { PLAN, lc } from './household.js';
import { closeSheet, openSheet } from './sheets.js';
import { toast, toastErr } from './toast.js';
import { hooks } from '../core/hooks.js';

// The folder picker and path labels.

function normPath(p) { return String(p || '').replace(/\\/g, '/').replace(/\/+$/, ''); }
function samePath(a, b) { return lc(normPath(a)) === lc(normPath(b)); }
function underPath(p, dir) {
  var a = lc(normPath(p)), d = lc(normPath(dir));
  return !!d && (a === d || a.indexOf(d + '/') === 0);
}
function pathRest(p, dir) { return normPath(p).slice(normPath(dir).length); }

// A path relative to one's own folder, else to the base folder, else in full.
function pathLabel(p) {
  if (hooks.nasPathLabel) {
    var n = hooks.nasPathLabel(p);
    if (n) return n;
  }
  var mine = ME && ME.root, base = (PLAN && PLAN.base) || (ME && ME.baseDir);
  if (mine && underPath(p, mine)) return t('pick.mine') + pathRest(p, mine);
  if (base && underPath(p, base)) return 'Tarnhold' + pathRest(p, base);
  return normPath(p) || '/';
}

// Opens at start, else at limit, else at the top; never above limit. opts: {title, use} name the
// sheet and its button; with opts.mine the folders come from the device's own listing (a member
// may pick only inside what she sees) and no folder is made.
function pickFolder(start, onPick, onCancel, limit, firstRun, opts) {
  opts = opts || {};
  var done = false;
  var atLimit = function (p) { return !!limit && samePath(p, limit); };
  var parentOf = function (p) {
    var s = normPath(p), i = s.lastIndexOf('/');
    return i > 0 ? s.slice(0, i) : (i === 0 && s.length > 1 ? '/' : '');
  };
  var cancel = function () { if (!done) { done = true; if (onCancel) onCancel(); } };
  var frame = function (inner) {
    var sh = openSheet('<h3 class="stitle">' + esc(opts.title || t('pick.title')) + '</h3><div id="pkBody">' + inner +
      '</div><div class="btns" id="pkBtns"><button class="btn" id="pkX">' + esc(t('common.cancel')) + '</button></div>', cancel);
    $('pkX').onclick = closeSheet;
    return sh;
  };
  var rowHtml = function (path, label, icon) {
    return '<button class="row folder" data-path="' + esc(path) + '"><span class="ico">' + icon + '</span><span class="tx">' +
      esc(label) + '</span><span class="chev">›</span></button>';
  };
  var bindRows = function (sh) {
    sh.querySelectorAll('[data-path]').forEach(function (b) { b.onclick = function () { openDir(b.getAttribute('data-path')); }; });
  };
  var openTop = function () {
    if (limit) return openDir(limit);
    api(firstRun ? '/rapi/firstrun/folders' : '/rapi/roots').then(function (j) {
      var rows = (j.items || []).map(function (it) {
        var label = it.kind === 'fav' && it.label ? it.label : it.label ? it.label + ' (' + it.name + ')' : it.name || it.path;
        return rowHtml(it.path, label, it.kind === 'drive' ? '💽' : it.kind === 'fav' ? '★' : '📁');
      }).join('');
      bindRows(frame('<div class="list">' + rows + '</div>'));
    }).catch(function (e) { toastErr(e); bindRows(frame('')); });
  };
  // missing: the folder asked for when it does not exist yet; at first run it is shown as the
  // folder that setup will create, and using the nearest existing one picks it.
  var openDir = function (path, missing) {
    var url = (firstRun ? '/rapi/firstrun/folders' : opts.mine ? '/rapi/list' : '/rapi/admin/folders') + '?path=' + q(path);
    api(url).then(function (j) {
      var here = j.path || path, up = '';
      if (!atLimit(here)) up = '<button class="btn sm" id="pkUp">‹ ' + esc(t('pick.up')) + '</button>';
      var dirs = (j.items || []).filter(function (it) { return it.dir !== false && (!it.kind || it.kind === 'folder'); }).map(function (it) {
        return rowHtml(it.path || normPath(here) + '/' + it.name, it.name, '📁');
      }).join('');
      var will = missing && firstRun ? '<p class="infobox" id="pkWill">' + esc(t('pick.willMake', { p: missing })) + '</p>' : '';
      var sh = frame('<div class="phead">' + up + '<b class="pathlbl" id="pkPath">' + esc(pathLabel(here)) + '</b></div>' + will +
        (opts.mine ? '' : '<div class="mkrow"><input id="pkNew" maxlength="100" placeholder="' + esc(t('pick.newPh')) + '"><button class="btn sm" id="pkMk">' +
        esc(t('pick.mkdir')) + '</button></div>') + '<div class="list">' + dirs + '</div>');
      bindRows(sh);
      var use = h('button', 'btn primary', opts.use || t('pick.use'));
      use.id = 'pkUse';
      $('pkBtns').insertBefore(use, $('pkX'));
      use.onclick = function () { done = true; closeSheet(); onPick(will ? missing : here); };
      var ub = $('pkUp');
      if (ub) ub.onclick = function () {
        var par = j.parent || '';
        if (par && (!limit || underPath(par, limit))) openDir(par); else if (limit) openDir(limit); else openTop();
      };
      if ($('pkMk')) $('pkMk').onclick = function () {
        var name = $('pkNew').value.trim();
        if (!name) return;
        api(firstRun ? '/rapi/firstrun/mkdir' : '/rapi/admin/mkdir', { path: here, name: name }).then(function (r) {
          toast(t('pick.made', { name: name }));
          openDir(r.path);
        }).catch(toastErr);
      };
    }).catch(function (e) {
      var par = parentOf(path);
      if (!atLimit(path) && par && (!limit || underPath(par, limit))) return openDir(par, missing || (e.code === 'noFolder' ? path : ''));
      if (limit && !atLimit(path)) return openDir(limit);
      if (limit) { toastErr(e); return bindRows(frame('')); }
      openTop();
    });
  };
  // At first run the suggested folder often does not exist yet: its parent is asked first, so
  // that the picker opens there without a failed request.
  var openStart = function () {
    var par = parentOf(start);
    if (!firstRun || !par || par === normPath(start)) return openDir(start);
    api('/rapi/firstrun/folders?path=' + q(par)).then(function (j) {
      var there = (j.items || []).some(function (it) { return samePath(it.path || '', start); });
      if (there) openDir(start); else openDir(par, start);
    }, function () { openDir(start); });
  };
  if (start && (!limit || underPath(start, limit))) openStart(); else openTop();
}

export { pathLabel, pickFolder };
