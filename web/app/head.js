// The head's entry: the text zoom and the stored appearance, applied before the body is drawn
// so a wide screen never jumps and a dark page never flashes light.
import { loadTexts } from './core/textload.js';
import { thZoomApply } from './core/zoom.js';

// The string tables come in a script of their own, asked for first: they are the largest part.
loadTexts();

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
// The status the shell asks for first, asked here before the body and the application's script
// are read, so that its reply is in by the time the script starts (core/api.js takes it once).
// A hash that claims a device or a link asks for it after the claim instead.
if (!/(^#|&)(i|a|l)=/.test(location.hash) && typeof fetch === 'function')
  window.thEarlyMe = fetch('/rapi/me', { credentials: 'same-origin', headers: {} });
