// The Downloads tab: links to fetch into a folder, the download settings and the job list,
// refreshed every 1.5 s while something is active (else every 6 s) as long as the tab shows.
import { api, errText } from '../core/api.js';
import { IN_APP } from '../core/bridge.js';
import { esc, fmtBytes } from '../core/format.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { hooks } from '../core/hooks.js';
import { $ } from '../ui/dom.js';
import { pathLabel } from '../ui/picker.js';
import { toast, toastErr } from '../ui/toast.js';
import { TAB_LEAVE, TAB_LOAD, showTab, tabNow } from '../shell/boot.js';
import { openDir } from './files/browse.js';
import { pickDest } from './files/dest.js';

var DL = { dest: '', timer: 0, gen: 0, drawn: false, list: null, draws: 0 };

function opt(v, key) { return '<option value="' + v + '">' + esc(t(key)) + '</option>'; }

function skeleton() {
  var sec = $('tDl');
  sec.innerHTML = '<h1>' + esc(t('tab.dl')) + '</h1><div class="card dlform">' +
    '<p class="muted" id="dlNote">' + esc(t('dm.note')) + '</p>' +
    '<label class="field"><span>' + esc(t('dm.links')) + '</span><textarea id="dlUrls" rows="3" autocomplete="off" spellcheck="false"></textarea></label>' +
    '<div class="field"><span>' + esc(t('dm.saveTo')) + '</span><div class="inrow"><b class="pathlbl" id="dlDest"></b>' +
    '<button type="button" class="btn sm" id="dlPick">' + esc(t('dm.change')) + '</button></div></div>' +
    '<div class="inrow dlprefs"><label class="field"><span>' + esc(t('dm.conc')) + '</span><select id="dlConc">' +
    [1, 2, 3, 4, 5].map(function (n) { return '<option value="' + n + '">' + n + '</option>'; }).join('') + '</select></label>' +
    '<label class="field"><span>' + esc(t('dm.conn')) + '</span><select id="dlThreads">' + opt(1, 'dm.t1') + opt(4, 'dm.t4') + opt(8, 'dm.t8') +
    '</select></label></div><p class="muted" id="dlHint">' + esc(t('dm.hint')) + '</p>' +
    '<div id="dlSocial" hidden><p class="muted" id="dlSocialHint"></p>' +
    '<label class="field"><span>' + esc(t('dm.socialKind')) + '</span><select id="dlAudio">' +
    '<option value="0">' + esc(t('dm.video')) + '</option><option value="1">' + esc(t('dm.audioOnly')) + '</option></select></label>' +
    '<div class="field"><span>' + esc(t('dm.socialTo')) + '</span><div class="inrow"><b class="pathlbl" id="dlSocialDest"></b>' +
    '<button type="button" class="btn sm" id="dlSocialPick">' + esc(t('dm.change')) + '</button>' +
    '<button type="button" class="btn sm" id="dlSocialReset" hidden>' + esc(t('dm.useSame')) + '</button></div></div></div>' +
    '<button type="button" class="btn primary wide" id="dlStart">' + esc(t('dm.start')) + '</button></div>' +
    '<div id="dlList"></div>';
  $('dlPick').onclick = function () {
    pickDest(t('dm.saveTo'), t('dm.useHere')).then(function (p) { if (p) { DL.dest = p; destDraw(); } });
  };
  $('dlConc').onchange = prefsSend;
  $('dlThreads').onchange = prefsSend;
  $('dlAudio').onchange = function () { prefsPost({ audio: $('dlAudio').value === '1' }); };
  $('dlSocialPick').onclick = function () {
    pickDest(t('dm.socialTo'), t('dm.useHere')).then(function (p) { if (p) prefsPost({ socialDest: p }); });
  };
  $('dlSocialReset').onclick = function () { prefsPost({ socialDest: '' }); };
  $('dlStart').onclick = start;
  $('dlList').onclick = listClick;
  DL.drawn = true;
}

function destDraw() { $('dlDest').textContent = DL.dest ? pathLabel(DL.dest) : t('dm.noDest'); }

function prefsPost(body) {
  return api('/rapi/dl/prefs', body).then(function () { toast(t('dm.prefsSaved')); refresh(); }, toastErr);
}
function prefsSend() { prefsPost({ concurrent: Number($('dlConc').value), threads: Number($('dlThreads').value) }); }

function start() {
  var box = $('dlUrls'), text = box.value.trim();
  if (!text) return box.focus();
  if (!DL.dest) return toast(t('dm.noDest'), true);
  var b = $('dlStart');
  b.disabled = true;
  api('/rapi/dl/add', { urls: text, dest: DL.dest }).then(function (r) {
    b.disabled = false;
    box.value = '';
    toast(t('dl.added', { n: (r.ids || []).length }));
    refresh();
  }, function (e) { b.disabled = false; toastErr(e); });
}

// Puts a stored value into a choice unless the person is on it.
function choice(id, v) {
  var el = $(id);
  if (el && document.activeElement !== el) el.value = String(v);
}

function prefsDraw(j) {
  var p = j.prefs || {};
  choice('dlConc', p.concurrent || 2);
  choice('dlThreads', p.threads || 1);
  choice('dlAudio', p.audio ? '1' : '0');
  var social = !!j.social && !IN_APP;
  $('dlSocial').hidden = !social;
  if (!social) return;
  $('dlSocialHint').textContent = t('dm.social', { v: j.maxVideos, i: j.maxImages });
  $('dlSocialDest').textContent = p.socialDest ? pathLabel(p.socialDest) : t('dm.sameAbove');
  $('dlSocialReset').hidden = !p.socialDest;
}

function statusText(it) {
  if (it.status === 'error') return errText(it.err);
  return t('dm.s.' + it.status);
}
function pct(it) { return it.size > 0 ? Math.min(100, Math.round(100 * it.got / it.size)) : 0; }

function itemLine(it) {
  var parts = [];
  if (it.status === 'running') {
    var got = fmtBytes(it.got || 0);
    if (it.size > 0) got += ' / ' + fmtBytes(it.size) + ' (' + pct(it) + '%)';
    parts.push(got);
    if (it.speed) parts.push(fmtBytes(it.speed) + '/s');
  }
  if (it.status === 'done') {
    if (it.size > 0) parts.push(fmtBytes(it.size));
    if (it.files > 1) parts.push(t('dm.files', { n: it.files }));
  }
  if (it.threads > 1) parts.push(t('dm.conns', { n: it.threads }));
  parts.push(t('dm.to', { d: it.destName }));
  return (it.audio ? t('dm.audio') : '') + statusText(it) + ' · ' + parts.join(' · ');
}

function itemHtml(it, i) {
  var btns = [];
  if (it.status === 'running' || it.status === 'queued') btns.push(['pause', 'dm.pause']);
  if (it.status === 'paused' || it.status === 'error') btns.push(['resume', 'dm.resume']);
  if (it.status === 'done') btns.push(['open', 'dm.open'], ['remove', 'dm.remove']);
  else btns.push(['cancel', 'dm.cancel']);
  var bar = it.status === 'running' || it.status === 'paused' ?
    '<div class="pbar"><i style="width:' + pct(it) + '%"></i></div>' : '';
  return '<div class="row dljob" data-i="' + i + '" data-status="' + esc(it.status) + '"><div class="tx"><b class="nm">' + esc(it.name) +
    '</b><small class="muted dlline' + (it.status === 'error' ? ' errline' : '') + '">' + esc(itemLine(it)) + '</small>' + bar +
    '<div class="btns">' + btns.map(function (b) {
      return '<button type="button" class="btn sm' + (b[0] === 'cancel' ? ' danger' : '') + '" data-act="' + b[0] + '">' + esc(t(b[1])) + '</button>';
    }).join('') + '</div></div></div>';
}

function listDraw(j) {
  var items = j.items || [];
  DL.list = items;
  var box = $('dlList');
  if (!items.length) { box.innerHTML = '<p class="muted center" id="dlEmpty">' + esc(t('dm.empty')) + '</p>'; return; }
  var head = esc(t('dm.mine')) + (j.active ? esc(t('dm.active', { n: j.active })) : '');
  var done = items.some(function (it) { return it.status === 'done'; });
  box.innerHTML = '<div class="lhead"><b id="dlHead">' + head + '</b>' +
    (done ? '<button type="button" class="btn sm" data-act="clear">' + esc(t('dm.clear')) + '</button>' : '') + '</div>' +
    '<div class="list">' + items.map(itemHtml).join('') + '</div>';
}

function listClick(e) {
  var b = e.target.closest && e.target.closest('[data-act]');
  if (!b) return;
  var act = b.getAttribute('data-act');
  if (act === 'clear') return api('/rapi/dl/clear', {}).then(refresh, toastErr);
  var row = b.closest('[data-i]'), it = row && DL.list && DL.list[Number(row.getAttribute('data-i'))];
  if (!it) return;
  if (act === 'open') {
    showTab('tBrowse');
    return openDir(it.openDir || it.dest);
  }
  api('/rapi/dl/action', { id: it.id, act: act }).then(refresh, toastErr);
}

// One refresh, then the next one while the tab shows; a newer refresh replaces the plan.
function refresh() {
  var gen = ++DL.gen;
  clearTimeout(DL.timer);
  return api('/rapi/dl/list').then(function (j) {
    if (gen !== DL.gen || tabNow() !== 'tDl') return;
    prefsDraw(j);
    listDraw(j);
    // Counts the drawn refreshes, for a test that moves the page's clock.
    $('dlList').setAttribute('data-n', String(++DL.draws));
    plan(gen, j.active ? 1500 : 6000);
  }, function (e) {
    if (gen !== DL.gen || tabNow() !== 'tDl') return;
    $('dlList').innerHTML = '<p class="errline">' + esc(e.message) + '</p>';
    plan(gen, 6000);
  });
}
function plan(gen, ms) {
  clearTimeout(DL.timer);
  DL.timer = setTimeout(function () { if (gen === DL.gen && tabNow() === 'tDl') refresh(); }, ms);
}

function dlLoad() {
  if (!DL.drawn) skeleton();
  if (!DL.dest && ME && ME.root) DL.dest = ME.root;
  destDraw();
  refresh();
}

// Opens the tab with a folder as the destination (the file browser's download button).
function dlOpen(folder) {
  if (folder) DL.dest = folder;
  showTab('tDl');
  if (DL.drawn) destDraw();
}

TAB_LOAD.tDl = dlLoad;
TAB_LEAVE.tDl = function () { DL.gen++; clearTimeout(DL.timer); };
hooks.dlDest = function () { return DL.dest; };
hooks.dlOpen = dlOpen;

export { dlOpen };
