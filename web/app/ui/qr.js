import { esc } from '../core/format.js';

// The QR script loads without holding up the page (defer). A code asked for before it has run
// is drawn into its place once it has; if it never arrives the place stays empty.
var QR_WAITING = true;
document.addEventListener('DOMContentLoaded', function () {
  QR_WAITING = false;
  document.querySelectorAll('.qrlate').forEach(function (el) {
    el.outerHTML = typeof qrcode === 'function' ? qrDraw(el.getAttribute('data-qr')) : '';
  });
});
function qrSvg(text) {
  if (typeof qrcode === 'function') return qrDraw(text);
  if (!QR_WAITING) return '';
  return '<span class="qrlate" data-qr="' + esc(text) + '"></span>';
}
function qrDraw(text) {
  var qr = qrcode(0, 'M');
  qr.addData(text);
  qr.make();
  return qr.createSvgTag({ cellSize: 4, margin: 0, scalable: true });
}

export { qrSvg };
