// How a video is played: the stored file, HLS or the server's fragmented-MP4 stream, chosen
// from the probe, the quality preference and the way the page reaches the server; the quality
// menu under the player, and the quality row of the settings.
import { APP, appSend } from '../core/bridge.js';
import { EXT, esc, extUrl, fmtDur, q } from '../core/format.js';
import { hooks } from '../core/hooks.js';
import { t } from '../core/lang.js';
import { ME_VIA } from '../core/session.js';
import { lsGet, lsSet } from '../core/storage.js';
import { closeSheet, openSheet } from '../ui/sheets.js';

var LEVELS = ['auto', 'low', 'mid', 'high'];
function vqGet() { var v = lsGet('thVQ'); return LEVELS.indexOf(v) >= 0 ? v : 'auto'; }
function vqSend() { appSend({ t: 'vq', q: vqGet() }); }
function vqSet(v) {
  if (LEVELS.indexOf(v) < 0) v = 'auto';
  lsSet('thVQ', v);
  vqSend();
}

// The addresses of a file path; the vault passes builders of its own.
var URLS = {
  raw: function (path) { return extUrl('/rapi/raw?path=' + q(path)); },
  master: function (path, level) { return '/rapi/hls/master.m3u8?path=' + q(path) + '&q=' + level; },
  index: function (path, level) { return '/rapi/hls/index.m3u8?path=' + q(path) + '&q=' + level; },
  stream: function (path, at, copy, level) {
    return '/rapi/vstream?path=' + q(path) + '&t=' + (Math.max(0, Number(at) || 0)).toFixed(1) + (copy ? '&copy=1' : '') + '&q=' + level;
  },
};

function probeEl() { return document.createElement('video'); }
function canHevc() { try { return probeEl().canPlayType('video/mp4; codecs="hvc1"') !== ''; } catch (e) { return false; } }
function canHls() { try { return probeEl().canPlayType('application/vnd.apple.mpegurl') !== ''; } catch (e) { return false; } }

function note(box, key) {
  var n = box.querySelector('.plnote');
  if (!n) { n = document.createElement('p'); n.className = 'plnote muted'; box.appendChild(n); }
  n.setAttribute('data-note', key || '');
  n.textContent = key ? t(key) : '';
  n.hidden = !key;
}

// The picture's shorter side, which names a quality as the ladder's levels do (720p for a
// portrait 720×1280 video).
function shortSide(info) { return info.w ? Math.min(info.w, info.h) : info.h; }

// Chooses and starts playback of `item` inside opts.box. info is the /rapi/vinfo answer (or
// null), quality the level in use. Returns {stop(), pos()} for the caller.
function playVideo(item, info, quality, startAt, opts) {
  opts = opts || {};
  var box = opts.box, urls = Object.assign({}, URLS, opts.urls || {}), path = item.path;
  var qual = LEVELS.indexOf(quality) >= 0 ? quality : 'auto';
  var start = Number(startAt) || 0;
  box.innerHTML = '';
  box.setAttribute('data-q', qual);
  var v = document.createElement('video');
  v.controls = true;
  v.autoplay = true;
  v.setAttribute('playsinline', '');
  v.className = 'plvideo';
  box.appendChild(v);
  // Where the shown time starts: the stream begins at its own start second.
  var P = { v: v, base: 0, mode: '', level: qual, stopped: false };
  var ctl = {
    stop: function () {
      P.stopped = true;
      try { v.pause(); v.removeAttribute('src'); v.load(); } catch (e) {}
      if (P.abort) P.abort.abort();
    },
    pos: function () { return P.base + (v.currentTime || 0); },
    mode: function () { return P.mode; },
  };
  var wantStored = qual === 'high' || (qual === 'auto' && ME_VIA !== 'p2p');
  var direct = !info || (!!info.direct && (!info.hevc || canHevc()));
  var noFfmpeg = !!info && info.ffmpeg === false;
  var seekOnce = function () {
    if (start <= 1) return;
    v.addEventListener('loadedmetadata', function once() { v.removeEventListener('loadedmetadata', once); try { v.currentTime = start; } catch (e) {} });
  };

  if (EXT) {
    if (noFfmpeg || !info) { note(box, 'pl.extFfmpeg'); return ctl; }
    var copy = wantStored && direct && !info.hevc;
    var level = wantStored ? 'high' : qual === 'auto' ? 'mid' : qual;
    P.mode = 'mse';
    P.level = level;
    mseFeed(P, v, urls.stream(path, start, copy, level), function () { if (!P.stopped) note(box, 'pl.fail'); });
    P.base = start;
    menuDraw();
    return ctl;
  }

  var convert = function (level) {
    if (noFfmpeg) { v.remove(); note(box, 'pl.needFfmpeg'); return; }
    P.level = level;
    var failed = function () { if (!P.stopped) note(box, 'pl.fail'); };
    note(box, 'pl.transcoding');
    v.addEventListener('playing', function () { note(box, ''); });
    if (canHls()) {
      P.mode = 'hls';
      v.onerror = failed;
      seekOnce();
      v.src = level === 'auto' ? urls.master(path, 'auto') : urls.index(path, level);
      return;
    }
    P.mode = 'fmp4';
    var lvl = level === 'auto' ? 'mid' : level;
    P.level = lvl;
    v.onerror = failed;
    var from = function (sec) {
      P.base = sec;
      v.src = urls.stream(path, sec, false, lvl);
      try { v.play().catch(function () {}); } catch (e) {}
    };
    seekBar(box, P, info, from);
    from(start);
  };

  if (wantStored && direct) {
    P.mode = 'raw';
    v.onerror = function () {
      if (P.stopped || P.mode !== 'raw') return;
      v.onerror = null;
      if (info && info.ffmpeg) { info.direct = false; return convert('high'); }
      v.remove();
      note(box, 'pl.needFfmpeg');
    };
    seekOnce();
    v.src = urls.raw(path);
  } else convert(wantStored ? 'high' : qual);
  menuDraw();
  return ctl;

  // The quality menu: high, mid, low and auto; a choice restarts this video where it was.
  function menuDraw() {
    var at = opts.menuBox || box;
    if (!info || !info.ffmpeg || P.stopped) return;
    var old = at.querySelector('.vqmenu');
    if (old) old.remove();
    var m = document.createElement('div');
    m.className = 'vqmenu';
    m.innerHTML = '<span class="muted">' + esc(t('vq.menu')) + '</span>' + ['high', 'mid', 'low', 'auto'].map(function (l) {
      var label = l === 'auto' && qual === 'auto' && info.h ? t('vq.autoAt', { h: shortSide(info) }) : t('vq.' + l);
      return '<button type="button" class="vqopt' + (l === qual ? ' on' : '') + '" data-vq="' + l + '"><b>' + esc(label) + '</b><span class="muted">' +
        esc(t('vq.' + l + 'Res')) + '</span></button>';
    }).join('');
    at.appendChild(m);
    m.querySelectorAll('[data-vq]').forEach(function (b) {
      b.onclick = function () {
        var l = b.getAttribute('data-vq');
        if (l === qual) return;
        var pos = ctl.pos();
        ctl.stop();
        var next = playVideo(item, info, l, pos, opts);
        if (opts.onRestart) opts.onRestart(next);
      };
    });
  }
}

// The stream's own seek bar: the stream has no index, so a seek asks for a new stream from the
// chosen second.
function seekBar(box, P, info, from) {
  var dur = info && info.duration ? Number(info.duration) : 0;
  if (!dur) return;
  var row = document.createElement('div');
  row.className = 'plseek';
  row.innerHTML = '<span class="plt">0:00</span><input type="range" min="0" step="0.1" max="' + dur.toFixed(1) + '" value="0"><span class="muted">' +
    esc(fmtDur(dur) || '0:00') + '</span>';
  box.appendChild(row);
  var r = row.querySelector('input'), tl = row.querySelector('.plt'), dragging = false;
  r.addEventListener('input', function () { dragging = true; tl.textContent = fmtDur(r.value) || '0:00'; });
  r.addEventListener('change', function () { dragging = false; from(Number(r.value)); });
  P.v.addEventListener('timeupdate', function () {
    if (dragging) return;
    var at = P.base + (P.v.currentTime || 0);
    r.value = at.toFixed(1);
    tl.textContent = fmtDur(at) || '0:00';
  });
}

// Inside the browser extension the page fetches the stream itself and feeds a media source.
function mseFeed(P, v, url, onFail) {
  var MS = window.MediaSource;
  if (!MS) return onFail();
  var type = 'video/mp4; codecs="avc1.640028, mp4a.40.2"';
  var ms = new MS();
  P.abort = typeof AbortController === 'function' ? new AbortController() : null;
  v.src = URL.createObjectURL(ms);
  ms.addEventListener('sourceopen', function () {
    var sb;
    try { sb = ms.addSourceBuffer(type); } catch (e) { return onFail(); }
    fetch(url, { credentials: 'same-origin', signal: P.abort ? P.abort.signal : undefined }).then(function (r) {
      if (!r.ok || !r.body) throw new Error('HTTP ' + r.status);
      var rd = r.body.getReader();
      var pump = function () {
        return rd.read().then(function (x) {
          if (x.done) { if (ms.readyState === 'open') try { ms.endOfStream(); } catch (e) {} return; }
          return new Promise(function (res) { sb.addEventListener('updateend', res, { once: true }); sb.appendBuffer(x.value); }).then(pump);
        });
      };
      return pump();
    }).catch(function () { if (!P.stopped) onFail(); });
  }, { once: true });
}

// The settings row's sheet: the four choices with a tick at the current one.
function vqSheet() {
  var cur = vqGet();
  var sh = openSheet('<h3 class="stitle">' + esc(t('vq.title')) + '</h3><div class="choices" id="vqList">' + LEVELS.map(function (l) {
    return '<button type="button" class="choice vqrow" data-vqs="' + l + '"><span class="tx"><b>' + esc(t('vq.' + l)) + '</b><span class="muted">' +
      esc(t('vq.' + l + 'Sub')) + '</span></span>' + (l === cur ? '<span class="tick">✓</span>' : '') + '</button>';
  }).join('') + '</div>');
  sh.querySelectorAll('[data-vqs]').forEach(function (b) {
    b.onclick = function () {
      vqSet(b.getAttribute('data-vqs'));
      closeSheet();
      if (hooks.settingsRedraw) hooks.settingsRedraw();
    };
  });
}

hooks.vqSheet = vqSheet;
hooks.vqLabel = function () { return t('vq.' + vqGet()); };
hooks.vqSend = vqSend;
if (APP.on) vqSend();

export { URLS, playVideo, vqGet, vqSet };
