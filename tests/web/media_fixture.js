'use strict';
// Photos and videos made at test time with ffmpeg and exiftool, a frame-grab gate for the
// server's video thumbnails, and the page steps the wall and video tests share.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { toRoots } = require('./files_fixture');

function run(cmd, args) { execFileSync(cmd, args, { stdio: ['ignore', 'ignore', 'pipe'] }); }
function ffmpeg(args) { run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]); }

// Every picture, clip and song is made once and kept in a folder of the build (TH_FIXTURES),
// named by what makes it: the tools' commands and the tools themselves (a new ffmpeg makes the
// files anew). Each test gets a copy of its own, as if it had just been made.
function fixtureDir() {
  if (process.env.TH_FIXTURES) return process.env.TH_FIXTURES;
  const bin = process.env.TH_BIN || path.resolve(__dirname, '../../build/tarnhold');
  return path.join(path.dirname(bin), 'web-fixtures');
}
const toolIds = new Map();
function toolId(name) {
  if (!toolIds.has(name)) {
    const at = (process.env.PATH || '').split(':').map((d) => path.join(d, name)).find((f) => fs.existsSync(f));
    const st = at && fs.statSync(fs.realpathSync(at));
    toolIds.set(name, st ? [at, st.size, st.mtimeMs] : [name]);
  }
  return toolIds.get(name);
}
const OUT = '<out>';
// steps: [tool, args], with OUT where the file being made goes (named with ext, which tells
// ffmpeg the format). The file lands at p.
function made(p, steps, ext = path.extname(p)) {
  const key = crypto.createHash('sha256').update(JSON.stringify([steps, [...new Set(steps.map((s) => s[0]))].map(toolId)]))
    .digest('hex').slice(0, 32);
  const dir = fixtureDir();
  const kept = path.join(dir, key + ext);
  if (!fs.existsSync(kept)) {
    fs.mkdirSync(dir, { recursive: true });
    // Suites run side by side: each makes its own and the one to finish last replaces the same file.
    const tmp = path.join(dir, `${key}.${process.pid}.${crypto.randomBytes(4).toString('hex')}.tmp${ext}`);
    try {
      for (const [tool, args] of steps) {
        const a = args.map((x) => (x === OUT ? tmp : x));
        if (tool === 'ffmpeg') ffmpeg(a);
        else run(tool, a);
      }
      fs.renameSync(tmp, kept);
    } finally { fs.rmSync(tmp, { force: true }); }
  }
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.copyFileSync(kept, p);
}
// A small JPEG of one colour; opts: size "WxH", color, taken "YYYY:MM:DD HH:MM:SS", gps [lat, lon].
function jpeg(p, opts = {}) {
  const steps = [['ffmpeg', ['-f', 'lavfi', '-i', `color=c=${opts.color || 'red'}:s=${opts.size || '96x64'}`, '-frames:v', '1', OUT]]];
  const tags = [];
  if (opts.taken) tags.push('-DateTimeOriginal=' + opts.taken);
  if (opts.gps) {
    const [lat, lon] = opts.gps;
    tags.push('-GPSLatitude=' + Math.abs(lat), '-GPSLatitudeRef=' + (lat < 0 ? 'S' : 'N'),
      '-GPSLongitude=' + Math.abs(lon), '-GPSLongitudeRef=' + (lon < 0 ? 'W' : 'E'));
  }
  if (tags.length) steps.push(['exiftool', ['-q', '-overwrite_original', ...tags, OUT]]);
  made(p, steps, '.jpg');
}

// A short video with sound: codec "h264" or "hevc", in the container the name's extension says.
function video(p, opts = {}) {
  const secs = String(opts.secs || 4);
  const v = opts.codec === 'hevc' ? ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-tag:v', 'hvc1'] : ['-c:v', 'libx264'];
  made(p, [['ffmpeg', ['-f', 'lavfi', '-i', `testsrc=s=${opts.size || '160x120'}:r=15:d=${secs}`, '-f', 'lavfi', '-i', `sine=f=440:d=${secs}`,
    ...v, '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', ...(p.endsWith('.mp4') ? ['-movflags', '+faststart'] : []), OUT]]]);
}
function audio(p) {
  made(p, [['ffmpeg', ['-f', 'lavfi', '-i', 'sine=f=440:d=3', '-c:a', 'libmp3lame', OUT]]]);
}

// The server's own ffmpeg (data/tools/ffmpeg) with its frame grabs of videos whose path holds
// `held` kept waiting until the test hands out a token; everything else runs at once. A held
// grab gives up after 100 s or when the server is gone, so nothing outlives the test.
// Returns {release(n), open()}.
function grabGate(dataDir, held) {
  const tools = path.join(dataDir, 'tools'), gate = path.join(dataDir, 'gate');
  fs.mkdirSync(tools, { recursive: true });
  fs.mkdirSync(gate, { recursive: true });
  fs.writeFileSync(path.join(tools, 'ffmpeg'), `#!/bin/sh
case "$*" in *'${held}'*.tmp.jpg*) ;; *) exec /usr/bin/ffmpeg "$@";; esac
n=0
while [ ! -e '${gate}/open' ]; do
  for f in '${gate}'/tok.*; do
    [ -e "$f" ] && rm "$f" 2>/dev/null && exec /usr/bin/ffmpeg "$@"
  done
  n=$((n+1))
  [ $n -gt 2000 ] && exit 1
  [ -d /proc/$PPID ] || exit 1
  sleep 0.05
done
exec /usr/bin/ffmpeg "$@"
`, { mode: 0o755 });
  let k = 0;
  return {
    release(n = 1) { for (let i = 0; i < n; i++) fs.writeFileSync(path.join(gate, 'tok.' + (k++)), ''); },
    open() { fs.writeFileSync(path.join(gate, 'open'), ''); },
  };
}

// Opens a folder below a root by its names, from the roots screen; the last one may be a wall.
async function openDirs(page, rootName, ...names) {
  await toRoots(page);
  await page.locator('#brRoots .row', { hasText: rootName }).first().click();
  for (const n of names) {
    await page.waitForSelector('#brList');
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: n }) }).first().click();
  }
}
async function openWall(page, rootName, ...names) {
  await openDirs(page, rootName, ...names);
  await page.waitForSelector('#wall[data-drawn], #wallNone');
}
// Every request the page makes whose path starts with `prefix`, as URL objects.
function recorder(page, prefix) {
  const seen = [];
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.startsWith(prefix)) seen.push(u); });
  return seen;
}
async function waitFor(page, fn, arg) { await page.waitForFunction(fn, arg, { timeout: 30000 }); }
// Waits until `list` holds more than n entries (requests the test records in node).
async function until(cond, what) {
  const end = Date.now() + 30000;
  while (!cond()) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setImmediate(r));
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Waits until the server has finished the thumbnails of n of these videos.
async function readyOn(srv, paths, n) {
  const { call } = require('./household_fixture');
  const end = Date.now() + 60000;
  for (;;) {
    const r = await call(srv, 'dOwn', '/rapi/vstate', { paths });
    const ready = Object.values(r.body.states || {}).filter((s) => s === 'ready').length;
    if (ready >= n) return ready;
    if (Date.now() > end) throw new Error(`${ready} of ${n} video thumbnails made`);
    await new Promise((res) => setTimeout(res, 100));
  }
}
// Installs the page's clock and stops it, so that page time moves only when the test says.
async function stopClock(page) {
  await page.clock.install();
  await page.reload();
  await page.waitForSelector('#tabbar:not([hidden])');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
}
// Lets the page take in what has arrived: a round trip through the network and its promises.
function settle(page) { return page.evaluate(() => fetch('/health').then((r) => r.text())); }
// The bodies' "paths" of the page's POSTs to `pathname`, in order; .done counts the answered.
function pollLog(page, pathname) {
  const log = [];
  log.done = 0;
  const mine = (r) => new URL(r.url()).pathname === pathname;
  page.on('request', (r) => { if (mine(r)) log.push(r.postDataJSON().paths); });
  page.on('requestfinished', (r) => { if (mine(r)) log.done++; });
  page.on('requestfailed', (r) => { if (mine(r)) log.done++; });
  return log;
}
// With the clock stopped and the last poll answered: moves page time on until the page polls
// again and returns the page time that took: 4000 when it polls after exactly 4 s.
async function nextPoll(page, log) {
  const n = log.length;
  await until(() => log.done === n, 'the answer to the last poll');
  await settle(page);
  await page.clock.fastForward(3999);
  await settle(page);
  if (log.length > n) return 3999;
  let ms = 3999;
  while (log.length === n) {
    if (ms > 120000) throw new Error('no request after two minutes of page time');
    const step = ms === 3999 ? 1 : 500;
    await page.clock.fastForward(step);
    ms += step;
    await settle(page);
  }
  return ms;
}
// With the clock stopped and the last poll answered: moves page time on by one period of 4 s
// and waits for the poll that brings, without timing it as nextPoll does.
async function pollAgain(page, log) {
  const n = log.length;
  await until(() => log.done === n, 'the answer to the last poll');
  await settle(page);
  await page.clock.fastForward(4000);
  await until(() => log.length > n, 'the next poll');
}
// Moves page time on by `ms` and makes sure any request that produced has been seen.
async function quietFor(page, ms) {
  await page.clock.fastForward(ms);
  await settle(page);
}

module.exports = { jpeg, video, audio, grabGate, openDirs, openWall, recorder, waitFor, until, stopClock, pollLog, nextPoll, pollAgain, quietFor, readyOn };
