import { api } from '../core/api.js';
import { esc } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { IN_APP } from '../core/inapp.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $ } from '../ui/dom.js';
import { confirmSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { sysSubscribe } from './sysinfo.js';

// The social-tools card of the manage tab's system page (container mode, not inside the phone
// app): what the tools can do, their one-button install with its progress, and the household
// switch. It is filled with every system-status load, except while an install is followed.

var SOC = { watch: false, asking: false };

function box() { return $('socCard'); }

function body(html) {
  var b = box();
  if (b) b.querySelector('.socBody').innerHTML = html;
}

function draw(s) {
  if (!box() || !s) return;
  var html = '<p>' + esc(t('soc.about', { v: s.maxVideos, i: s.maxImages })) + '</p>';
  if (!s.ytdlp || !s.gallery) {
    html += '<p class="warn" id="socMissing">' + esc(t('soc.missing')) + '</p>';
    if (s.canInstall) html += '<div class="btns"><button class="btn primary" id="socGo">' + esc(t('soc.install')) + '</button></div>';
    body(html);
    if (s.canInstall) $('socGo').onclick = install;
    return;
  }
  html += '<label class="switch row"><input type="checkbox" id="socOn"' + (s.on ? ' checked' : '') +
    '><span class="knob"></span><span>' + esc(t('soc.switch')) + '</span></label>' +
    '<p class="muted">' + esc(t('soc.note')) + '</p>';
  if (!s.node) html += '<p class="warn" id="socNode">' + esc(t('soc.noNode')) + '</p>';
  body(html);
  $('socOn').onchange = flip;
}

function load() {
  if (SOC.watch || SOC.asking) return;
  api('/rapi/admin/social').then(function (s) { if (!SOC.watch && !SOC.asking) draw(s); }, function () {});
}

function flip() {
  var sw = $('socOn'), on = sw.checked;
  SOC.asking = true;
  var ask = on ? confirmSheet(t('soc.ask'), t('soc.turnOn')) : Promise.resolve(true);
  ask.then(function (ok) {
    if (!ok) { SOC.asking = false; sw.checked = !on; return; }
    api('/rapi/admin/social', { on: on }).then(function (s) {
      SOC.asking = false;
      toast(t(s.on ? 'soc.onDone' : 'soc.offDone'));
      draw(s);
    }, function (e) {
      SOC.asking = false;
      sw.checked = !on;
      toastErr(e);
    });
  });
}

function show(s) {
  var j = s.job || {}, text;
  if (j.state === 'running') text = t('soc.running', { m: j.msg || '' });
  else if (j.state === 'error') text = t('soc.failed', { e: j.msg || '' });
  else text = t('soc.done');
  body('<p id="socMsg">' + esc(text) + '</p>');
}

function poll() {
  api('/rapi/admin/social').then(function (s) {
    show(s);
    var st = (s.job || {}).state;
    if (st === 'running') return setTimeout(poll, 1500);
    SOC.watch = false;
    if (st === 'done') {
      toast(t('soc.done'));
      draw(s);
    }
  }, function () { setTimeout(poll, 1500); });
}

function install() {
  if (SOC.watch) return;
  api('/rapi/admin/social/install', {}).then(function (s) {
    SOC.watch = true;
    show(s);
    setTimeout(poll, 1500);
  }, toastErr);
}

function card(page) {
  if (!ME || !ME.docker || IN_APP) return;
  var html = '<div class="card" id="socCard"><h3>' + esc(t('soc.title')) + '</h3><div class="socBody"></div></div>';
  var upd = $('updCard');
  if (upd) upd.insertAdjacentHTML('afterend', html);
  else page.insertAdjacentHTML('afterbegin', html);
}

sysSubscribe(function () { if (box()) load(); });

var before = hooks.admPage_system;
hooks.admPage_system = function (page) {
  if (before) before(page);
  card(page);
};
