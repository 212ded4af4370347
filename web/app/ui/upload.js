// The chunked upload sender and the one upload panel every view shares: resumable chunks with
// stall limits, retries and waits, automatic rounds for what failed, and resuming by hand.
import { errText } from '../core/api.js';
import { IN_APP } from '../core/bridge.js';
import { esc, pad2 } from '../core/format.js';
import { t } from '../core/lang.js';
import { $ } from './dom.js';
import { closeSheet, openSheet } from './sheets.js';
import { toast } from './toast.js';

var MIN_CHUNK = 524288;
// The chunk size: halved when an intermediary refuses a chunk as too large, and kept so for
// the rest of the page's life.
var CHUNK = 4194304;
var STALL_MS = 60000;
// How long a panel whose files all arrived stays before it closes itself.
var DONE_CLOSE_MS = 4000;
// The run in progress: {canceled, reqs}; null when none runs.
var UP = null;

function upId() {
  var b = new Uint8Array(12);
  crypto.getRandomValues(b);
  return Array.prototype.map.call(b, function (x) { return (x < 16 ? '0' : '') + x.toString(16); }).join('');
}
function mss(ms) { var s = Math.floor(ms / 1000); return Math.floor(s / 60) + ':' + pad2(s % 60); }
function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

function fail(msg, perm, gap) {
  var e = new Error(msg);
  e.perm = !!perm;
  e.gap = !!gap;
  return e;
}

// One chunk as a POST; resolves {status, j}; rejects retryable on a stall, a network error or
// an abort that cancelling did not cause.
function sendChunk(url, blob, onProgress, headers) {
  return new Promise(function (resolve, reject) {
    var x = new XMLHttpRequest(), timer = 0, run = UP;
    var arm = function () {
      clearTimeout(timer);
      timer = setTimeout(function () { x.stalled = true; x.abort(); }, STALL_MS);
    };
    var done = function () { clearTimeout(timer); if (run) run.reqs.delete(x); };
    x.open('POST', url);
    x.withCredentials = true;
    x.setRequestHeader('X-TH', '1');
    x.setRequestHeader('Content-Type', 'application/octet-stream');
    Object.keys(headers || {}).forEach(function (k) { x.setRequestHeader(k, headers[k]); });
    x.upload.onprogress = function (e) { arm(); if (onProgress) onProgress(e.loaded); };
    x.onload = function () {
      done();
      var j = {};
      try { j = JSON.parse(x.responseText); } catch (e) {}
      resolve({ status: x.status, j: j && typeof j === 'object' ? j : {} });
    };
    var retry = function () {
      done();
      if (run && run.canceled) return reject(fail(t('up.canceled'), true));
      var e = fail(t('up.gap'), false, true);
      e.retry = true;
      reject(e);
    };
    x.onerror = retry;
    x.onabort = retry;
    x.ontimeout = retry;
    if (run) run.reqs.add(x);
    arm();
    x.send(blob);
  });
}

// Reads [from, to) of the file into memory, reporting the wait every 400 ms.
function readPart(file, from, to, show) {
  var t0 = Date.now();
  var tick = setInterval(function () { show(null, t('up.reading', { s: mss(Date.now() - t0) })); }, 400);
  var blob = file.slice(from, to);
  var read = blob.arrayBuffer ? blob.arrayBuffer() : new Response(blob).arrayBuffer();
  return read.then(function (buf) { clearInterval(tick); return buf; }, function () {
    clearInterval(tick);
    throw fail(t('err.readFail'), false);
  });
}

// Sends one file chunk by chunk from state.off; show(sentBytes, note) reports progress.
function chunkSend(file, urlOf, show, state) {
  var size = file.size, off = state.off > 0 && state.off < size ? state.off : 0, fails = 0;
  var run = UP;
  var step = function () {
    if (!run || run.canceled) return Promise.reject(fail(t('up.canceled'), true));
    var end = Math.min(off + CHUNK, size), at = off;
    var again = function (note) {
      fails++;
      if (fails > 6) return Promise.reject(note);
      show(at, t('up.retry'));
      return sleep(Math.min(1500 * fails, 15000)).then(step);
    };
    return readPart(file, at, end, show).then(function (buf) {
      if (run.canceled) throw fail(t('up.canceled'), true);
      return sendChunk(urlOf(at, size), buf, function (n) { show(at + n); }).then(function (r) {
        var st = r.status, j = r.j;
        if (st === 413 && CHUNK > MIN_CHUNK) {
          CHUNK = Math.max(MIN_CHUNK, Math.floor(CHUNK / 2));
          return step();
        }
        if (st === 409 && typeof j.have === 'number') {
          off = j.have >= 0 && j.have <= size ? j.have : 0;
          state.off = off;
          fails++;
          if (fails > 6) throw fail(t('err.uploadGap'), false, true);
          return step();
        }
        if (st === 0 || st >= 500) return again(fail('HTTP ' + st, false));
        if (st < 200 || st >= 300 || typeof j.error === 'string') {
          var perm = st >= 400 && st <= 499 && st !== 408 && st !== 429;
          throw fail(typeof j.error === 'string' ? errText(j.error) : 'HTTP ' + st, perm, /^E:uploadGap:/.test(j.error || ''));
        }
        fails = 0;
        off = end;
        state.off = off;
        show(off);
        if (j.done) return j;
        if (off >= size) throw fail(t('err.uploadGap'), false, true);
        return step();
      }, function (e) {
        if (e.perm) throw e;
        return again(fail(t('err.uploadGap'), false, true));
      });
    });
  };
  return step();
}

function rateText(bytes, ms) {
  var bps = bytes / Math.max(ms / 1000, 0.001);
  if (bps >= 1048576) return (bps / 1048576).toFixed(1) + ' MB/s';
  return Math.max(1, Math.round(bps / 1024)) + ' KB/s';
}

// The shared panel: sends files one after another, retries what failed in up to three
// automatic rounds, then offers resuming. send(item, show) returns the stored name.
function upPanel(o) {
  var items = o.files.map(function (f, i) {
    return { file: f, i: i, state: 'wait', perm: false, msg: '', pct: 0, id: upId(), off: 0, name: '' };
  });
  var sheetOn = true, first = true, roundsLeft = [10, 30, 60];
  var label = function (it) { return (it.file._sub ? it.file._sub + '/' : '') + it.file.name; };
  var sh = openSheet('<h3 class="stitle nm">' + esc(o.title) + '</h3>' + (o.timing > 3000 ? '<p class="muted" id="upTiming">' +
    esc(t('up.timing', { s: mss(o.timing) })) + '</p>' : '') + '<div class="uplist" id="upList">' + items.map(function (it) {
    return '<div class="uprow" id="upr' + it.i + '"><div class="upname"><span class="nm">' + esc(label(it)) + '</span><span class="upto"></span></div>' +
      '<div class="upst muted">' + esc(t('up.wait')) + '</div><div class="pbar"><i style="width:0"></i></div>' +
      '<button type="button" class="btn sm" data-upres="' + it.i + '" hidden>' + esc(t('up.resume')) + '</button></div>';
  }).join('') + '</div><p class="muted small" id="upKeep">' + esc(t('up.keep')) + '</p><div class="btns"><button type="button" class="btn primary" id="upResAll" hidden></button>' +
    '<button type="button" class="btn" id="upCancel">' + esc(t('up.cancel')) + '</button></div>', function () {
    sheetOn = false;
    cancel();
  });
  var row = function (it) { return sheetOn ? $('upr' + it.i) : null; };
  var setRow = function (it, text, pct, cls) {
    var r = row(it);
    if (!r) return;
    r.querySelector('.upst').textContent = text;
    r.className = 'uprow' + (cls ? ' ' + cls : '');
    if (pct !== undefined) r.querySelector('.pbar i').style.width = pct + '%';
  };
  var cancel = function () {
    if (!UP) return;
    UP.canceled = true;
    UP.reqs.forEach(function (x) { try { x.abort(); } catch (e) {} });
  };
  var sendOne = function (it) {
    var t0 = Date.now(), base = it.off;
    it.state = 'busy';
    var show = function (sent, note) {
      if (sent !== null && sent !== undefined) it.pct = it.file.size ? Math.floor(100 * sent / it.file.size) : 0;
      var parts = [it.pct + '%'];
      var ms = Date.now() - t0;
      if (ms >= 1000 && sent > base) parts.push(rateText(sent - base, ms));
      if (note) parts.push(note);
      setRow(it, parts.join('　'), it.pct, 'busy');
    };
    show(it.off);
    return o.send(it, show).then(function (name) {
      it.state = 'ok';
      it.name = name || '';
      var r = row(it);
      if (r && name && name !== it.file.name) r.querySelector('.upto').textContent = '（' + name + '）';
      setRow(it, t('up.done'), 100, 'ok');
    }, function (e) {
      it.state = 'fail';
      if (UP && UP.canceled) {
        it.perm = false;
        it.msg = t('up.canceled');
        return setRow(it, it.msg, undefined, 'fail');
      }
      it.perm = !!e.perm;
      it.msg = e.gap ? t('up.gap') : e.message;
      setRow(it, t('up.fail') + '：' + it.msg, undefined, 'fail');
    });
  };
  var pass = function (list) {
    return list.reduce(function (p, it) {
      return p.then(function () { if (!UP || UP.canceled) { it.state = 'fail'; it.msg = t('up.canceled'); setRow(it, it.msg, undefined, 'fail'); return; } return sendOne(it); });
    }, Promise.resolve()).then(function () {
      var ok = items.filter(function (x) { return x.state === 'ok'; }).length;
      var bad = items.filter(function (x) { return x.state === 'fail'; }).length;
      var canceled = !!(UP && UP.canceled);
      if (o.end) o.end({ ok: ok, bad: bad, canceled: canceled, first: first });
      first = false;
    });
  };
  // Waits s seconds with a countdown on the failed rows; coming back online ends it early.
  var countdown = function (list, s) {
    return new Promise(function (resolve) {
      var left = s, timer = 0;
      var stop = function () { clearInterval(timer); window.removeEventListener('online', stop); resolve(); };
      var draw = function () { list.forEach(function (it) { setRow(it, t('up.fail') + '：' + it.msg + '　' + t('up.autoIn', { s: left }), undefined, 'fail'); }); };
      draw();
      window.addEventListener('online', stop);
      timer = setInterval(function () {
        if (!UP || UP.canceled) return stop();
        left--;
        if (left <= 0) return stop();
        draw();
      }, 1000);
    });
  };
  var retryable = function () { return items.filter(function (x) { return x.state === 'fail' && !x.perm; }); };
  var rounds = function () {
    if (!UP || UP.canceled || !roundsLeft.length) return Promise.resolve();
    var list = retryable();
    if (!list.length) return Promise.resolve();
    var s = roundsLeft.shift();
    return countdown(list, s).then(function () {
      if (!UP || UP.canceled) return;
      return pass(list).then(rounds);
    });
  };
  var finish = function () {
    var canceled = !!(UP && UP.canceled);
    UP = null;
    var ok = items.filter(function (x) { return x.state === 'ok'; }).length;
    var bad = items.filter(function (x) { return x.state === 'fail'; });
    if (canceled) toast(t('up.canceled'));
    else if (bad.length) toast(t('up.someFail', { n: ok, m: bad.length }), true);
    else toast(t('up.allDone', { n: ok }));
    if (!sheetOn) return;
    items.forEach(function (it) { var r = row(it), b = r && r.querySelector('[data-upres]'); if (b) b.hidden = it.state !== 'fail'; });
    var all = $('upResAll');
    all.hidden = bad.length < 1;
    all.textContent = t('up.resumeAll', { n: bad.length });
    $('upCancel').textContent = t('up.close');
    $('upKeep').textContent = canceled || bad.length ? '' : t('up.closing');
    // Everything arrived: the panel goes by itself after a few seconds, or at a tap on it.
    if (canceled || bad.length) return;
    var gone = function () { clearTimeout(timer); if (sheetOn && !UP) closeSheet(); };
    var timer = setTimeout(gone, DONE_CLOSE_MS);
    sh.addEventListener('click', gone, { once: true });
  };
  var start = function (list) {
    if (UP) { toast(t('up.busy'), true); return; }
    UP = { canceled: false, reqs: new Set() };
    roundsLeft = [10, 30, 60];
    if (sheetOn) {
      $('upKeep').textContent = t('up.keep');
      $('upResAll').hidden = true;
      $('upCancel').textContent = t('up.cancel');
      sh.querySelectorAll('[data-upres]').forEach(function (b) { b.hidden = true; });
    }
    list.forEach(function (it) { it.state = 'wait'; it.perm = false; setRow(it, t('up.wait'), undefined, ''); });
    return pass(list).then(rounds).then(finish);
  };
  $('upCancel').onclick = function () { if (UP) cancel(); else closeSheet(); };
  $('upResAll').onclick = function () { start(items.filter(function (x) { return x.state === 'fail'; })); };
  sh.querySelectorAll('[data-upres]').forEach(function (b) {
    b.onclick = function () { start([items[Number(b.getAttribute('data-upres'))]]); };
  });
  return start(items);
}

// --- picking and dropping, for every view that uploads ---
// Whether this browser picks whole folders (desktop browsers; not iOS, not the app's web view).
function browserFolders() {
  if (IN_APP) return false;
  var ua = navigator.userAgent;
  if (/iPhone|iPad|iPod/.test(ua) || (/Macintosh/.test(ua) && navigator.maxTouchPoints > 1)) return false;
  return 'webkitdirectory' in document.createElement('input');
}
// Files whose path has any element beginning with "." stay out.
function dotFree(f) {
  return !((f._sub ? f._sub.split('/') : []).concat([f.name]).some(function (p) { return p.charAt(0) === '.'; }));
}
function hasFiles(e) {
  var ty = e.dataTransfer && e.dataTransfer.types;
  return !!ty && Array.prototype.indexOf.call(ty, 'Files') >= 0;
}
function readAll(entry, sub, out) {
  if (entry.isFile) {
    return new Promise(function (resolve) {
      entry.file(function (f) { f._sub = sub; out.push(f); resolve(); }, function () { resolve(); });
    });
  }
  if (!entry.isDirectory) return Promise.resolve();
  var reader = entry.createReader(), here = sub ? sub + '/' + entry.name : entry.name;
  var batch = function () {
    return new Promise(function (resolve) { reader.readEntries(resolve, function () { resolve([]); }); }).then(function (list) {
      if (!list.length) return;
      return list.reduce(function (p, e) { return p.then(function () { return readAll(e, here, out); }); }, Promise.resolve()).then(batch);
    });
  };
  return batch();
}
// The files of a drop, each with its sub-folder path in _sub; a dropped folder is read first,
// and onFolder says that it is.
function droppedFiles(dt, onFolder) {
  var items = Array.prototype.slice.call(dt.items || []);
  var entries = items.map(function (it) { return it.webkitGetAsEntry ? it.webkitGetAsEntry() : null; });
  if (!entries.some(function (x) { return x && x.isDirectory; })) {
    var files = Array.prototype.slice.call(dt.files || []);
    files.forEach(function (f) { f._sub = ''; });
    return Promise.resolve(files.filter(dotFree));
  }
  if (onFolder) onFolder();
  var out = [];
  return entries.reduce(function (p, en) { return p.then(function () { return en ? readAll(en, '', out) : null; }); }, Promise.resolve()).then(function () {
    return out.filter(dotFree);
  });
}

function upRunning() { return !!UP; }
// One file through the chunked sender without the panel (the software update card); rejects
// when another upload runs.
function upOne(file, urlOf, show) {
  if (UP) return Promise.reject(fail(t('up.busy'), true));
  UP = { canceled: false, reqs: new Set() };
  return chunkSend(file, urlOf, show, { off: 0 }).then(function (j) { UP = null; return j; }, function (e) { UP = null; throw e; });
}
export function setChunk(v) { CHUNK = v; }

export { CHUNK, STALL_MS, UP, browserFolders, chunkSend, dotFree, droppedFiles, hasFiles, sendChunk, upId, upOne, upPanel, upRunning };
