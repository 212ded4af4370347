import { api } from '../core/api.js';
import { esc, fmtBytes, fmtTime } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';

// The second-copy card of the manage tab's storage page: the disks to choose from, the
// password that seals the settings backup, the running pass, pause and resume. It polls its
// status only while the page shows it and a pass runs. Every path, label and reason is put in
// as text: disk labels come from whoever formatted the disk.

var MR = { last: null, timer: 0, scroll: false };

function size(n) { return Number(n) > 0 ? fmtBytes(n) : '0 B'; }
function card() { return $('mrCard'); }

function mrLoad() {
  clearTimeout(MR.timer);
  MR.timer = 0;
  if (!card()) return;
  api('/rapi/admin/mirror').then(function (s) {
    MR.last = s;
    mrDraw(s);
    if (card() && s.prog && s.prog.running) MR.timer = setTimeout(mrLoad, 2500);
  }).catch(function () {});
}
function mrLater(ms) { setTimeout(mrLoad, ms); }

function freeText(free, total) { return t('mr.free', { f: size(free), t: size(total) }); }
function driveName(d) { return d.label || d.name || d.path; }

function driveButtons(drives) {
  return drives.map(function (d, i) {
    return '<button class="row mrDrive" data-i="' + i + '"' + (d.enough ? '' : ' style="opacity:.6"') +
      '><span class="tx"><b>' + esc(driveName(d)) + '</b><span class="muted">' + esc(freeText(d.free, d.total)) + ' · ' +
      esc(t(d.enough ? 'mr.enough' : 'mr.notEnough')) + '</span></span><span class="chev">›</span></button>';
  }).join('');
}

function pctOf(p) { return p.totalBytes > 0 ? Math.floor(p.doneBytes * 100 / p.totalBytes) : 0; }

function destView(s) {
  var c = s.cfg || {}, p = s.prog || {}, html = '';
  var to = t('mr.to', { p: c.dest });
  if (s.connected) to += ' · ' + freeText(s.destFree, s.destTotal);
  html += '<p id="mrTo">' + esc(to) + '</p>';
  if (p.running) {
    var key = p.phase === 'scan' ? 'mr.scanning' : p.phase === 'clean' ? 'mr.cleaning' : '';
    var pct = pctOf(p);
    html += '<p id="mrRun">' + esc(key ? t(key) : t('mr.running', { d: p.done || 0, n: p.total || 0, p: pct })) + '</p>';
    if (p.phase === 'copy') {
      html += '<div class="sbar" id="mrBar"><i style="width:' + pct + '%"></i></div>' +
        '<p class="muted" id="mrCur" style="white-space:nowrap;overflow:hidden;text-overflow:ellipsis">' + esc(p.cur || '') + '</p>';
    }
  } else if (c.off) html += '<p id="mrState">' + esc(t('mr.paused')) + '</p>';
  else if (!s.connected) html += '<p id="mrState">' + esc(t('mr.gone')) + '</p>';
  if (c.lastOk) html += '<p id="mrLast">' + esc(t('mr.last', { t: fmtTime(c.lastOk), n: c.files || 0, b: size(c.bytes) })) + '</p>';
  else if (!p.running) html += '<p id="mrLast">' + esc(t('mr.never')) + '</p>';
  if (c.lastErr) html += '<div class="warnbox" id="mrErr">' + esc(t('err.' + c.lastErr)) + '</div>';
  var texts = (p.skipped && p.skipped.length ? p.skipped : []);
  if (c.skipped || texts.length) {
    html += '<div id="mrSkipped"><p>' + esc(t('mr.skipped', { n: c.skipped || texts.length })) + '</p>' +
      texts.slice(0, 5).map(function (x) { return '<p class="muted mrSkip">' + esc(x) + '</p>'; }).join('') + '</div>';
  }
  html += '<p class="muted">' + esc(t('mr.old')) + '</p>';
  var busy = !!p.running || !!c.off || !s.connected;
  html += '<div class="btns"><button class="btn primary" id="mrNow"' + (busy ? ' disabled' : '') + '>' + esc(t('mr.now')) +
    '</button><button class="btn" id="mrPause">' + esc(t(c.off ? 'mr.resume' : 'mr.pause')) +
    '</button><button class="btn" id="mrChange">' + esc(t('mr.change')) + '</button><button class="btn" id="mrRefresh">' +
    esc(t('mr.refresh')) + '</button></div>';
  return html;
}

function noDestView(s) {
  var roots = s.roots || [], drives = s.drives || [];
  var html = '<p>' + esc(t('mr.why')) + '</p><p id="mrNeed">' + esc(t('mr.need', { n: size(s.need) })) + '</p>';
  if (roots.length) html += '<p class="muted" id="mrWhat">' + esc(t('mr.what', { p: roots.join('、') })) + '</p>';
  html += drives.length ? '<div class="list" id="mrDrives">' + driveButtons(drives) + '</div>' :
    '<p class="muted" id="mrNoDrive">' + esc(t('mr.noDrive')) + '</p>';
  html += '<p class="muted">' + esc(t('mr.fmt')) + '</p><div class="btns"><button class="btn" id="mrRefresh">' +
    esc(t('mr.refresh')) + '</button></div>';
  return html;
}

function mrDraw(s) {
  var box = card();
  if (!box) return;
  if (!s || !s.available) {
    box.hidden = true;
    box.innerHTML = '';
    return;
  }
  box.hidden = false;
  var c = s.cfg || {};
  box.innerHTML = '<h3>' + esc(t('mr.title')) + '</h3>' + (c.dest ? destView(s) : noDestView(s));
  if (MR.scroll) {
    MR.scroll = false;
    box.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }
  $('mrRefresh').onclick = mrLoad;
  box.querySelectorAll('.mrDrive').forEach(function (b) {
    b.onclick = function () { choose(s, (s.drives || [])[Number(b.getAttribute('data-i'))]); };
  });
  if (!c.dest) return;
  $('mrNow').onclick = function () {
    api('/rapi/admin/mirror/now', {}).then(function () { mrLater(800); }, toastErr);
  };
  $('mrPause').onclick = function () {
    api('/rapi/admin/mirror/pause', { off: !c.off }).then(function (j) { mrDraw(j); mrLoad(); }, toastErr);
  };
  $('mrChange').onclick = function () { pickSheet(s); };
}

// A drive with room goes on to the password; one without shows how much is missing.
function choose(s, d) {
  if (!d) return;
  if (!d.enough) {
    var need = Number(s.need) || 0;
    var short = Math.max(0, Math.ceil(need * 1.1 - (Number(d.free) || 0)));
    var sh = openSheet('<h3 class="stitle">' + esc(t('mr.notEnough')) + '</h3><p id="mrShort"></p>' +
      '<div class="btns"><button class="btn" data-ok>' + esc(t('common.close')) + '</button></div>');
    sh.querySelector('#mrShort').textContent = t('mr.shortT', { need: size(need), free: size(d.free), n: size(short) });
    sh.querySelector('[data-ok]').onclick = closeSheet;
    return;
  }
  passSheet(d);
}

function pickSheet(s) {
  var fit = (s.drives || []).filter(function (d) { return d.enough; });
  if (!fit.length) return toast(t('mr.noDrive'));
  var sh = openSheet('<h3 class="stitle">' + esc(t('mr.pick')) + '</h3><div class="list">' + driveButtons(fit) + '</div>');
  sh.querySelectorAll('.mrDrive').forEach(function (b) {
    b.onclick = function () { passSheet(fit[Number(b.getAttribute('data-i'))]); };
  });
}

function passSheet(d) {
  var sh = openSheet('<h3 class="stitle">' + esc(t('mr.passT')) + '</h3><p class="muted">' + esc(t('mr.passHint')) + '</p>' +
    '<p id="mrPassTo"></p><label class="field"><span>' + esc(t('mr.pass')) +
    '</span><input type="password" id="mrSetPass" autocomplete="current-password"></label>' +
    '<div class="btns"><button class="btn" data-cancel>' + esc(t('common.cancel')) + '</button><button class="btn primary" id="mrGo">' +
    esc(t('mr.go')) + '</button></div>');
  sh.querySelector('#mrPassTo').textContent = t('mr.to', { p: d.path });
  sh.querySelector('[data-cancel]').onclick = closeSheet;
  $('mrGo').onclick = function () {
    var go = $('mrGo');
    go.disabled = true;
    api('/rapi/admin/mirror/set', { dest: d.path, pass: $('mrSetPass').value }).then(function (j) {
      closeSheet();
      toast(t('mr.setDone'));
      mrDraw(j);
      mrLater(1500);
      if (hooks.admWarnLoad) hooks.admWarnLoad();
    }, function (e) {
      go.disabled = false;
      toastErr(e);
    });
  };
}

// Brings the card into view, or does so once its first status has drawn it.
hooks.mirrorCardShow = function () {
  var box = card();
  if (!box) return;
  if (box.hidden) MR.scroll = true;
  else box.scrollIntoView({ behavior: 'smooth', block: 'start' });
};

var before = hooks.admPage_storage;
hooks.admPage_storage = function (box) {
  if (before) before(box);
  box.insertAdjacentHTML('beforeend', '<div class="card" id="mrCard" hidden></div>');
  if (MR.last) mrDraw(MR.last);
  mrLoad();
};
