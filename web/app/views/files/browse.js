// The Files tab: the screen frame, the roots screen, opening and going back, the filter bar and
// the favourite star. The panes draw into #brBody: the listing and the collection (listing.js),
// the trash (trash.js) and the frames of views still to come.
import { api } from '../../core/api.js';
import { esc, q, thumb } from '../../core/format.js';
import { hooks } from '../../core/hooks.js';
import { t } from '../../core/lang.js';
import { ME } from '../../core/session.js';
import { TAB_LOAD } from '../../shell/boot.js';
import { $ } from '../../ui/dom.js';
import { toast, toastErr } from '../../ui/toast.js';
import { BR, CLASSES, baseName, current, isNas, isSpecial, lower, nextSeq, parseShow, saveShow, showFor, showText, wallShow } from './state.js';
import { collLoad, listLoad } from './listing.js';
import { endSelect, newFolder, openFile, selectStart } from './menu.js';
import { TAB_BACK, TAB_REFRESH } from '../../shell/native.js';
import { nasRowHtml, nasUnlock, nasWire } from './nas.js';
import { trashLoad } from './trash.js';
import { appUpEvent, uploadButton, uploadShown } from './upload.js';

var KIND_ICON = { folder: '📁', image: '🖼️', video: '🎬', audio: '🎵', pdf: '📕', doc: '📄', zip: '🗜️', file: '📄' };
function kindIcon(k) { return KIND_ICON[k] || '📄'; }

function body() { return $('brBody'); }
function bodyHtml(html) { var b = body(); if (b) b.innerHTML = html; return b; }
function bodyErr(e) {
  bodyHtml('<p class="errline" id="brErr">' + esc(e && e.message ? e.message : String(e)) + '</p>');
  if (e && e.code === 'smbNeedPass' && isNas(BR.path)) needPassOffer();
}
// A network share that forgot its password (after a restart): the listing offers to connect,
// and draws the folder again once it is unlocked.
function needPassOffer() {
  var path = BR.path, seq = BR.seq;
  var go = document.createElement('button');
  go.type = 'button';
  go.className = 'btn primary';
  go.id = 'brConnect';
  go.textContent = t('nas.connect');
  body().appendChild(go);
  go.onclick = function () {
    var mounts = (BR.roots && BR.roots.mounts) || [];
    var has = function (list) {
      return list.find(function (m) { return m.path && lower(path).indexOf(lower(m.path)) === 0; });
    };
    var found = has(mounts);
    (found ? Promise.resolve(found) : api('/rapi/smb/list').then(function (j) { return has((j && j.items) || []); })).then(function (m) {
      if (!m) return;
      nasUnlock(m).then(function (ok) {
        if (ok && BR.path === path && BR.seq === seq) reload();
      });
    }, toastErr);
  };
}
function spinner() { bodyHtml('<div class="spin"></div>'); }

function isCard() { return BR.mode === 'allphotos' || BR.mode === 'alldocs'; }
function hasRoot() { return !!(ME && ME.root); }
function mayUpload() { return !!ME && (ME.role === 'admin' || !!ME.canUpload); }
function tabShown() { var s = $('tBrowse'); return !!s && !s.hidden; }

// --- head: back, title, star, actions, filter bar ---
function headDraw() {
  var roots = !BR.path && BR.mode === 'roots';
  $('brBack').hidden = roots;
  $('brTitle').textContent = roots ? t('br.title') : BR.title || baseName(BR.path);
  var star = $('brStar');
  var starOk = !roots && !isCard() && !isSpecial(BR.path) && !isNas(BR.path) && (BR.mode === 'files' || BR.mode === 'album');
  star.hidden = !starOk;
  if (starOk) {
    var on = BR.favs.indexOf(lower(BR.path)) >= 0;
    star.textContent = on ? '★' : '☆';
    star.classList.toggle('on', on);
    star.setAttribute('aria-label', t(on ? 'br.favRemove' : 'br.favAdd'));
  }
  $('brNew').hidden = !(roots ? hasRoot() && mayUpload() : BR.mode === 'files' && BR.writable && !isSpecial(BR.path));
  $('brSel').hidden = !((BR.mode === 'files' && BR.writable && !isSpecial(BR.path)) || (BR.mode === 'allphotos' && hasRoot()));
  $('brUp').hidden = !uploadShown();
  $('brDl').hidden = !(hooks.dlOpen && BR.mode === 'files' && BR.writable && !isSpecial(BR.path));
  filterDraw();
}
function filterDraw() {
  var bar = $('brFilter');
  var on = !!BR.path && !isSpecial(BR.path) && !isCard() && (BR.mode === 'files' || BR.mode === 'album');
  bar.hidden = !on;
  if (!on) return;
  var set = parseShow(BR.show), all = BR.show === 'all';
  bar.innerHTML = ['all'].concat(CLASSES).map(function (c) {
    var lit = c === 'all' ? all : !all && set.indexOf(c) >= 0;
    return '<button type="button" class="fchip' + (lit ? ' on' : '') + '" data-show="' + c + '">' + esc(t('br.show.' + c)) + '</button>';
  }).join('');
}
function filterPick(c) {
  var set = parseShow(BR.show), all = BR.show === 'all';
  if (c === 'all') set = CLASSES.slice();
  // From the photo wall, documents or other files make a listing of only that class.
  else if (all || (wallShow(BR.show) && (c === 'doc' || c === 'other'))) set = [c];
  else if (set.indexOf(c) >= 0) set = set.filter(function (x) { return x !== c; });
  else set.push(c);
  var next = showText(set);
  BR.show = next;
  saveShow(BR.path, next);
  BR.mode = wallShow(next) ? 'album' : 'files';
  screenLoad();
}

// --- opening and going back ---
function here() { return { path: BR.path, title: BR.title, mode: BR.mode, fixed: BR.fixed }; }
function enter(e) {
  BR.path = e.path || '';
  BR.title = e.title || '';
  BR.fixed = e.fixed || '';
  BR.show = e.fixed || (BR.path && !isSpecial(BR.path) ? showFor(BR.path) : 'all');
  BR.mode = e.mode || (wallShow(BR.show) ? 'album' : 'files');
  BR.writable = false;
  BR.noDl = false;
  if (!BR.path && BR.mode === 'roots') return rootsScreen();
  screenLoad();
  window.scrollTo(0, 0);
}
// Opens a folder (or a "::" screen) on top of the current one.
function openDir(path, title, mode, fixed) {
  BR.stack.push(here());
  enter({ path: path, title: title || baseName(path), mode: mode, fixed: fixed });
}
function goBack() {
  if (!BR.stack.length) return rootsScreen();
  var e = BR.stack.pop();
  if (!e.path && (!e.mode || e.mode === 'roots')) return rootsScreen();
  enter(e);
}
// Up one level for the app's back gesture; false at the top.
function goUp() {
  if (!BR.path && BR.mode === 'roots') return false;
  goBack();
  return true;
}

function screenLoad() {
  endSelect();
  headDraw();
  var seq = nextSeq();
  if (BR.mode === 'alltrash') return trashLoad(seq);
  if (BR.mode === 'alldocs') return collLoad(seq);
  if (BR.mode === 'files') return listLoad(seq);
  if (BR.mode === 'albums' || BR.mode === 'albumone') return frameDraw('albums', seq);
  return frameDraw('wall', seq);
}
function reload() {
  if (!BR.path && BR.mode === 'roots') return rootsScreen();
  screenLoad();
}

// The photo wall and the album screens are drawn by their own views; until those exist the
// screen shows its frame.
function frameDraw(kind, seq) {
  var hook = kind === 'albums' ? hooks.albumsScreen : hooks.photoWall;
  if (hook) return hook(body(), { path: BR.path, mode: BR.mode, show: BR.show, seq: seq });
  bodyHtml('<div class="card center muted brframe" id="brFrame" data-frame="' + kind + '">' + esc(t('br.frame.' + kind)) + '</div>');
  if (kind === 'wall' && BR.mode === 'album') {
    api('/rapi/list?path=' + q(BR.path)).then(function (j) {
      if (!current(seq)) return;
      BR.writable = !!j.writable;
      BR.noDl = !!j.noDl;
      headDraw();
    }, function () {});
  }
}

// --- the roots screen ---
function rootsScreen() {
  endSelect();
  BR.path = '';
  BR.title = '';
  BR.stack = [];
  BR.mode = 'roots';
  BR.fixed = '';
  BR.show = 'all';
  BR.writable = false;
  BR.drawn = true;
  BR.stale = false;
  headDraw();
  // The number comes first: the recent strip of a roots screen drawn from memory keeps it.
  var seq = nextSeq();
  if (BR.roots) rootsDraw(BR.roots); else spinner();
  api('/rapi/roots').then(function (j) {
    if (!current(seq)) return;
    var key = JSON.stringify(j);
    if (key === BR.rootsKey) return;
    BR.rootsKey = key;
    BR.roots = j;
    rootsDraw(j);
  }, function (e) { if (current(seq)) bodyErr(e); });
}

function rootsOf(j, kinds) { return (j.items || []).filter(function (it) { return kinds.indexOf(it.kind) >= 0; }); }
// The root the cards open: the device's own, else the first own root, else the photo source.
function cardRoot(j) {
  if (hasRoot()) return ME.root;
  var own = rootsOf(j, ['home', 'share'])[0];
  if (own) return own.path;
  var src = photoSource(j);
  return src ? src.path : '';
}
function photoSource(j) {
  var favs = rootsOf(j, ['fav']);
  return favs.find(function (f) { return f.key === 'photo'; }) ||
    favs.find(function (f) { return /相簿|照片|相片|photo|album|写真/i.test(f.name || ''); }) ||
    rootsOf(j, ['home', 'share'])[0] || favs[0] || null;
}

function rowHtml(it, i, extra) {
  var sub = '';
  if (it.kind === 'shared') {
    var parts = [t('br.from', { name: it.from || '' }), t(it.perm === 'rw' ? 'br.permRw' : 'br.permRo')];
    if (it.noDl) parts.push(t('br.noDl'));
    sub = parts.join(' · ');
  } else if (it.kind === 'member') sub = it.from ? t('br.memberOf', { name: it.from }) : '';
  var icon = it.kind === 'shared' ? kindIcon(it.fkind === 'folder' || !it.fkind ? 'folder' : it.fkind) : it.kind === 'fav' ? '★' : '📁';
  return '<div class="rrow" data-root="' + i + '"><button type="button" class="row" data-open="' + i + '"><span class="ico">' + icon +
    '</span><span class="tx"><b class="nm">' + esc(it.name || baseName(it.path)) + '</b>' + (sub ? '<span class="muted">' + esc(sub) + '</span>' : '') +
    '</span><span class="chev">›</span></button>' + (extra || '') + '</div>';
}
function section(id, key, rows) {
  return '<h4 class="group" data-sec="' + id + '">' + esc(t(key)) + '</h4><div class="card list" id="rs_' + id + '">' + rows + '</div>';
}

function rootsDraw(j) {
  var items = j.items || [];
  BR.favs = rootsOf(j, ['fav']).map(function (f) { return lower(f.path); });
  var idx = function (it) { return items.indexOf(it); };
  var html = '<div class="cards" data-sec="cards">' + ['photo', 'video', 'doc'].concat(hasRoot() ? ['albums'] : []).map(function (c) {
    return '<button type="button" class="bcard c-' + c + '" data-card="' + c + '"><span class="ico">' +
      ({ photo: '🖼️', video: '🎬', doc: '📄', albums: '📚' })[c] + '</span><span>' + esc(t('br.card.' + c)) + '</span></button>';
  }).join('') + '</div>';
  html += '<h4 class="group" data-sec="recent">' + esc(t('br.recent')) + '</h4><div class="card strip" id="brRecent"><div class="spin"></div></div>';
  if (hooks.vaultRow && ME && ME.policy && ME.policy.vault !== false) html += '<div class="card list" data-sec="vault" id="brVault"></div>';
  var favs = rootsOf(j, ['fav']);
  html += section('favs', 'br.favs', favs.map(function (f) {
    return rowHtml(f, idx(f), '<button type="button" class="rm" data-unfav="' + idx(f) + '" aria-label="' + esc(t('br.favRemove')) + '">✕</button>');
  }).join('') + '<button type="button" class="row link" id="brFavReset">' + esc(t('br.favReset')) + '</button>');
  var mine = rootsOf(j, ['home', 'share']);
  if (mine.length) html += section('mine', 'br.mine', mine.map(function (it) { return rowHtml(it, idx(it)); }).join(''));
  var members = rootsOf(j, ['member']);
  if (members.length) html += section('members', 'br.members', members.map(function (it) { return rowHtml(it, idx(it)); }).join(''));
  var shared = rootsOf(j, ['shared']);
  if (shared.length) html += section('shared', 'br.shared', shared.map(function (it) { return rowHtml(it, idx(it)); }).join(''));
  html += '<div class="card list" data-sec="trash"><button type="button" class="row" id="brTrash"><span class="ico">🗑️</span><span class="tx"><b>' +
    esc(t('br.trash')) + '</b><span class="muted">' + esc(t('br.trashSub', { d: 30 })) + '</span></span><span class="chev">›</span></button></div>';
  var mounts = j.mounts || [];
  if (mounts.length || hooks.nasAdd) {
    html += section('nas', 'br.nas', mounts.map(nasRowHtml).join('') + (hooks.nasAdd ? '<button type="button" class="row link" id="brNasAdd">' + esc(t('br.nasAdd')) + '</button>' : ''));
  }
  var b = bodyHtml('<div id="brRoots">' + html + '</div>');
  if (hooks.vaultRow && $('brVault')) hooks.vaultRow($('brVault'));
  b.querySelectorAll('[data-card]').forEach(function (el) { el.onclick = function () { cardOpen(el.getAttribute('data-card'), j); }; });
  b.querySelectorAll('[data-open]').forEach(function (el) { el.onclick = function () { rootOpen(items[Number(el.getAttribute('data-open'))]); }; });
  b.querySelectorAll('[data-unfav]').forEach(function (el) {
    el.onclick = function () {
      var it = items[Number(el.getAttribute('data-unfav'))];
      api('/rapi/fav/remove', { path: it.path }).then(function () {
        toast(t('br.favRemoved', { name: it.name }));
        rootsScreen();
      }, toastErr);
    };
  });
  $('brFavReset').onclick = function () {
    api('/rapi/fav/reset', {}).then(function () { toast(t('br.favResetDone')); rootsScreen(); }, toastErr);
  };
  $('brTrash').onclick = function () { openDir('::trash', t('br.trash'), 'alltrash'); };
  nasWire(b, mounts, function (m) { openDir(m.path, m.name || m.addr); });
  if ($('brNasAdd')) $('brNasAdd').onclick = function () { hooks.nasAdd(); };
  recentDraw(j);
}

function recentDraw(j) {
  var box = $('brRecent'), src = photoSource(j), seq = BR.seq;
  var none = function () { if (box) box.innerHTML = '<p class="muted">' + esc(t('br.recentNone')) + '</p>'; };
  if (!src) return none();
  api('/rapi/album?path=' + q(src.path) + '&limit=8').then(function (r) {
    if (!current(seq) || !document.contains(box)) return;
    var list = [];
    (r.groups || []).forEach(function (g) {
      (g.items || []).forEach(function (it) {
        if (list.length < 8) list.push({ path: it.path, name: it.name, date: g.date, time: it.time || '', src: it.src || '', kind: 'image', m: it.m || '' });
      });
    });
    if (!list.length) return none();
    box.innerHTML = list.map(function (it, i) {
      return '<button type="button" class="rthumb" data-ri="' + i + '"><img loading="lazy" alt="" src="' + esc(thumb(it.path, 320, it.m)) + '"></button>';
    }).join('');
    box.querySelectorAll('[data-ri]').forEach(function (el) {
      el.onclick = function () {
        var it = list[Number(el.getAttribute('data-ri'))];
        if (hooks.photoView) hooks.photoView(list, it);
      };
    });
  }, none);
}

function cardOpen(c, j) {
  if (c === 'albums') return openDir('::albums', t('br.card.albums'), 'albums');
  var root = cardRoot(j);
  if (!root) {
    var sec = document.querySelector('#brRoots [data-sec="mine"], #brRoots [data-sec="shared"], #brRoots [data-sec="favs"]');
    if (sec) sec.scrollIntoView({ behavior: 'smooth' });
    return;
  }
  if (c === 'doc') return openDir(root, t('br.card.doc'), 'alldocs');
  openDir(root, t('br.card.' + c), 'allphotos', c);
}

// A shared file opens in the view for its kind; anything else opens as a folder.
function rootOpen(it) {
  if (!it) return;
  if (it.kind === 'shared' && it.fkind && it.fkind !== 'folder') {
    BR.noDl = !!it.noDl;
    return openFile({ name: it.name, path: it.path, kind: it.fkind, size: it.size }, []);
  }
  openDir(it.path, it.name || baseName(it.path));
}

// --- the star ---
function starToggle() {
  var on = BR.favs.indexOf(lower(BR.path)) >= 0, path = BR.path;
  if (on) {
    api('/rapi/fav/remove', { path: path }).then(function () {
      BR.favs = BR.favs.filter(function (p) { return p !== lower(path); });
      BR.rootsKey = '';
      toast(t('br.favRemoved', { name: BR.title || baseName(path) }));
      headDraw();
    }, toastErr);
    return;
  }
  api('/rapi/fav/add', { path: path }).then(function (r) {
    BR.favs.push(lower(path));
    BR.rootsKey = '';
    toast(t('br.favAdded', { name: r.name || baseName(path) }));
    headDraw();
  }, toastErr);
}

function brLoad() {
  if (!BR.drawn || BR.stale) return rootsScreen();
  headDraw();
}
// Changes that alter the roots (owner root, base folder, policy, vault display) ask for a
// fresh roots screen the next time the tab shows.
function browseStale() {
  BR.stale = true;
  BR.rootsKey = '';
  if (tabShown() && !BR.path) rootsScreen();
}

function wireHead() {
  $('brBack').onclick = goBack;
  $('brStar').onclick = starToggle;
  $('brNew').onclick = newFolder;
  $('brSel').onclick = selectStart;
  $('brUp').onclick = uploadButton;
  $('brDl').onclick = function () { if (hooks.dlOpen) hooks.dlOpen(BR.path); };
  $('brFilter').onclick = function (e) {
    var b = e.target.closest && e.target.closest('[data-show]');
    if (b) filterPick(b.getAttribute('data-show'));
  };
}
if ($('brBack')) wireHead();
TAB_LOAD.tBrowse = brLoad;
TAB_BACK.tBrowse = goUp;
TAB_REFRESH.tBrowse = reload;
hooks.appEvents = Object.assign(hooks.appEvents || {}, { upFolder: appUpEvent });
hooks.browseStale = browseStale;

export { body, bodyErr, bodyHtml, goBack, goUp, headDraw, isCard, kindIcon, mayUpload, openDir, reload, rootsScreen, screenLoad, spinner, tabShown };
