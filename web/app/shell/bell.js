// The notification bell.
import { api } from '../core/api.js';
import { esc, fmtTime } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { showTab } from './boot.js';
import { PIN } from './lock.js';
import { $, h } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';

var NT = { unread: 0, timer: 0 };
function ntBadge(n) {
  NT.unread = n || 0;
  var b = $('bellN');
  b.textContent = NT.unread > 99 ? '99+' : String(NT.unread);
  b.hidden = !NT.unread;
}
function ntPoll() {
  if (!ME || document.hidden || PIN.mode) return;
  api('/rapi/notify/list').then(function (j) { ntBadge(j.unread); }).catch(function () {});
}
function ntStart(unread) {
  $('bell').hidden = false;
  ntBadge(unread);
  clearInterval(NT.timer);
  NT.timer = setInterval(ntPoll, 60000);
}
function ntText(n) {
  var p = { from: n.from, name: n.name };
  if (n.kind === 'share') return t(n.dir ? 'nt.shareDir' : 'nt.shareFile', p);
  if (n.kind === 'album') return t('nt.album', p);
  if (n.kind === 'albumAdd') return t('nt.albumAdd', p);
  if (n.kind === 'albumBroken') return t('nt.albumBroken', p);
  if (n.kind === 'policy') return t('nt.pol.' + n.name, p);
  return String(n.name || '');
}
function ntOpen() {
  api('/rapi/notify/list').then(function (j) {
    var items = j.items || [];
    var sh = openSheet('<h3 class="stitle">' + esc(t(items.length ? 'nt.title' : 'nt.empty')) + '</h3><div class="ntlist"></div>');
    var box = sh.querySelector('.ntlist');
    items.forEach(function (n) {
      var row = h('button', 'ntrow' + (n.gone ? ' gone' : ''));
      var album = n.kind === 'album' || n.kind === 'albumAdd';
      row.appendChild(h('span', 'ico', album ? '📚' : n.dir ? '📁' : '📄'));
      var tx = h('span', 'tx');
      tx.appendChild(h('b', '', ntText(n)));
      var sub = fmtTime(n.time);
      if (n.kind === 'share') sub += ' · ' + t(n.perm === 'rw' ? 'sh.rw' : 'sh.ro');
      if (n.gone) sub += ' · ' + t('nt.gone');
      tx.appendChild(h('span', 'muted', sub));
      row.appendChild(tx);
      if (!n.read) row.appendChild(h('i', 'dot'));
      row.onclick = function () {
        if (n.gone) return toast(t('nt.goneT'));
        closeSheet();
        showTab('tBrowse');
        if ((n.kind === 'album' || n.kind === 'albumAdd') && n.path && hooks.albumOpen) hooks.albumOpen(n.path, n.name);
      };
      box.appendChild(row);
    });
    if (j.unread) {
      ntBadge(0);
      api('/rapi/notify/read', {}).catch(function () {});
    }
  }).catch(toastErr);
}

export { ntOpen, ntPoll, ntStart };
