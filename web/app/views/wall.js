// The photo wall of the Files tab: a folder's photos and videos (or an "all" card's) newest
// first, drawn in chunks of 600 under day headings, with video tiles filled as their
// thumbnails are made.
import { api, apiStream, decodeBytes } from '../core/api.js';
import { APP, IN_APP, appSend } from '../core/bridge.js';
import { esc, q, thumb } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { LANG, t } from '../core/lang.js';
import { ME } from '../core/session.js';
import { buzz } from '../ui/dom.js';
import { toast } from '../ui/toast.js';
import { BR, current, isNas, isSpecial, lower, parseShow } from './files/state.js';
import { headDraw, mayUpload } from './files/browse.js';
import { entryMenu, selToggle } from './files/menu.js';

var CHUNK = 600, VSTATE_MAX = 300, VPOLL_MS = 4000, VPOLL_ROUNDS = 30, AHEAD = 2500;
// Tiles ask for 640 px thumbnails on wide, sharp screens; decided once when the page loads.
var GRID = window.innerWidth >= 720 && (window.devicePixelRatio || 1) > 1.4 ? 640 : 320;

function vthumb(path) { return '/rapi/vthumb?c=2&path=' + q(path); }
function isDng(name) { return /\.dng$/i.test(String(name || '')); }

// Every item of the reply in order; photos carry their index within the photo-only list.
function flatten(groups) {
  var list = [], photos = [];
  (groups || []).forEach(function (g) {
    (g.items || []).forEach(function (x) {
      var it = { path: x.path, name: x.name, date: g.date, time: x.time || '', src: x.src || '', kind: x.v ? 'video' : 'image', m: x.m || '' };
      if (it.kind === 'image') { it.pi = photos.length; photos.push(it); }
      list.push(it);
    });
  });
  return { list: list, photos: photos };
}

// A day heading in the UI language's long form; a date the browser cannot read stays as it came.
function dayText(d) {
  var m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(d || ''));
  if (!m) return String(d || '');
  var dt = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (isNaN(dt.getTime())) return String(d);
  try {
    return dt.toLocaleDateString(LANG, { year: 'numeric', month: 'long', day: 'numeric', weekday: 'short' });
  } catch (e) { return String(d); }
}

function emptyKey(kinds, all) {
  var p = kinds.indexOf('photo') >= 0, v = kinds.indexOf('video') >= 0;
  var k = p && v ? 'Media' : v ? 'Videos' : 'Photos';
  return all ? 'b.allNo' + k : 'b.no' + k;
}
function kindsOf(show) {
  var k = parseShow(show).filter(function (c) { return c === 'photo' || c === 'video'; });
  return k.length ? k : ['photo'];
}

// The wall on screen: its items, how far it is drawn, its observer and its screen number.
var W = null;

function tileHtml(it, i) {
  var more = '<button type="button" class="wmore" data-wm="' + i + '" aria-label="⋯">⋯</button>';
  var sel = BR.sel && BR.sel.has(it.path) ? ' sel' : '';
  if (it.kind === 'video')
    return '<div class="wt ent vid' + sel + '" data-wi="' + i + '" tabindex="0" role="button" aria-label="' + esc(it.name) + '"><span class="play">▶</span>' + more + '</div>';
  return '<div class="wt ent' + sel + '" data-wi="' + i + '" tabindex="0" role="button" aria-label="' + esc(it.name) + '" style="background-image:url(\'' + esc(thumb(it.path, GRID, it.m)) + '\')">' +
    (isDng(it.name) ? '<span class="rawb">RAW</span>' : '') + more + '</div>';
}

// Draws the next chunk: a heading and a new grid before every change of day.
function chunkDraw(w) {
  if (w !== W || !document.contains(w.root)) return;
  var from = w.at, to = Math.min(w.list.length, from + CHUNK), body = w.root.querySelector('#wallBody');
  var html = '', grid = '', cont = '', videos = [], same = true;
  var flush = function () { if (grid) { html += '<div class="wgrid">' + grid + '</div>'; grid = ''; } };
  for (var i = from; i < to; i++) {
    var it = w.list[i];
    if (it.date !== w.lastDate) {
      same = false;
      flush();
      html += '<h4 class="wday" data-day="' + esc(it.date) + '">' + esc(dayText(it.date)) + '</h4>';
      w.lastDate = it.date;
    }
    // Tiles of the day the last chunk ended with continue its grid.
    if (same && w.lastGrid) cont += tileHtml(it, i); else grid += tileHtml(it, i);
    if (it.kind === 'video' && videos.length < VSTATE_MAX) videos.push(it.path);
  }
  flush();
  if (cont) w.lastGrid.insertAdjacentHTML('beforeend', cont);
  if (html) body.insertAdjacentHTML('beforeend', html);
  var grids = body.querySelectorAll('.wgrid');
  w.lastGrid = grids[grids.length - 1] || null;
  w.at = to;
  w.root.setAttribute('data-drawn', String(to));
  if (videos.length) vstatePoll(w, videos, 0);
  if (to >= w.list.length) {
    // A wall drawn from the start of its reply goes on when the rest has come.
    if (w.obs && !w.partial) w.obs.disconnect();
    return;
  }
  if (!w.obs) return chunkDraw(w);
  // Drawn again when the marker is still near after this chunk (tall screens, fast scrolling).
  requestAnimationFrame(function () { if (w === W && near(w)) chunkDraw(w); });
}
function near(w) {
  var end = w.root.querySelector('#wallEnd');
  return !!end && end.getBoundingClientRect().top < window.innerHeight + AHEAD;
}

// Asks the states of a chunk's videos; those still pending again every 4 s, at most 30 times.
function vstatePoll(w, paths, round) {
  api('/rapi/vstate', { paths: paths }).then(function (r) {
    if (w !== W || !current(w.seq)) return;
    var st = (r && r.states) || {}, pending = [];
    paths.forEach(function (p) {
      var s = st[p];
      if (s === 'ready') videoFill(w, p);
      else if (s === 'pending') pending.push(p);
    });
    if (!pending.length || round + 1 > VPOLL_ROUNDS) return;
    w.timers.push(setTimeout(function () { if (w === W && current(w.seq)) vstatePoll(w, pending, round + 1); }, VPOLL_MS));
  }, function () {});
}
function videoFill(w, path) {
  w.list.forEach(function (it, i) {
    if (it.path !== path || it.kind !== 'video') return;
    var el = w.root.querySelector('[data-wi="' + i + '"]');
    if (!el || el.getAttribute('data-vt') === '1') return;
    el.style.backgroundImage = "url('" + vthumb(path) + "')";
    el.setAttribute('data-vt', '1');
  });
}

function wallStop() {
  if (!W) return;
  if (W.obs) W.obs.disconnect();
  W.timers.forEach(clearTimeout);
  W = null;
}

// The app shows the wall itself when it has one of its own (not while selecting or picking
// photos for an album).
function nativeHand(screen, kinds) {
  if (!IN_APP || !APP.native || BR.sel || (hooks.albumSel && hooks.albumSel())) return false;
  toast(t('b.nativeOpen'));
  appSend({
    t: 'nativeAlbum', path: screen.path, title: BR.title, lang: LANG, kinds: kinds, show: screen.show,
    all: screen.mode === 'allphotos', fav: BR.favs.indexOf(lower(screen.path)) >= 0,
    // In a network folder the share decides: its listing says whether it takes files.
    upload: screen.mode === 'album' && (isNas(screen.path) ? BR.writable : mayUpload()) && !isSpecial(screen.path),
    albums: !!(ME && ME.root) && !!hooks.albumAdd && !isNas(screen.path),
  });
  return true;
}

function photoWall(box, screen) {
  wallStop();
  var kinds = kindsOf(screen.show), all = screen.mode === 'allphotos';
  if (nativeHand(screen, kinds)) {
    box.innerHTML = '<p class="card center muted" id="wallNative">' + esc(t('b.nativeOpen')) + '</p>';
    return;
  }
  box.innerHTML = '<div class="spin"></div>';
  // The first chunk is drawn from the start of the reply; the rest of the wall, the rights and
  // anything that only the whole reply gives follow when it has come.
  var early = false, start = replyStart(CHUNK);
  apiStream('/rapi/album?path=' + q(screen.path) + '&types=' + kinds.join(','), function (s) {
    if (early || !current(screen.seq)) return;
    var j = start(s);
    if (!j) return;
    early = true;
    wallDraw(box, screen, j, kinds, all, true);
    // The rest is read once the first chunk is on screen (or soon, where frames wait, as in a
    // hidden tab).
    return new Promise(function (done) {
      requestAnimationFrame(function () { setTimeout(done, 0); });
      setTimeout(done, 250);
    });
  }).then(function (j) {
    if (!current(screen.seq)) return;
    BR.writable = !!j.writable;
    BR.noDl = !!j.noDl;
    headDraw();
    if (early && W && W.seq === screen.seq && W.partial) wallRest(W, j);
    else wallDraw(box, screen, j, kinds, all, false);
  }, function (e) {
    if (!current(screen.seq)) return;
    wallStop();
    box.innerHTML = '<p class="errline" id="brErr">' + esc(e && e.message ? e.message : String(e)) + '</p>';
  });
}

// Reads the bytes of an album reply as they arrive: once `want` items of its day groups are
// complete, the text so far, closed after that item, is answered as a reply holding those
// items alone (null before, after, and for text of another shape). The characters looked at
// are ASCII, which never occurs inside a longer UTF-8 sequence.
function replyStart(want) {
  var seen = [], open = [], inStr = false, escaped = false, items = 0, done = false;
  return function (bytes) {
    if (done) return null;
    seen.push(bytes);
    for (var i = 0; i < bytes.length; i++) {
      var c = bytes[i];
      if (inStr) {
        if (escaped) escaped = false;
        else if (c === 92) escaped = true;
        else if (c === 34) inStr = false;
      } else if (c === 34) inStr = true;
      else if (c === 123) open.push('}');
      else if (c === 91) open.push(']');
      else if (c === 93) open.pop();
      else if (c === 125) {
        open.pop();
        // An item closes inside reply → groups → group → items.
        if (open.length !== 4 || ++items < want) continue;
        done = true;
        seen[seen.length - 1] = bytes.subarray(0, i + 1);
        var text = decodeBytes(seen) + open.reverse().join('');
        seen = [];
        try {
          var j = JSON.parse(text);
          return j && Array.isArray(j.groups) && typeof j.total === 'number' ? j : null;
        } catch (e) {
          return null;
        }
      }
    }
    return null;
  };
}

// The whole reply of a wall drawn from its start: the full list, and the next chunk when the
// end is already near.
function wallRest(w, j) {
  var f = flatten(j.groups);
  w.list = f.list;
  w.photos = f.photos;
  w.partial = false;
  w.root.setAttribute('data-list', String(w.list.length));
  BR.shown = f.list;
  if (!w.obs || near(w)) chunkDraw(w);
  else if (w.at >= w.list.length) w.obs.disconnect();
}

function wallDraw(box, screen, j, kinds, all, partial) {
  var total = Number(j.total) || 0;
  if (!total) {
    box.innerHTML = '<div id="wall" data-frame="wall"><p class="card center muted" id="wallNone">' + esc(t(emptyKey(kinds, all))) + '</p></div>';
    return;
  }
  var f = flatten(j.groups);
  var count = t(kinds.length === 1 && kinds[0] === 'photo' ? 'b.photos' : 'b.items', { n: total }) + (j.truncated ? ' · ' + t('b.more', { n: total }) : '');
  box.innerHTML = '<div id="wall" data-frame="wall"><p class="muted" id="wallCount">' + esc(count) + '</p><div id="wallBody"></div><div id="wallEnd"></div></div>';
  BR.shown = f.list;
  var w = W = { root: box.querySelector('#wall'), list: f.list, photos: f.photos, partial: partial, at: 0, lastDate: null, lastGrid: null, seq: screen.seq, timers: [], obs: null };
  // How many items the wall knows: the whole list, or the chunk that the reply's start gave.
  w.root.setAttribute('data-list', String(w.list.length));
  wallWire(w);
  if (typeof IntersectionObserver === 'function') {
    // An entry can be older than a chunk drawn since (the rest of the reply came between), so
    // the marker is measured again before another chunk is drawn.
    w.obs = new IntersectionObserver(function (ents) {
      if (ents.some(function (e) { return e.isIntersecting; }) && near(w)) chunkDraw(w);
    }, { rootMargin: '0px 0px ' + AHEAD + 'px 0px' });
    w.obs.observe(w.root.querySelector('#wallEnd'));
  }
  chunkDraw(w);
}

function itemOf(w, el) {
  var i = Number(el.getAttribute('data-wi'));
  return w.list[i] || null;
}
function open(w, it, el) {
  if (BR.sel) return selToggle(it, el);
  if (it.kind === 'video') { if (hooks.mediaSheet) hooks.mediaSheet(it, { noDl: BR.noDl }); return; }
  if (hooks.photoView) hooks.photoView(w.photos, it, { noDl: BR.noDl });
}

// Taps, the "⋯" button, right clicks and a 480 ms press on touch screens.
var LP = { timer: 0, x: 0, y: 0, swallow: false };
function wallWire(w) {
  var root = w.root;
  root.addEventListener('click', function (e) {
    if (LP.swallow) { LP.swallow = false; e.preventDefault(); return; }
    var m = e.target.closest('[data-wm]');
    if (m) { e.stopPropagation(); return entryMenu(w.list[Number(m.getAttribute('data-wm'))]); }
    var el = e.target.closest('[data-wi]');
    if (!el) return;
    var it = itemOf(w, el);
    if (it) open(w, it, el);
  });
  root.addEventListener('contextmenu', function (e) {
    var el = e.target.closest('[data-wi]');
    if (!el) return;
    e.preventDefault();
    var it = itemOf(w, el);
    if (it) entryMenu(it);
  });
  root.addEventListener('pointerdown', function (e) {
    clearTimeout(LP.timer);
    if (e.pointerType !== 'touch') return;
    var el = e.target.closest('[data-wi]');
    if (!el) return;
    LP.x = e.clientX;
    LP.y = e.clientY;
    LP.timer = setTimeout(function () {
      var it = itemOf(w, el);
      if (!it) return;
      LP.swallow = true;
      setTimeout(function () { LP.swallow = false; }, 800);
      if (IN_APP) appSend({ t: 'haptic' }); else buzz();
      entryMenu(it);
    }, 480);
  });
  root.addEventListener('pointermove', function (e) {
    if (Math.hypot(e.clientX - LP.x, e.clientY - LP.y) > 10) clearTimeout(LP.timer);
  });
  ['pointerup', 'pointercancel', 'pointerleave'].forEach(function (ev) {
    root.addEventListener(ev, function () { clearTimeout(LP.timer); });
  });
}

hooks.photoWall = photoWall;

export { GRID, dayText, flatten, vthumb };
