// Uploads into the open folder: the upload button and its choice sheet, file and folder
// picking, drops anywhere on the page, the "preparing" sheet on phones, and the companion
// app's own folder upload with its progress panel.
import { APP, DEV_KIND, IN_APP, appSend } from '../../core/bridge.js';
import { esc, pad2, q } from '../../core/format.js';
import { t } from '../../core/lang.js';
import { $, h } from '../../ui/dom.js';
import { closeSheet, openSheet } from '../../ui/sheets.js';
import { toast } from '../../ui/toast.js';
import { browserFolders, chunkSend, dotFree, droppedFiles, hasFiles, upPanel, upRunning } from '../../ui/upload.js';
import { BR, isNas, isSpecial } from './state.js';
import { isCard, mayUpload, reload, tabShown } from './browse.js';

function folderOpen() { return !!BR.path && !isSpecial(BR.path) && (BR.mode === 'files' || BR.mode === 'album'); }
function uploadShown() {
  return (mayUpload() || isNas(BR.path)) && folderOpen() && BR.writable && tabShown() && !isCard();
}
function appFolders() { return IN_APP && APP.build >= 98; }
function uploadButton() {
  if (APPUP.panel) return appPanel();
  if (!appFolders() && !browserFolders()) return pickFiles(false);
  var sh = openSheet('<h3 class="stitle nm">' + esc(t('up.title', { name: BR.title })) + '</h3><div class="choices">' +
    '<button type="button" class="choice" id="upFiles">' + esc(t('up.files')) + '</button><button type="button" class="choice" id="upDir">' +
    esc(t('up.folder')) + '</button><button type="button" class="choice" id="upX">' + esc(t('common.cancel')) + '</button></div><p class="muted small">' +
    esc(t('upf.hint')) + '</p>');
  sh.querySelector('#upX').onclick = closeSheet;
  sh.querySelector('#upFiles').onclick = function () { closeSheet(); pickFiles(false); };
  sh.querySelector('#upDir').onclick = function () {
    closeSheet();
    if (appFolders()) return appFolderStart();
    pickFiles(true);
  };
}

// --- picking in the browser ---
var PREP = { timer: 0, at: 0, away: false, on: false };
function prepHide() {
  clearInterval(PREP.timer);
  PREP.timer = 0;
  if (PREP.on) { PREP.on = false; if ($('prepBox')) closeSheet(); }
}
function prepShow() {
  if (PREP.on) return;
  PREP.on = true;
  openSheet('<div id="prepBox" class="center"><h3 class="stitle">' + esc(t('prep.title')) + '</h3><div class="spin"></div><p>' + esc(t('prep.text')) +
    '</p><p class="code" id="prepClock">0:00</p><p class="muted small">' + esc(t('prep.hint')) + '</p><div class="btns"><button type="button" class="btn" id="prepHide">' +
    esc(t('prep.hide')) + '</button></div></div>', function () { PREP.on = false; clearInterval(PREP.timer); });
  $('prepHide').onclick = closeSheet;
  PREP.timer = setInterval(function () {
    var el = $('prepClock'), s = Math.floor((Date.now() - PREP.at) / 1000);
    if (el) el.textContent = Math.floor(s / 60) + ':' + pad2(s % 60);
  }, 1000);
}
function pickFiles(dir) {
  var inp = h('input');
  inp.type = 'file';
  inp.multiple = true;
  if (dir) inp.webkitdirectory = true;
  inp.style.display = 'none';
  document.body.appendChild(inp);
  PREP.at = Date.now();
  PREP.away = false;
  var phone = DEV_KIND !== 'pc';
  var away = function () { PREP.away = true; };
  var back = function () { if (PREP.away && !document.hidden && phone && inp.isConnected) prepShow(); };
  var stop = function () {
    window.removeEventListener('blur', away);
    window.removeEventListener('focus', back);
    document.removeEventListener('visibilitychange', vis);
    inp.remove();
  };
  var vis = function () { if (document.hidden) away(); else back(); };
  if (phone) {
    window.addEventListener('blur', away);
    window.addEventListener('focus', back);
    document.addEventListener('visibilitychange', vis);
  }
  inp.onchange = function () {
    var timing = Date.now() - PREP.at;
    var files = Array.prototype.slice.call(inp.files || []);
    stop();
    prepHide();
    files.forEach(function (f) {
      var rel = f.webkitRelativePath || '';
      f._sub = rel ? rel.split('/').slice(0, -1).join('/') : '';
    });
    files = files.filter(dotFree);
    if (files.length) startUpload(files, timing);
  };
  inp.addEventListener('cancel', function () { stop(); prepHide(); });
  inp.click();
}

// Uploads into the folder now shown; the folder is redrawn after each pass when still open.
function startUpload(files, timing) {
  if (upRunning()) return toast(t('up.busy'), true);
  var dir = BR.path;
  return upPanel({
    files: files, title: t('up.title', { name: BR.title }), timing: timing || 0,
    send: function (item, show) {
      var f = item.file, mt = f.lastModified || 0;
      var url = function (off, total) {
        return '/rapi/upload?dir=' + q(dir) + '&sub=' + q(f._sub || '') + '&name=' + q(f.name) + '&id=' + item.id + '&offset=' + off +
          '&total=' + total + '&mtime=' + mt;
      };
      return chunkSend(f, url, show, item).then(function (j) { return j.name; });
    },
    // A folder shown as a photo wall is drawn again too.
    end: function () { if (BR.path === dir && (BR.mode === 'files' || BR.mode === 'album')) reload(); },
  });
}

// --- drops anywhere on the page ---
var DD = { over: null, timer: 0 };
function dropOk() {
  return tabShown() && folderOpen() && BR.writable && !isCard() && !upRunning() && !BR.sel && !APPUP.panel;
}
function overlay(on) {
  clearTimeout(DD.timer);
  if (!DD.over) {
    DD.over = h('div', 'ddover');
    DD.over.id = 'ddOver';
    DD.over.appendChild(h('div', 'ddbox'));
    document.body.appendChild(DD.over);
  }
  if (on) {
    var ok = dropOk();
    DD.over.className = 'ddover on' + (ok ? '' : ' cant');
    DD.over.firstChild.textContent = ok ? t('dd.drop', { name: BR.title }) : t('dd.cant');
    DD.timer = setTimeout(function () { overlay(false); }, 250);
  } else DD.over.className = 'ddover';
}
function onDrop(e) {
  if (!hasFiles(e)) return;
  e.preventDefault();
  overlay(false);
  if (!dropOk()) return toast(t('dd.cant'), true);
  droppedFiles(e.dataTransfer, function () { toast(t('dd.reading')); }).then(function (files) {
    if (files.length) startUpload(files, 0);
  });
}
window.addEventListener('dragover', function (e) { if (!hasFiles(e)) return; e.preventDefault(); overlay(true); });
window.addEventListener('dragenter', function (e) { if (hasFiles(e)) { e.preventDefault(); overlay(true); } });
window.addEventListener('drop', onDrop);

// --- the companion app's folder upload ---
var APPUP = { dir: '', at: 0, started: false, panel: false, last: null };
function appFolderStart() {
  APPUP.dir = BR.path;
  APPUP.at = Date.now();
  APPUP.started = false;
  appSend({ t: 'upFolder', dir: BR.path });
}
function appPanel() {
  var d = APPUP.last || {};
  var pct = d.total ? Math.floor(100 * (d.sent || 0) / d.total) : 0;
  var line = d.state === 'wait' ? t('up.autoIn', { s: d.secs || 0 }) : t('upf.run', { name: d.name || '', i: d.i || 0, n: d.n || 0, pct: pct });
  if ($('upfBox')) {
    $('upfLine').textContent = line;
    $('upfBar').style.width = pct + '%';
    $('upfFile').textContent = d.file || '';
    return;
  }
  openSheet('<div id="upfBox"><h3 class="stitle nm">' + esc(t('up.title', { name: d.name || '' })) + '</h3><p id="upfLine">' + esc(line) +
    '</p><div class="pbar"><i id="upfBar" style="width:' + pct + '%"></i></div><p class="muted small nm" id="upfFile">' + esc(d.file || '') +
    '</p><div class="btns"><button type="button" class="btn danger" id="upfStop">' + esc(t('upf.stop')) + '</button><button type="button" class="btn" id="upfX">' +
    esc(t('common.close')) + '</button></div></div>');
  $('upfStop').onclick = function () { appSend({ t: 'upFolderCancel' }); };
  $('upfX').onclick = closeSheet;
}
// Progress events of a folder upload the app runs itself.
function appUpEvent(d) {
  d = d || {};
  if (!APPUP.started && APPUP.at && Date.now() - APPUP.at > 600000) APPUP.at = 0;
  if (d.state === 'running' || d.state === 'wait') {
    APPUP.started = true;
    APPUP.last = d;
    APPUP.panel = true;
    if (!$('upfBox') && tabShown() && !document.querySelector('#backdrop.on')) return appPanel();
    if ($('upfBox')) appPanel();
    return;
  }
  APPUP.panel = false;
  APPUP.started = false;
  APPUP.at = 0;
  if ($('upfBox')) closeSheet();
  var n = d.n || 0, bad = d.fail || 0;
  if (d.state === 'canceled') toast(t('upf.canceled'));
  else if (!n) toast(t('upf.empty'));
  else if (bad) toast(t('upf.someFail', { n: n - bad, m: bad }), true);
  else toast(t('upf.done', { n: n }));
  if (folderOpen()) reload();
  if (d.resumable > 0) {
    var sh = openSheet('<h3 class="stitle">' + esc(t('upf.someFail', { n: n - bad, m: bad })) + '</h3><div class="btns"><button type="button" class="btn primary" id="upfRes">' +
      esc(t('up.resumeAll', { n: d.resumable })) + '</button><button type="button" class="btn" id="upfResX">' + esc(t('common.close')) + '</button></div>');
    sh.querySelector('#upfRes').onclick = function () { closeSheet(); appSend({ t: 'upFolderResume' }); };
    sh.querySelector('#upfResX').onclick = closeSheet;
  }
}

export { appUpEvent, startUpload, uploadButton, uploadShown };
