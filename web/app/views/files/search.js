// The search pane of the Files tab: the round search button over the folder browser, the
// query field, what the server understood as chips, the results with their terms marked,
// "load more", and a repeat every 8 s while the first index is still being built.
import { api } from '../../core/api.js';
import { esc, fmtBytes, q } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { LANG, t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { STR } from '../../core/strings.js';
import { TAB_LEAVE } from '../../shell/boot.js';
import { $ } from '../../ui/dom.js';
import { kindIcon, tabShown } from './browse.js';
import { endSelect, fileSheet } from './menu.js';

var REPEAT_MS = 8000;
// open: the pane shows; query: the search the results belong to; seq: the answer still wanted.
var S = { open: false, query: '', seq: 0, items: [], total: 0, terms: [], timer: 0 };

function paneHtml() {
  return '<div class="askbar"><input id="askQ" type="search" enterkeyhint="search" autocomplete="off" placeholder="' + esc(t('ask.findPh')) + '">' +
    '<button type="button" class="btn primary sm" id="askGo">' + esc(t('ask.go')) + '</button>' +
    '<button type="button" class="btn sm" id="askX">' + esc(t('common.cancel')) + '</button></div>' +
    '<p class="muted" id="askHint">' + esc(t('ask.findHint')) + '</p><div id="askRes"></div>';
}

function build() {
  var tab = $('tBrowse');
  if (!tab || $('brFind')) return;
  var fab = document.createElement('button');
  fab.type = 'button';
  fab.id = 'brFind';
  fab.className = 'findfab';
  fab.textContent = '🔍';
  fab.setAttribute('aria-label', t('ask.open'));
  fab.onclick = paneOpen;
  tab.appendChild(fab);
  var pane = document.createElement('div');
  pane.id = 'brSearch';
  pane.hidden = true;
  tab.appendChild(pane);
}

function paneOpen() {
  if (!ME) return;
  endSelect();
  var pane = $('brSearch');
  pane.innerHTML = paneHtml();
  pane.hidden = false;
  document.body.classList.add('brfind');
  S.open = true;
  S.query = '';
  S.seq++;
  window.scrollTo(0, 0);
  var inp = $('askQ');
  // Inside the click, so that a phone opens its keyboard.
  inp.focus();
  $('askGo').onclick = submit;
  $('askX').onclick = paneClose;
  inp.onkeydown = function (e) { if (e.key === 'Enter') submit(); };
  inp.oninput = function () { if (!inp.value.trim()) { $('askHint').hidden = false; $('askRes').innerHTML = ''; S.query = ''; S.seq++; stopRepeat(); } };
  var res = $('askRes');
  res.onclick = rowClick;
  // A thumbnail that fails to load is dropped (error events reach the pane only while capturing).
  res.addEventListener('error', function (e) { if (e.target.tagName === 'IMG') e.target.remove(); }, true);
}
function paneClose() {
  S.open = false;
  S.query = '';
  S.seq++;
  stopRepeat();
  var pane = $('brSearch');
  if (pane) { pane.hidden = true; pane.innerHTML = ''; }
  document.body.classList.remove('brfind');
}
function stopRepeat() { clearTimeout(S.timer); S.timer = 0; }

function submit() {
  var text = $('askQ').value.trim();
  if (!text) return;
  S.query = text;
  $('askHint').hidden = true;
  $('askRes').innerHTML = '<div class="spin"></div>';
  run(text);
}

function run(text) {
  stopRepeat();
  var seq = ++S.seq;
  api('/rapi/search?q=' + q(text)).then(function (j) {
    if (!S.open || seq !== S.seq || S.query !== text) return;
    S.items = j.items || [];
    S.total = j.total || 0;
    S.terms = (j.parsed && j.parsed.terms) || [];
    draw(j);
    if (j.indexing) {
      S.timer = setTimeout(function () {
        S.timer = 0;
        if (S.open && S.query === text && tabShown()) run(text);
      }, REPEAT_MS);
    }
  }, function (e) {
    if (!S.open || seq !== S.seq) return;
    $('askRes').innerHTML = '<p class="errline" id="askErr">' + esc(e && e.message ? e.message : String(e)) + '</p>';
  });
}

function kindName(k) {
  var key = 'kind.' + k, tab = STR[LANG] || {};
  return Object.prototype.hasOwnProperty.call(tab, key) || Object.prototype.hasOwnProperty.call(STR['zh-TW'], key) ? t(key) : '';
}
function chips(parsed) {
  parsed = parsed || {};
  var out = [];
  var add = function (s) { if (s && out.indexOf(s) < 0) out.push(s); };
  add(parsed.date || '');
  (parsed.kinds || []).forEach(function (k) { add(kindName(k)); });
  (parsed.terms || []).forEach(add);
  return out;
}

function draw(j) {
  var res = $('askRes');
  var understood = chips(j.parsed);
  var html = '<p class="askhead" id="askN">' + esc(t('ask.n', { n: S.total.toLocaleString() }));
  if (understood.length) {
    html += ' · ' + esc(t('ask.understood')) + '<span id="askChips">' + understood.map(function (c) { return '<span class="chip">' + esc(c) + '</span>'; }).join('') + '</span>';
  }
  html += '</p>';
  if (j.indexing) html += '<p class="infobox" id="askIdx">' + esc(t('ask.indexing')) + '</p>';
  if (!S.items.length) {
    res.innerHTML = html + '<p class="card center muted" id="askNone">' + esc(t('ask.none')) + '</p>';
    return;
  }
  res.innerHTML = html + '<div class="card list" id="askList">' + S.items.map(rowHtml).join('') + '</div><div id="askMoreBox"></div>';
  moreDraw();
}
function moreDraw() {
  var box = $('askMoreBox');
  if (!box) return;
  var left = S.total - S.items.length;
  box.innerHTML = left > 0 ? '<button type="button" class="btn wide" id="askMore">' + esc(t('ask.more', { n: left.toLocaleString() })) + '</button>' : '';
  if (left > 0) $('askMore').onclick = more;
}
function more() {
  var text = S.query, seq = S.seq, from = S.items.length;
  $('askMore').disabled = true;
  api('/rapi/search?q=' + q(text) + '&off=' + from).then(function (j) {
    if (!S.open || seq !== S.seq || S.query !== text || S.items.length !== from) return;
    var add = j.items || [];
    S.items = S.items.concat(add);
    S.total = j.total || S.total;
    $('askList').insertAdjacentHTML('beforeend', add.map(function (it, i) { return rowHtml(it, from + i); }).join(''));
    moreDraw();
  }, function (e) {
    if (!S.open || seq !== S.seq) return;
    $('askMoreBox').innerHTML = '<p class="errline" id="askErr">' + esc(e && e.message ? e.message : String(e)) + '</p>';
  });
}

// The text with every term marked, matched without regard to case.
function marked(text) {
  text = String(text || '');
  var terms = S.terms.filter(Boolean).map(function (x) { return x.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'); });
  if (!terms.length) return esc(text);
  var re = new RegExp('(' + terms.join('|') + ')', 'gi');
  return text.split(re).map(function (part, i) { return i % 2 ? '<mark>' + esc(part) + '</mark>' : esc(part); }).join('');
}

function rowHtml(it, i) {
  var pic = it.kind === 'image'
    ? '<img loading="lazy" alt="" src="/rapi/thumb?size=320&amp;path=' + esc(q(it.path)) + '">'
    : kindIcon(it.kind);
  var line = [it.dir || '/', fmtBytes(it.size), it.mtime].filter(Boolean).join(' · ');
  var extra = it.snippet || it.caption || '';
  var why = (it.why || []).map(function (w) {
    return '<span class="chip">' + esc(w === 'AI 描述' ? t('why.caption') : w) + '</span>';
  }).join('');
  return '<button type="button" class="row askrow" data-ai="' + i + '"><span class="ico">' + pic + '</span><span class="tx"><b class="nm">' +
    marked(it.name) + '</b><span class="muted">' + esc(line) + '</span>' + (extra ? '<span class="snip">' + marked(extra) + '</span>' : '') +
    (why ? '<span class="why">' + why + '</span>' : '') + '</span></button>';
}

function rowClick(e) {
  var row = e.target.closest && e.target.closest('[data-ai]');
  if (!row) return;
  var it = S.items[Number(row.getAttribute('data-ai'))];
  if (!it) return;
  // A row found through a no-download share carries noDl; the viewer's one flag covers its
  // whole list, so a list holding such a photo offers no download at all.
  var photos = S.items.filter(function (x) { return x.kind === 'image'; });
  if (it.kind === 'image' && hooks.photoView) return hooks.photoView(photos, it, { noDl: photos.some(function (x) { return !!x.noDl; }) });
  var own = { noDl: !!it.noDl };
  if ((it.kind === 'video' || it.kind === 'audio') && hooks.mediaSheet) return hooks.mediaSheet(it, own);
  if (it.kind !== 'image' && it.kind !== 'video' && it.kind !== 'audio' && hooks.docView) return hooks.docView(it, own);
  fileSheet(it, own);
}

build();
var leave = TAB_LEAVE.tBrowse;
TAB_LEAVE.tBrowse = function () {
  if (leave) leave();
  stopRepeat();
};

export { paneClose, paneOpen };
