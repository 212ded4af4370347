import { api } from '../core/api.js';
import { esc } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { $ } from '../ui/dom.js';
import { toast, toastErr } from '../ui/toast.js';
import { sysSubscribe } from './sysinfo.js';

// The FFmpeg and LibreOffice cards of the manage tab's system page: what is installed, the
// one-button installs and their progress. While no install is watched both follow the
// system-status poll; a watched install polls its own route until it ends.

var TOOLS = { ffWatch: false, loWatch: false };
var LO_PAGE = 'https://www.libreoffice.org/download/';

function ffDraw(installed) {
  var box = $('ffCard');
  if (!box) return;
  if (installed) {
    box.innerHTML = '<p>' + esc(t('ff.on')) + '</p>';
    return;
  }
  box.innerHTML = '<p>' + esc(t('ff.off')) + '</p><div class="btns"><button class="btn primary" id="ffGo">' +
    esc(t('ff.install')) + '</button></div>';
  $('ffGo').onclick = ffInstall;
}

function ffShow(text) {
  var box = $('ffCard');
  if (box) box.innerHTML = '<p id="ffMsg">' + esc(text) + '</p>';
}

// The text of one FFmpeg status, and whether watching ends with it.
function ffText(s) {
  var j = s.job || {}, st = j.state;
  var end = st === 'done' || st === 'error' || (!!s.installed && st !== 'downloading');
  if (st === 'downloading') return { text: t('ff.dl', { p: j.pct || 0, m: j.msg || '' }), end: end };
  if (st === 'extracting' || st === 'verifying') return { text: t('ff.check'), end: end };
  if (st === 'error') return { text: t('ff.failed', { e: j.msg || '' }), end: true };
  if (st === 'done' || s.installed) return { text: t('ff.done'), end: true, done: st === 'done' };
  return { text: t('ff.check'), end: end };
}

function ffPoll() {
  api('/rapi/admin/ffmpeg').then(function (s) {
    var v = ffText(s);
    ffShow(v.text);
    if (!v.end) return setTimeout(ffPoll, 1000);
    TOOLS.ffWatch = false;
    if (v.done) toast(t('ff.done'));
  }, function () { setTimeout(ffPoll, 1000); });
}

function ffInstall() {
  if (TOOLS.ffWatch) return;
  api('/rapi/admin/ffmpeg/install', {}).then(function (s) {
    TOOLS.ffWatch = true;
    ffShow(ffText(s).text);
    setTimeout(ffPoll, 1000);
  }, toastErr);
}

function loDraw(s) {
  var box = $('loCard');
  if (!box || !s) return;
  if (s.installed) {
    box.innerHTML = '<p>' + esc(t('lo.on')) + '</p>';
    return;
  }
  var act = s.canInstall ? '<button class="btn primary" id="loGo">' + esc(t('lo.install')) + '</button>' :
    '<a class="btn" id="loGet" href="' + LO_PAGE + '" target="_blank" rel="noopener">' + esc(t('lo.get')) + '</a>';
  box.innerHTML = '<p>' + esc(t('lo.off')) + '</p><div class="btns">' + act + '</div>';
  if (s.canInstall) $('loGo').onclick = loInstall;
}

function loShow(s) {
  var j = s.job || {}, box = $('loCard');
  if (!box) return;
  if (j.state === 'running') box.innerHTML = '<p id="loMsg">' + esc(t('lo.running', { m: j.msg || '' })) + '</p>';
  else if (j.state === 'error') box.innerHTML = '<p id="loMsg">' + esc(t('lo.failed', { e: j.msg || '' })) + '</p>';
  else loDraw(Object.assign({}, s, { installed: true }));
}

function loPoll() {
  api('/rapi/admin/office').then(function (s) {
    loShow(s);
    var j = s.job || {};
    if (j.state === 'running') return setTimeout(loPoll, 1500);
    TOOLS.loWatch = false;
    if (j.state === 'done') toast(t('lo.done'));
  }, function () { setTimeout(loPoll, 1500); });
}

function loInstall() {
  if (TOOLS.loWatch) return;
  api('/rapi/admin/office/install', {}).then(function (s) {
    TOOLS.loWatch = true;
    loShow(s);
    setTimeout(loPoll, 1500);
  }, toastErr);
}

function toolCards(box) {
  box.insertAdjacentHTML('beforeend', '<div class="card" id="ffCard"></div><div class="card" id="loCard"></div>');
}

sysSubscribe(function (j) {
  if (!$('ffCard')) return;
  if (!TOOLS.ffWatch) ffDraw(!!(j && j.ffmpeg));
  if (!TOOLS.loWatch) api('/rapi/admin/office').then(function (s) { if (!TOOLS.loWatch) loDraw(s); }, function () {});
});

var before = hooks.admPage_system;
hooks.admPage_system = function (box) {
  if (before) before(box);
  toolCards(box);
};
