// Albums in the Files tab: the albums home (the person's own albums, those shared with the
// person, the phone's albums by the phone's album folders and the cloud shared albums), one
// album as a grid, and the sheets that make, fill, rename, delete and share albums.
// Every title and name comes from the server and is written through esc().
import { api } from '../core/api.js';
import { IN_APP } from '../core/bridge.js';
import { esc, fmtTime, q, thumb } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { $ } from '../ui/dom.js';
import { closeSheet, openSheet } from '../ui/sheets.js';
import { toast, toastErr } from '../ui/toast.js';
import { BR, current } from './files/state.js';
import { goBack, headDraw, openDir, reload, rootsScreen, tabShown } from './files/browse.js';
import { endSelect, selToggle, selectStart } from './files/menu.js';
import { GRID, vthumb } from './wall.js';

var HOME = '::albums', ONE = '::album/', BATCH = 400, TITLE_MAX = 80;

// The last /rapi/albums reply; the album photos are being picked for; the album on screen.
var ALB = null, ALBADD = null, OPEN = null;

// --- locations ---
function enc(s) { return encodeURIComponent(String(s === undefined || s === null ? '' : s)); }
// Notice links escape a space as "+"; the page's own links never hold a bare "+".
function dec(s) {
  try { return decodeURIComponent(String(s).replace(/\+/g, ' ')); } catch (e) { return String(s); }
}
function albPath(owner, src, id) { return ONE + [owner, src, id].map(enc).join('/'); }
function albMode(path) { return String(path).indexOf(HOME) === 0 ? 'albums' : 'albumone'; }
function levelOf(path) { return String(path).slice(HOME.length).split('/').filter(Boolean).map(dec); }
function levelPath(names) { return HOME + names.map(function (n) { return '/' + enc(n); }).join(''); }
function oneOf(path) {
  var p = String(path).slice(ONE.length).split('/');
  return p.length === 3 ? { owner: dec(p[0]), src: dec(p[1]), id: dec(p[2]) } : null;
}
function inAlbums() { return BR.mode === 'albums' || BR.mode === 'albumone'; }
function shownHere(screen) { return current(screen.seq) && BR.path === screen.path; }
function bump(d) { if (ME) ME.albums = Math.max(0, (Number(ME.albums) || 0) + d); }

function errDraw(box, e) {
  box.innerHTML = '<p class="errline" id="brErr">' + esc(e && e.message ? e.message : String(e)) + '</p>';
}
function media(it) { return it.kind === 'image' || it.kind === 'video'; }

// --- tiles ---
function coverHtml(a, size) {
  if (!a.cover) return '<span class="aico">📚</span>';
  return '<img loading="lazy" alt="" src="' + esc(a.coverV ? vthumb(a.cover) : thumb(a.cover, size)) + '">';
}
// other: the album belongs to another person (it came in the list shared with the caller).
function albTag(a, other) {
  if (a.kind === 'shared') return t(a.noDl ? 'al.noDl' : 'al.notOrig');
  if (a.shared && a.shared.length) return t('al.sharedN', { n: a.shared.length });
  if (other && a.src === '~' && a.canAdd) return t('al.permAdd');
  return '';
}
function albTile(a, key, extra, other) {
  var tag = albTag(a, other), sub = [t('al.count', { n: a.count || 0 })].concat(extra || []).join(' · ');
  return '<div class="tile alb" data-alb="' + esc(key) + '" tabindex="0" role="button"><div class="pic">' + coverHtml(a, GRID) +
    (tag ? '<span class="atag">' + esc(tag) + '</span>' : '') + '</div><span class="nm">' + esc(a.title || '—') +
    '</span><span class="sz muted">' + esc(sub) + '</span></div>';
}
function folderTile(f, i) {
  var covers = f.albums.filter(function (a) { return !!a.cover; }).slice(0, 4);
  var pic = covers.length ? '<span class="quad">' + covers.map(function (a) { return coverHtml(a, 240); }).join('') + '</span>' : '<span class="aico">🗂️</span>';
  return '<div class="tile afold" data-fold="' + i + '" tabindex="0" role="button"><div class="pic">' + pic + '</div><span class="nm">' + esc(f.name) +
    '</span><span class="sz muted">' + esc(t('al.folderN', { n: f.total })) + '</span></div>';
}

function startsWith(list, prefix) {
  for (var i = 0; i < prefix.length; i++) if (list[i] !== prefix[i]) return false;
  return true;
}
// The level's folders (in order of first occurrence, each with its albums at any depth) and
// the albums that sit at the level itself.
function phoneLevel(list, prefix) {
  var folders = [], byName = new Map(), here = [];
  list.forEach(function (a) {
    var f = a.folder || [];
    if (f.length < prefix.length || !startsWith(f, prefix)) return;
    if (f.length === prefix.length) return here.push(a);
    var n = f[prefix.length];
    if (!byName.has(n)) { byName.set(n, { name: n, albums: [], total: 0 }); folders.push(byName.get(n)); }
    var e = byName.get(n);
    e.albums.push(a);
    e.total++;
  });
  return { folders: folders, here: here };
}

// --- the albums home ---
function renderAlbums(box, screen) {
  OPEN = null;
  box.innerHTML = '<div class="spin"></div>';
  api('/rapi/albums').then(function (j) {
    if (!shownHere(screen)) return;
    ALB = j;
    homeDraw(box, screen, j);
  }, function (e) { if (shownHere(screen)) errDraw(box, e); });
}

function homeDraw(box, screen, j) {
  var mine = j.mine || [], phone = mine.filter(function (a) { return a.kind !== 'shared'; });
  var cloud = mine.filter(function (a) { return a.kind === 'shared'; }), own = j.own || [], toMe = j.toMe || [];
  var prefix = levelOf(screen.path), lv = phoneLevel(phone, prefix), top = !prefix.length;
  var lists = { own: own, toMe: toMe, here: lv.here, cloud: cloud };
  var grid = function (k, list, extra, other) {
    return list.map(function (a, i) { return albTile(a, k + ':' + i, extra ? extra(a) : null, other); }).join('');
  };
  var phoneGrid = lv.folders.map(folderTile).join('') + grid('here', lv.here);
  var html = '';
  if (top) {
    html += '<h4 class="group" data-sec="own">' + esc(t('al.own')) + '</h4><div class="tiles" id="albOwn">' +
      '<div class="tile anew" id="albNew" tabindex="0" role="button"><div class="pic"><span class="aico">＋</span></div><span class="nm">' + esc(t('al.new')) + '</span></div>' +
      grid('own', own) + '</div>';
    if (!own.length) html += '<p class="muted anote" id="albOwnHint">' + esc(t('al.ownHint')) + '</p>';
    if (toMe.length) {
      html += '<h4 class="group" data-sec="toMe">' + esc(t('al.toMe')) + '</h4><div class="tiles" id="albToMe">' +
        grid('toMe', toMe, function (a) { return a.ownerName ? [t('al.from', { name: a.ownerName })] : []; }, true) + '</div>';
    }
    if (phone.length || cloud.length) {
      html += '<h4 class="group" data-sec="phone">' + esc(t('al.phone')) + '</h4>';
      if (j.synced) html += '<p class="muted anote" id="albSync">' + esc(t('al.sync', { t: fmtTime(j.synced) })) + '</p>';
      html += '<div class="tiles" id="albPhone">' + phoneGrid + '</div>';
      if (cloud.length) {
        html += '<h4 class="group" data-sec="cloud">' + esc(t('al.shared')) + '</h4><p><button type="button" class="btn sm" id="albPickDl">' +
          esc(t('al.pickDl')) + '</button></p><div class="tiles" id="albCloud">' + grid('cloud', cloud) + '</div>';
      }
    } else if (IN_APP) {
      html += '<h4 class="group" data-sec="phone">' + esc(t('al.phone')) + '</h4><p class="muted anote" id="albNoneApp">' + esc(t('al.noneApp')) + '</p>';
    }
  } else {
    html += phoneGrid ? '<div class="tiles" id="albPhone">' + phoneGrid + '</div>' : '<p class="card center muted" id="albEmpty">' + esc(t('al.empty')) + '</p>';
  }
  box.innerHTML = '<div id="albHome" data-level="' + esc(prefix.join('/')) + '">' + html + '</div>';
  var root = box.querySelector('#albHome');
  root.onclick = function (e) {
    var el = e.target.closest('[data-alb], [data-fold], #albNew, #albPickDl');
    if (!el) return;
    if (el.id === 'albNew') return albNewSheet(null);
    if (el.id === 'albPickDl') return albDlSheet(cloud);
    if (el.hasAttribute('data-fold')) {
      var f = lv.folders[Number(el.getAttribute('data-fold'))];
      return openDir(levelPath(prefix.concat([f.name])), f.name, 'albums');
    }
    var k = el.getAttribute('data-alb').split(':'), a = lists[k[0]][Number(k[1])];
    if (a) openDir(albPath(a.owner, a.src, a.id), a.title || '—', 'albumone');
  };
}

// The download choice of the cloud shared albums: each switch is sent at once.
function albDlSheet(cloud) {
  var rows = cloud.map(function (a, i) {
    var got = Math.max(0, (a.count || 0) - (a.missing || 0));
    return '<label class="switch row"><input type="checkbox" data-dl="' + i + '"' + (a.noDl ? '' : ' checked') + '><span class="knob"></span><span><b class="nm">' +
      esc(a.title || '—') + '</b><span class="muted">' + esc(t('al.dlCount', { n: a.count || 0, got: got })) + '</span></span></label>';
  }).join('');
  var sh = openSheet('<h3 class="stitle">' + esc(t('al.pickDl')) + '</h3><p class="muted">' + esc(t('al.dlHint')) + '</p><div id="albDl">' + rows + '</div>',
    function () { if (BR.mode === 'albums') reload(); });
  sh.querySelectorAll('[data-dl]').forEach(function (cb) {
    cb.onchange = function () {
      var a = cloud[Number(cb.getAttribute('data-dl'))], on = cb.checked;
      dlSwitch(a.src, a.id, on).then(function () { a.noDl = !on; }, function (e) { cb.checked = !on; toastErr(e); });
    };
  });
}
function dlSwitch(src, id, on) { return api('/rapi/albums/shareddl', { src: src, id: id, on: on }); }

// --- one album ---
function renderAlbumOne(box, screen) {
  var a = oneOf(screen.path);
  OPEN = null;
  if (!a) return errDraw(box, { message: t('err.albumGone') });
  box.innerHTML = '<div class="spin"></div>';
  api('/rapi/albums/items?owner=' + q(a.owner) + '&src=' + q(a.src) + '&id=' + q(a.id)).then(function (j) {
    if (!shownHere(screen)) return;
    BR.title = j.title || '—';
    headDraw();
    OPEN = { owner: a.owner, src: a.src, id: a.id, title: j.title || '', own: a.src === '~', j: j };
    oneDraw(box, OPEN, j);
  }, function (e) { if (shownHere(screen)) errDraw(box, e); });
}

// The day (year-month-day) and the time (hh:mm) of a time in Unix seconds, as the viewer's
// caption line shows them; empty when there is none.
function dayOf(sec) {
  var d = new Date((Number(sec) || 0) * 1000);
  if (!sec || isNaN(d.getTime())) return { date: '', time: '' };
  var p = function (n) { return (n < 10 ? '0' : '') + n; };
  return { date: d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()), time: p(d.getHours()) + ':' + p(d.getMinutes()) };
}
function sharedCount(o) { return o.own ? (o.j.shares || []).length : (o.j.shared || []).length; }
function warn(id, head, lines) {
  return '<div class="warnbox" id="' + id + '"><b>' + esc(head) + '</b>' + lines.filter(Boolean).map(function (l) { return '<p>' + esc(l) + '</p>'; }).join('') + '</div>';
}
// Codes of unmatched assets that say something the person can act on.
function whyText(why) {
  return Object.keys(why || {}).filter(function (c) { return c !== '' && c !== 'notAsked' && why[c] > 0; }).map(function (c) {
    var k = 'al.why.' + c, s = t(k, { n: why[c] });
    return s === k ? c + ' ' + why[c] : s;
  }).join('；');
}

function oneDraw(box, o, j) {
  var items = (j.items || []).map(function (x) {
    var when = dayOf(x.time);
    return { path: x.path, name: x.name, kind: x.v ? 'video' : 'image', time: when.time, date: when.date, rm: !!x.rm, byName: x.byName || '' };
  });
  var own = o.own, missing = Number(j.missing) || 0, moved = Number(j.moved) || 0, shared = j.kind === 'shared';
  var note = [];
  if (own) note.push(t('al.count', { n: items.length }));
  else note.push((j.folder || []).concat([j.title || '—']).join(' › '), t('al.count', { n: items.length + missing }));
  if (!j.mine && j.ownerName) note.push(t('al.from', { name: j.ownerName }));
  if (own && !j.mine) note.push(t(j.canAdd ? 'al.permAdd' : 'al.permView'));
  var html = '<p class="muted anote" id="albNote">' + esc(note.join(' · ')) + '</p>';
  if (shared) html += '<p class="muted anote" id="albSharedNote">' + esc(t('al.sharedNote')) + '</p>';
  var btns = '';
  if (own && j.canAdd) btns += '<button type="button" class="btn sm primary" id="albAdd">' + esc(t('al.addPics')) + '</button>';
  if (own && items.some(function (x) { return x.rm; })) btns += '<button type="button" class="btn sm" id="albSel">' + esc(t('al.select')) + '</button>';
  if (j.mine) {
    var n = sharedCount(o);
    btns += '<button type="button" class="btn sm" id="albShare">' + esc(t('al.share') + (n ? ' · ' + t('al.sharedN', { n: n }) : '')) + '</button>';
  }
  if (own && j.mine) btns += '<button type="button" class="btn sm" id="albManage">' + esc(t('al.manage')) + '</button>';
  if (btns) html += '<div class="actrow" id="albBtns">' + btns + '</div>';
  if (shared && j.mine) {
    html += '<label class="switch row"><input type="checkbox" id="albDlThis"' + (j.noDl ? '' : ' checked') + '><span class="knob"></span><span>' +
      esc(t('al.dlThis')) + '</span></label>';
  }
  var notBacked = missing - moved;
  if (notBacked > 0) {
    if (shared && j.noDl) html += '<p class="muted anote" id="albNoDl">' + esc(t('al.noDlNote', { n: notBacked })) + '</p>';
    else if (shared) html += warn('albMissing', t('al.missingS', { n: notBacked }), [t('al.missingST')]);
    else {
      var why = whyText(j.why), ex = j.whyEx || [];
      html += warn('albMissing', t('al.missing', { n: notBacked }),
        [why ? t('al.missingWhy', { why: why }) : t('al.missingT'), ex.length ? t('al.whyEx', { ex: ex.join('；') }) : '']);
    }
  }
  if (moved > 0) html += warn('albMoved', t('al.moved', { n: moved }), [t('al.movedT')]);
  var other = j.other || {}, exts = Object.keys(other);
  if (exts.length) {
    var total = exts.reduce(function (s, k) { return s + (Number(other[k]) || 0); }, 0);
    var names = exts.map(function (k) { return k.replace(/^\./, '').toUpperCase(); }).filter(Boolean).join('、');
    html += warn('albOther', t('al.other', { n: total, ext: names }), []);
  }
  if (!items.length) html += '<p class="card center muted" id="albNone">' + esc(t(own && j.canAdd ? 'al.emptyOwn' : 'al.empty')) + '</p>';
  else html += '<div class="wgrid" id="albGrid">' + items.map(tileHtml).join('') + '</div>';
  box.innerHTML = '<div id="albOne" data-kind="' + esc(j.kind || '') + '">' + html + '</div>';
  BR.shown = items;
  BR.writable = false;
  oneWire(box, o, items);
  if (hooks.videoThumbs && items.some(function (x) { return x.kind === 'video'; })) hooks.videoThumbs(box.querySelector('#albGrid'), items);
}

function tileHtml(it, i) {
  var by = it.byName ? '<span class="abyn">' + esc(it.byName) + '</span>' : '';
  // Reached with Tab and opened with Enter, as the wall's tiles are.
  var focusable = ' tabindex="0" role="button" aria-label="' + esc(it.name || '') + '"';
  if (it.kind === 'video')
    return '<div class="wt ent vid" data-i="' + i + '"' + focusable + '><span class="pic"></span><span class="play">▶</span>' + by + '</div>';
  return '<div class="wt ent" data-i="' + i + '"' + focusable + ' style="background-image:url(\'' + esc(thumb(it.path, GRID)) + '\')">' +
    (/\.dng$/i.test(it.name || '') ? '<span class="rawb">RAW</span>' : '') + by + '</div>';
}

function oneWire(box, o, items) {
  var photos = items.filter(function (x) { return x.kind === 'image'; });
  var on = function (id, fn) { var b = box.querySelector('#' + id); if (b) b.onclick = fn; };
  on('albAdd', albPickPics);
  on('albSel', selectStart);
  on('albShare', function () { (o.own ? albShareOwn : albShareSheet)(o); });
  on('albManage', function () { albManage(o); });
  var sw = box.querySelector('#albDlThis');
  if (sw) sw.onchange = function () {
    var want = sw.checked;
    dlSwitch(o.src, o.id, want).then(reload, function (e) { sw.checked = !want; toastErr(e); });
  };
  var grid = box.querySelector('#albGrid');
  if (!grid) return;
  // The tiles carry data-i for the video-thumbnail filler; the listing's own handler on the
  // body must not see their clicks.
  grid.onclick = function (e) {
    var el = e.target.closest('[data-i]');
    if (!el) return;
    e.stopPropagation();
    var it = items[Number(el.getAttribute('data-i'))];
    if (!it) return;
    if (BR.sel) {
      if (!it.rm) return toast(t('al.notYours'), true);
      return selToggle(it, el);
    }
    if (it.kind === 'video') { if (hooks.mediaSheet) hooks.mediaSheet(it, {}); return; }
    if (hooks.photoView) hooks.photoView(photos, it, {});
  };
}

// --- adding photos ---
// Sends the paths 400 at a time; one toast with the sums at the end, or the first error.
// Resolves true when every request went through.
function albAddPaths(owner, id, title, paths) {
  var added = 0, skipped = 0, at = 0;
  var next = function () {
    if (at >= paths.length) return Promise.resolve();
    var part = paths.slice(at, at + BATCH);
    at += part.length;
    return api('/rapi/albums/add', { owner: owner, id: id, paths: part }).then(function (r) {
      added += Number(r.added) || 0;
      skipped += Number(r.skipped) || 0;
      return next();
    });
  };
  return next().then(function () {
    var msg = t('al.added', { n: added, name: title }) + (skipped ? ' · ' + t('al.skipped', { n: skipped }) : '');
    toast(msg, !added && skipped > 0);
    return true;
  }, function (e) { toastErr(e); return false; });
}

function mediaPaths(items) { return (items || []).filter(media).map(function (it) { return it.path; }); }

// Picking photos for the open person-made album: the person's whole root as a photo wall in
// selection mode; the album stays on the browse stack to come back to.
function albPickPics() {
  if (!OPEN || !ME || !ME.root) return;
  ALBADD = { owner: OPEN.owner, id: OPEN.id, title: OPEN.title };
  openDir(ME.root, t('al.pickT'), 'allphotos', 'photo,video');
  selectStart();
}
function pickEnd() {
  ALBADD = null;
  endSelect();
  goBack();
}
function pickAdd(items) {
  var paths = mediaPaths(items), a = ALBADD;
  if (!a) return;
  if (!paths.length) return toast(t('al.onlyMedia'), true);
  albAddPaths(a.owner, a.id, a.title, paths).then(function (ok) { if (ok && ALBADD === a) pickEnd(); });
}
function removeItems(items) {
  var o = OPEN;
  if (!o) return;
  api('/rapi/albums/remove', { owner: o.owner, id: o.id, paths: items.map(function (it) { return it.path; }) }).then(function (r) {
    toast(t('al.removed', { n: Number(r.removed) || 0 }));
    endSelect();
    reload();
  }, toastErr);
}
// What the selection bar offers instead of the file operations (null: the file operations).
function albumSel() {
  if (BR.mode === 'albumone') return { remove: OPEN && OPEN.own ? removeItems : null };
  if (ALBADD && ['allphotos', 'album', 'files'].indexOf(BR.mode) < 0) ALBADD = null;
  if (!ALBADD) return null;
  return { addLabel: t('al.addTo', { name: ALBADD.title }), add: pickAdd, cancel: pickEnd };
}

// The add-to-album sheet for photos and videos chosen elsewhere.
function albPickSheet(paths) {
  if (!paths.length) return toast(t('al.onlyMedia'), true);
  api('/rapi/albums').then(function (j) {
    ALB = j;
    var cands = (j.own || []).concat((j.toMe || []).filter(function (a) { return a.src === '~' && a.canAdd; }));
    var rows = '<button type="button" class="row" id="apNew"><span class="ico">＋</span><span class="tx"><b>' + esc(t('al.new')) + '</b></span></button>' +
      cands.map(function (a, i) {
        var sub = [t('al.count', { n: a.count || 0 })].concat(a.ownerName ? [t('al.from', { name: a.ownerName })] : []).join(' · ');
        return '<button type="button" class="row" data-ap="' + i + '"><span class="ico acov">' + coverHtml(a, 160) + '</span><span class="tx"><b class="nm">' +
          esc(a.title || '—') + '</b><span class="muted">' + esc(sub) + '</span></span></button>';
      }).join('');
    var sh = openSheet('<h3 class="stitle">' + esc(t('al.addToAlb')) + '</h3><div class="list" id="apList">' + rows + '</div>');
    sh.querySelector('#apNew').onclick = function () { albNewSheet(paths); };
    sh.querySelectorAll('[data-ap]').forEach(function (b) {
      b.onclick = function () {
        var a = cands[Number(b.getAttribute('data-ap'))];
        closeSheet();
        albAddPaths(a.owner, a.id, a.title, paths).then(function (ok) { if (ok) endSelect(); });
      };
    });
  }, toastErr);
}
function albumAdd(items) { albPickSheet(mediaPaths(items)); }

// --- the sheets of one album ---
function nameField() {
  return '<label class="field"><input id="alName" maxlength="' + TITLE_MAX + '" autocomplete="off" placeholder="' + esc(t('al.namePh')) + '"></label>';
}
// paths: photos to put into the new album, or null to open it empty.
function albNewSheet(paths) {
  openSheet('<h3 class="stitle">' + esc(t('al.new')) + '</h3>' + nameField() + '<div class="btns"><button type="button" class="btn primary" id="alCreate">' +
    esc(t('al.create')) + '</button><button type="button" class="btn" id="alX">' + esc(t('common.cancel')) + '</button></div>');
  var inp = $('alName'), busy = false;
  var go = function () {
    var title = inp.value.trim();
    if (!title) return inp.focus();
    if (busy) return;
    busy = true;
    api('/rapi/albums/create', { title: title }).then(function (r) {
      closeSheet();
      bump(1);
      var name = r.title || title;
      if (paths && paths.length) return albAddPaths(r.owner, r.id, name, paths).then(function (ok) { if (ok) endSelect(); });
      toast(t('al.created', { name: name }));
      openDir(albPath(r.owner, '~', r.id), name, 'albumone');
    }, function (e) { busy = false; toastErr(e); });
  };
  $('alCreate').onclick = go;
  $('alX').onclick = closeSheet;
  inp.onkeydown = function (e) { if (e.key === 'Enter') go(); };
  inp.focus();
}

function albManage(o) {
  openSheet('<h3 class="stitle nm">' + esc(o.title || '—') + '</h3>' + nameField() + '<div class="btns"><button type="button" class="btn primary" id="alRename">' +
    esc(t('al.rename')) + '</button><button type="button" class="btn danger" id="alDelete">' + esc(t('al.delete')) + '</button></div>');
  var inp = $('alName');
  inp.value = o.title || '';
  var rename = function () {
    var title = inp.value.trim();
    if (!title || title === o.title) return closeSheet();
    api('/rapi/albums/rename', { id: o.id, title: title }).then(function () { closeSheet(); reload(); }, toastErr);
  };
  $('alRename').onclick = rename;
  inp.onkeydown = function (e) { if (e.key === 'Enter') rename(); };
  $('alDelete').onclick = function () { deleteAsk(o); };
  inp.focus();
}
function deleteAsk(o) {
  var sh = openSheet('<h3 class="stitle nm">' + esc(t('al.deleteQ', { name: o.title || '—' })) + '</h3><p>' + esc(t('al.deleteT')) + '</p><div class="btns">' +
    '<button type="button" class="btn danger" id="alDelOk">' + esc(t('al.delete')) + '</button><button type="button" class="btn" id="alDelX">' +
    esc(t('common.cancel')) + '</button></div>');
  sh.querySelector('#alDelX').onclick = closeSheet;
  sh.querySelector('#alDelOk').onclick = function () {
    api('/rapi/albums/delete', { id: o.id }).then(function () {
      closeSheet();
      bump(-1);
      toast(t('al.deleted', { name: o.title || '—' }));
      if (BR.path === albPath(o.owner, o.src, o.id)) goBack();
    }, toastErr);
  };
}

// The household persons the album can go to: from the list reply at hand, else asked.
function people() {
  if (ALB && ALB.people) return Promise.resolve(ALB.people);
  return api('/rapi/albums').then(function (j) { ALB = j; return j.people || []; });
}
function personRows(list, on, add) {
  return list.map(function (p, i) {
    var sw = '<label class="switch row"><input type="checkbox" data-to="' + i + '"' + (on(p) ? ' checked' : '') + '><span class="knob"></span><span><b class="nm">' +
      esc(p.name || p.id) + '</b></span></label>';
    if (add) {
      sw += '<label class="switch row asub" data-subof="' + i + '"' + (on(p) ? '' : ' hidden') + '><input type="checkbox" data-add="' + i + '"' +
        (add(p) ? ' checked' : '') + '><span class="knob"></span><span>' + esc(t('al.letAdd')) + '</span></label>';
    }
    return '<div class="aperson">' + sw + '</div>';
  }).join('');
}
function shareSheet(o, hint, rowsFor, body) {
  people().then(function (list) {
    var rows = list.length ? personRows(list, rowsFor.on, rowsFor.add) : '<p class="muted" id="alNoPeople">' + esc(t('al.noPeople')) + '</p>';
    var sh = openSheet('<h3 class="stitle nm">' + esc(t('al.shareT', { name: o.title || '—' })) + '</h3><p class="muted" id="alShareHint">' + esc(hint) +
      '</p><div id="alPeople">' + rows + '</div><div class="btns"><button type="button" class="btn primary" id="alShareSave"' + (list.length ? '' : ' disabled') + '>' +
      esc(t('al.save')) + '</button><button type="button" class="btn" id="alShareX">' + esc(t('common.cancel')) + '</button></div>');
    sh.querySelectorAll('[data-to]').forEach(function (cb) {
      cb.onchange = function () {
        var sub = sh.querySelector('[data-subof="' + cb.getAttribute('data-to') + '"]');
        if (sub) sub.hidden = !cb.checked;
      };
    });
    sh.querySelector('#alShareX').onclick = closeSheet;
    sh.querySelector('#alShareSave').onclick = function () {
      var to = [], add = [];
      list.forEach(function (p, i) {
        if (!sh.querySelector('[data-to="' + i + '"]').checked) return;
        to.push(p.id);
        var a = sh.querySelector('[data-add="' + i + '"]');
        if (a && a.checked) add.push(p.id);
      });
      api('/rapi/albums/share', body(to, add)).then(function () {
        closeSheet();
        toast(t('al.shareDone'));
        reload();
      }, toastErr);
    };
  }, toastErr);
}
function albShareOwn(o) {
  var shares = o.j.shares || [];
  var find = function (p) { return shares.find(function (s) { return s.to === p.id; }); };
  shareSheet(o, t('al.shareHintOwn'), {
    on: function (p) { return !!find(p); },
    add: function (p) { var s = find(p); return !!(s && s.add); },
  }, function (to, add) { return { src: '~', id: o.id, to: to, add: add }; });
}
function albShareSheet(o) {
  var shared = o.j.shared || [];
  shareSheet(o, t('al.shareHintPhone'), { on: function (p) { return shared.indexOf(p.id) >= 0; } },
    function (to) { return { src: o.src, id: o.id, to: to }; });
}

// --- entry points and the app's album event ---
function albumsScreen(box, screen) {
  ALBADD = null;
  if (screen.mode === 'albums') return renderAlbums(box, screen);
  renderAlbumOne(box, screen);
}
// A notice's album link, opened with the notice's name as the title.
function albumOpen(path, title) { openDir(path, title || '', albMode(path)); }
function albumsEvent() {
  if (tabShown() && inAlbums()) reload();
  var before = ME ? Number(ME.albums) || 0 : 0;
  return api('/rapi/me').then(function (m) {
    if (!ME) return;
    ME.albums = m.albums;
    if (!before && (Number(m.albums) || 0) > 0 && tabShown() && !BR.path && BR.mode === 'roots') rootsScreen();
  }, function () {});
}
// The app's own photo wall hands over the photos chosen there: {paths: [...]}.
function addToAlbumEvent(d) { albPickSheet(((d && d.paths) || []).filter(function (p) { return typeof p === 'string' && p; })); }

hooks.albumsScreen = albumsScreen;
hooks.albumAdd = albumAdd;
hooks.albumSel = albumSel;
hooks.albumOpen = albumOpen;
hooks.appEvents = Object.assign(hooks.appEvents || {}, { albums: albumsEvent, addToAlbum: addToAlbumEvent });

export { albAddPaths, albMode, albPath, albPickSheet };
