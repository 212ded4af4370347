// Text zoom for wide screens; always 1 inside the companion app.
import { IN_APP } from './inapp.js';

function thZoomOf(pref) {
  if (IN_APP || window.innerWidth < 900) return 1;
  var z;
  if (pref && pref !== 'auto') {
    z = parseFloat(pref);
    if (!(z === z)) return 1;
  } else {
    z = Math.round(window.innerWidth / 960 * 4) / 4;
  }
  return Math.min(2, Math.max(1, z));
}
function thZoomApply() {
  var pref = 'auto';
  try { pref = localStorage.getItem('thZoom') || 'auto'; } catch (e) {}
  var z = thZoomOf(pref), st = document.documentElement.style;
  st.zoom = z === 1 ? '' : String(z);
  st.setProperty('--zoom', String(z));
  st.setProperty('--unzoom', String(1 / z));
}

export { thZoomApply, thZoomOf };
