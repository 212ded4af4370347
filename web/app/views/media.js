// The media sheet of a video or audio file, and the thumbnail filler of file lists: videos
// get their still picture as the server makes it.
import { api } from '../core/api.js';
import { esc, fmtBytes, fmtDur, q, raw, thumb } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { $ } from '../ui/dom.js';
import { openSheet } from '../ui/sheets.js';
import { isNas } from './files/state.js';
import { actionRow, actionWire, sheetHead } from './files/menu.js';
import { playVideo, vqGet } from './play.js';
import { vthumb } from './wall.js';

var VPOLL_MS = 4000, VPOLL_REPEATS = 45;

// --- the thumbnail filler ---
// One poll for the folder view on screen; a new drawing replaces it.
var VT = { gen: 0, timer: 0 };

function videoThumbs(box, items) {
  clearTimeout(VT.timer);
  var gen = ++VT.gen;
  fill(box, items || [], gen, 0);
}

function fill(box, items, gen, round) {
  var els = Array.prototype.filter.call(box.querySelectorAll('[data-i]'), function (el) {
    var it = items[Number(el.getAttribute('data-i'))];
    return !!it && it.kind === 'video' && !el.hasAttribute('data-vt');
  });
  var pathOf = function (el) { return items[Number(el.getAttribute('data-i'))].path; };
  var paths = [];
  els.forEach(function (el) {
    var p = pathOf(el);
    if (isNas(p)) el.setAttribute('data-vt', 'none');
    else if (paths.indexOf(p) < 0) paths.push(p);
  });
  if (!paths.length) return;
  api('/rapi/vstate', { paths: paths }).then(function (r) {
    if (gen !== VT.gen) return;
    if (!els.some(function (el) { return document.contains(el); })) return;
    var st = (r && r.states) || {}, pending = false;
    els.forEach(function (el) {
      if (el.hasAttribute('data-vt')) return;
      var s = st[pathOf(el)];
      if (s === 'ready') { el.setAttribute('data-vt', '1'); thumbIn(el, pathOf(el)); } else if (s === 'pending') pending = true;
      else el.setAttribute('data-vt', 'none');
    });
    if (pending && round < VPOLL_REPEATS)
      VT.timer = setTimeout(function () { if (gen === VT.gen) fill(box, items, gen, round + 1); }, VPOLL_MS);
  }, function () {});
}

// A tile gets the picture as its background; a list row gets it in place of its icon.
function thumbIn(el, path) {
  var url = vthumb(path), img = new Image();
  img.onload = function () {
    var pic = el.querySelector('.pic');
    if (pic) {
      pic.style.backgroundImage = "url('" + url + "')";
      pic.classList.add('vbg');
      var ph = pic.querySelector('.vph');
      if (ph) ph.remove();
      return;
    }
    var ico = el.querySelector('.ico');
    if (ico) { ico.innerHTML = ''; img.alt = ''; ico.appendChild(img); }
  };
  img.onerror = function () { el.setAttribute('data-vt', 'none'); };
  img.src = url;
}

// --- the media sheet ---
function metaText(dur, size) { return [fmtDur(dur), fmtBytes(size)].filter(Boolean).join(' · '); }

function mediaSheet(it, opts) {
  opts = opts || {};
  var audio = it.kind === 'audio';
  var poster;
  if (audio) poster = '<div class="poster paudio" id="msPoster"><span class="pico">🎵</span>';
  else {
    var bg = it.cover ? thumb(it.cover, 640) : vthumb(it.path);
    poster = '<div class="poster" id="msPoster" style="background-image:url(\'' + esc(bg) + '\')">';
  }
  poster += '<button type="button" class="msplay" id="msPlay" aria-label="' + esc(t('ms.play')) + '">▶</button><span class="msmeta" id="msMeta">' +
    esc(metaText(it.dur, it.size)) + '</span></div>';
  var sh = openSheet(sheetHead(it) + poster + '<div class="msplayer" id="msPlayer"></div>' + actionRow(it, opts));
  actionWire(sh, it, Object.assign({ back: function () { mediaSheet(it, opts); } }, opts));
  // Asked at once, so that pressing play need not wait and still counts as the user's own act.
  var info = audio ? null : api('/rapi/vinfo?path=' + q(it.path)).then(function (j) { return j; }, function () { return null; });
  var got = null;
  if (info) info.then(function (j) {
    got = { info: j };
    var m = $('msMeta');
    if (m && j && !it.dur && j.duration) m.textContent = metaText(j.duration, it.size);
  });
  $('msPlay').onclick = function () {
    var box = $('msPlayer'), pst = $('msPoster');
    if (audio) {
      box.innerHTML = '<audio controls autoplay src="' + esc(raw(it.path)) + '"></audio>';
      return;
    }
    var go = function (j) {
      if (!document.contains(box)) return;
      pst.hidden = true;
      playVideo(it, j, vqGet(), 0, { box: box });
    };
    if (got) return go(got.info);
    this.classList.add('busy');
    this.innerHTML = '<span class="spin sm"></span>';
    info.then(go);
  };
}

hooks.videoThumbs = videoThumbs;
hooks.mediaSheet = mediaSheet;

export { mediaSheet, videoThumbs };
