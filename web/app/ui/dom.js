// Element helpers, copying, haptics and small text helpers.
import { IN_APP, appSend } from '../core/bridge.js';

function $(id) { return document.getElementById(id); }
// A note in full-width brackets.
function fullBr(s) { return '（' + s + '）'; }
function h(tag, cls, text) {
  var el = document.createElement(tag);
  if (cls) el.className = cls;
  if (text !== undefined) el.textContent = text;
  return el;
}

function copyText(text) {
  if (navigator.clipboard && window.isSecureContext)
    return navigator.clipboard.writeText(text).then(function () { return true; }, function () { return false; });
  var ta = document.createElement('textarea');
  ta.value = text;
  ta.readOnly = true;
  ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
  document.body.appendChild(ta);
  ta.select();
  var ok = false;
  try { ok = document.execCommand('copy'); } catch (e) {}
  ta.remove();
  return Promise.resolve(ok);
}

function buzz() { try { navigator.vibrate && navigator.vibrate(12); } catch (e) {} }
function errBuzz() {
  if (IN_APP) return appSend({ t: 'haptic', k: 'error' });
  try { navigator.vibrate && navigator.vibrate([60, 50, 60]); } catch (e) {}
}

// An element that acts as a button without being one (a folder entry, a wall tile) opens with
// Enter or Space when it has the focus, as a button does.
document.addEventListener('keydown', function (e) {
  var el = e.target;
  if ((e.key !== 'Enter' && e.key !== ' ') || e.defaultPrevented || !el || !el.getAttribute) return;
  if (el.getAttribute('role') !== 'button' || el.tagName === 'BUTTON' || el.tagName === 'A') return;
  e.preventDefault();
  el.click();
});

export { $, buzz, copyText, errBuzz, fullBr, h };
