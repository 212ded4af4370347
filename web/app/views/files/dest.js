// The destination picker of move (and copy): walks the folders the device may write to.
import { api } from '../../core/api.js';
import { esc, q } from '../../core/format.js';
import { t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { $ } from '../../ui/dom.js';
import { pathLabel } from '../../ui/picker.js';
import { closeSheet, openSheet } from '../../ui/sheets.js';
import { toastErr } from '../../ui/toast.js';
import { BR, isNas, lower } from './state.js';

function movableRoot() {
  if (!ME) return '';
  if (ME.role === 'admin') return ME.baseDir || ME.root || '';
  return ME.root || '';
}
function norm(p) { return String(p || '').replace(/\/+$/, ''); }
function within(p, root) {
  var a = lower(norm(p)), r = lower(norm(root));
  return !!r && (a === r || a.indexOf(r + '/') === 0);
}
function mountOf(p) {
  var ms = (BR.roots && BR.roots.mounts) || [];
  return ms.find(function (m) { return !m.locked && within(p, m.path); }) || null;
}

// Resolves with the chosen folder, or null when the picker is closed.
function pickDest(title, useLabel) {
  var root = movableRoot();
  var start = BR.path && (within(BR.path, root) || isNas(BR.path)) ? BR.path : root;
  var mounts = ((BR.roots && BR.roots.mounts) || []).filter(function (m) { return !m.locked; });
  return new Promise(function (resolve) {
    var done = false;
    var finish = function (v) { if (!done) { done = true; resolve(v); } };
    var show = function (path) {
      api('/rapi/list?path=' + q(path)).then(function (j) {
        var here = j.path || path, m = mountOf(here), top = m ? m.path : root;
        var canUp = j.parent && !(top && lower(norm(here)) === lower(norm(top))) && (!top || within(j.parent, top));
        var dirs = (j.items || []).filter(function (it) { return it.kind === 'folder'; });
        var chips = mounts.length ? '<div class="chips" id="dpLoc"><button type="button" class="fchip' + (m ? '' : ' on') + '" data-loc="">' +
          esc(t('pick.mine')) + '</button>' + mounts.map(function (x, i) {
          return '<button type="button" class="fchip' + (m === x ? ' on' : '') + '" data-loc="' + (i + 1) + '">' + esc(x.name || x.addr) + '</button>';
        }).join('') + '</div>' : '';
        var sh = openSheet('<h3 class="stitle">' + esc(title) + '</h3>' + chips + '<div class="phead">' +
          (canUp ? '<button type="button" class="btn sm" id="dpUp">‹ ' + esc(t('pick.up')) + '</button>' : '') +
          '<b class="pathlbl" id="dpPath">' + esc(pathLabel(here)) + '</b></div><div class="mkrow"><input id="dpNew" maxlength="100" placeholder="' +
          esc(t('pick.newPh')) + '"><button type="button" class="btn sm" id="dpMk">' + esc(t('br.newFolderShort')) + '</button></div><div class="list" id="dpList">' +
          dirs.map(function (d, i) {
            return '<button type="button" class="row folder" data-dp="' + i + '"><span class="ico">📁</span><span class="tx nm">' + esc(d.name) +
              '</span><span class="chev">›</span></button>';
          }).join('') + '</div><div class="btns"><button type="button" class="btn primary" id="dpUse">' + esc(useLabel) +
          '</button><button type="button" class="btn" id="dpX">' + esc(t('common.cancel')) + '</button></div>', function () { finish(null); });
        sh.querySelectorAll('[data-dp]').forEach(function (b) { b.onclick = function () { show(dirs[Number(b.getAttribute('data-dp'))].path); }; });
        sh.querySelectorAll('[data-loc]').forEach(function (b) {
          b.onclick = function () { var i = Number(b.getAttribute('data-loc')); show(i ? mounts[i - 1].path : root); };
        });
        if ($('dpUp')) $('dpUp').onclick = function () { show(j.parent); };
        $('dpX').onclick = closeSheet;
        $('dpUse').onclick = function () { finish(here); closeSheet(); };
        $('dpMk').onclick = function () {
          var name = $('dpNew').value.trim();
          if (!name) return;
          api('/rapi/fs/mkdir', { path: here, name: name }).then(function (r) { show(r.path); }, toastErr);
        };
      }, function (e) {
        toastErr(e);
        if (norm(path) !== norm(root) && root) show(root); else { closeSheet(); finish(null); }
      });
    };
    if (!start) { finish(null); return; }
    show(start);
  });
}

export { movableRoot, pickDest };
