// The light and dark appearance.
import { appSend } from './bridge.js';
import { t } from './lang.js';
import { lsSet } from './storage.js';

var THEME_COLOR = { light: '#F2F2F7', dark: '#000000' };
function applyTheme(v) {
  if (v !== 'light' && v !== 'dark') v = 'auto';
  var root = document.documentElement;
  if (v === 'auto') root.removeAttribute('data-theme'); else root.setAttribute('data-theme', v);
  lsSet('thTheme', v);
  document.querySelectorAll('meta[name="theme-color"]').forEach(function (m) { m.remove(); });
  var add = function (c, media) {
    var m = document.createElement('meta');
    m.name = 'theme-color';
    m.content = c;
    if (media) m.media = media;
    document.head.appendChild(m);
  };
  if (v === 'auto') {
    add(THEME_COLOR.light, '(prefers-color-scheme: light)');
    add(THEME_COLOR.dark, '(prefers-color-scheme: dark)');
  } else add(THEME_COLOR[v]);
  appSend({ t: 'theme', v: v });
  var row = document.getElementById('thRow');
  if (row) row.textContent = t('th.' + v);
}

export { applyTheme };
