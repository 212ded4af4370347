import { api } from '../core/api.js';
import { esc, q } from '../core/format.js';
import { t } from '../core/lang.js';
import { $ } from '../ui/dom.js';
import { grpBind, grpList } from '../ui/household.js';
import { pathLabel } from '../ui/picker.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';

// The household's share list on the persons page and the share dialog of a file or folder.

var SH = { to: '', perm: 'ro', dl: true };

function shPerm(s) {
  return '<span class="tag' + (s.perm === 'rw' ? ' rw' : '') + '">' + esc(t(s.perm === 'rw' ? 'sh.rw' : 'sh.ro')) + '</span>';
}
function shStop(id, after) {
  api('/rapi/share/remove', { id: id }).then(function () { toast(t('sh.stopped')); after(); }).catch(toastErr);
}
function bindStops(root, after) {
  root.querySelectorAll('[data-stop]').forEach(function (b) {
    b.onclick = function () { shStop(b.getAttribute('data-stop'), after); };
  });
}
function stopBtn(s) { return '<button class="btn sm" data-stop="' + esc(s.id) + '">' + esc(t('sh.stop')) + '</button>'; }

function loadPlanShares() {
  var box = $('planShares');
  if (!box) return;
  api('/rapi/share/list?path=').then(function (j) {
    var items = j.items || [];
    if (!items.length) { box.innerHTML = ''; return; }
    var by = {}, groups = [];
    items.forEach(function (s) {
      var k = s.from || s.fromName;
      if (!by[k]) { by[k] = { key: k, title: s.fromName, items: [] }; groups.push(by[k]); }
      by[k].items.push(s);
    });
    groups.forEach(function (g) { g.sub = t('grp.shares', { n: g.items.length }); g.open = false; });
    box.innerHTML = '<h3 class="sec">' + esc(t('sh.all')) + '</h3>' + grpList('shares', groups, function (s) {
      return '<div class="item share"><b class="name">' + esc(s.name) + '</b> ' + shPerm(s) + '<p class="muted">' +
        esc(pathLabel(s.path)) + '</p><p class="muted">' + esc(t('sh.fromTo', { from: s.fromName, to: s.toName })) +
        '</p><div class="btns">' + stopBtn(s) + '</div></div>';
    });
    grpBind(box);
    bindStops(box, loadPlanShares);
  }).catch(function () {});
}

// item: {path, name}
function shareForm(item) {
  api('/rapi/share/list?path=' + q(item.path)).then(function (j) {
    var items = j.items || [], targets = j.targets || [];
    if (!targets.some(function (x) { return x.id === SH.to; })) SH.to = targets.length ? targets[0].id : '';
    var html = '<h3 class="stitle">' + esc(t('sh.title', { name: item.name })) + '</h3>';
    if (items.length) html += '<p class="lbl">' + esc(t('sh.current')) + '</p><div class="list">' + items.map(function (s) {
      return '<div class="item share"><b class="name">' + esc(s.toName) + '</b> ' + shPerm(s) +
        (s.noDl ? ' <span class="tag">' + esc(t('sh.noDl')) + '</span>' : '') + stopBtn(s) + '</div>';
    }).join('') + '</div>';
    if (targets.length) {
      html += '<p class="lbl">' + esc(t('sh.to')) + '</p><div class="picks">' + targets.map(function (x) {
        return '<button class="pick' + (x.id === SH.to ? ' on' : '') + '" data-to="' + esc(x.id) + '">' + esc(x.name) + '</button>';
      }).join('') + '</div><p class="lbl">' + esc(t('sh.perm')) + '</p><div class="picks">' + ['ro', 'rw'].map(function (p) {
        return '<button class="pick' + (SH.perm === p ? ' on' : '') + '" data-perm="' + p + '">' + esc(t('sh.' + p)) + '</button>';
      }).join('') + '</div><p class="muted">' + esc(t(SH.perm === 'rw' ? 'sh.rwHint' : 'sh.roHint')) +
        '</p><label class="switch"><input type="checkbox" id="shDl"' + (SH.dl ? ' checked' : '') + '><span class="knob"></span><span>' +
        esc(t('sh.allowDl')) + '</span></label>';
    } else html += '<p class="muted" id="shNone">' + esc(t('sh.noUsers')) + '</p>';
    html += '<div class="btns">' + (targets.length ? '<button class="btn primary" id="shGo">' + esc(t('sh.do')) + '</button>' : '') +
      '<button class="btn" id="shX">' + esc(t('act.close')) + '</button></div>';
    var sh = openSheet(html);
    var keep = function () { var d = $('shDl'); if (d) SH.dl = d.checked; };
    var redraw = function () { shareForm(item); };
    sh.querySelectorAll('[data-to]').forEach(function (b) { b.onclick = function () { keep(); SH.to = b.getAttribute('data-to'); redraw(); }; });
    sh.querySelectorAll('[data-perm]').forEach(function (b) { b.onclick = function () { keep(); SH.perm = b.getAttribute('data-perm'); redraw(); }; });
    bindStops(sh, redraw);
    $('shX').onclick = closeSheet;
    var go = $('shGo');
    if (go) go.onclick = function () {
      keep();
      var to = targets.find(function (x) { return x.id === SH.to; });
      api('/rapi/share/add', { path: item.path, to: SH.to, perm: SH.perm, noDl: !SH.dl }).then(function () {
        toast(t('sh.done', { name: to ? to.name : '' }));
        redraw();
      }).catch(toastErr);
    };
  }).catch(toastErr);
}

export { loadPlanShares, shareForm };
