// Downloads inside the browser extension, which fetches them itself.
import { EXT, extUrl } from '../core/format.js';
import { t } from '../core/lang.js';
import { toast } from './toast.js';

function dispName(cd) {
  var m = /filename\*=UTF-8''([^;]+)/i.exec(cd || '');
  if (!m) return '';
  try { return decodeURIComponent(m[1].trim()); } catch (e) { return ''; }
}
function extDownload(url, name) {
  // The save picker must open inside the click, before anything is fetched.
  var picked = window.showSaveFilePicker ?
    window.showSaveFilePicker({ suggestedName: name || 'download' }).then(null, function (e) { if (e && e.name === 'AbortError') throw e; return null; }) :
    Promise.resolve(null);
  return picked.then(function (handle) {
    toast(t('dl.ing'));
    return fetch(url, { credentials: 'same-origin' }).then(function (r) {
      if (!r.ok) throw new Error('HTTP ' + r.status);
      var fname = name || dispName(r.headers.get('Content-Disposition')) || 'download';
      if (handle) return handle.createWritable().then(function (ws) { return r.body.pipeTo(ws); });
      return r.blob().then(function (b) {
        var u = URL.createObjectURL(b), a = document.createElement('a');
        a.href = u;
        a.download = fname;
        a.setAttribute('data-ext', '1');
        document.body.appendChild(a);
        a.click();
        a.remove();
        setTimeout(function () { URL.revokeObjectURL(u); }, 60000);
      });
    });
  }).then(function () { toast(t('dl.done')); }, function (e) {
    if (e && e.name === 'AbortError') return;
    toast(t('dl.fail'), true);
  });
}
document.addEventListener('click', function (e) {
  var a = EXT && e.target.closest && e.target.closest('a[href]');
  if (!a || a.getAttribute('data-ext')) return;
  var u = new URL(a.href, location.href);
  if (u.origin !== location.origin || !(a.hasAttribute('download') || u.pathname.indexOf('/rapi/download') === 0)) return;
  e.preventDefault();
  extDownload(extUrl(a.getAttribute('href')), a.getAttribute('download') || '');
}, true);
