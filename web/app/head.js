// The head's entry: the text zoom and the stored appearance, applied before the body is drawn
// so a wide screen never jumps and a dark page never flashes light.
import { thZoomApply } from './core/zoom.js';

thZoomApply();
var ua = navigator.userAgent;
if (/Safari/.test(ua) && !/Chrome|Chromium|CriOS|Edg|Android|FxiOS/.test(ua))
  document.documentElement.classList.add('deskSafari');
var tm = 0;
window.addEventListener('resize', function () { clearTimeout(tm); tm = setTimeout(thZoomApply, 200); });
try {
  var thT = localStorage.getItem('thTheme');
  if (thT === 'light' || thT === 'dark') document.documentElement.setAttribute('data-theme', thT);
} catch (e) {}
