// Browser-test harness: the real tarnhold binary on a free loopback port with a fresh data
// folder, and the system's headless Chromium driven by playwright-core. Tests run inside
// scripts/netns-run, so nothing they start can reach a real network.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const test = require('node:test');
const { chromium } = require('playwright-core');

// The headless shell (the same Chromium without the windowed browser around it) starts and
// draws with less work than the full browser in its headless mode; the full one stands in
// where the shell is not installed.
const CHROMIUM = process.env.TH_CHROMIUM ||
  ['/usr/bin/chromium-headless-shell', '/usr/bin/chromium'].find((p) => fs.existsSync(p)) || '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function binPath() {
  if (process.env.TH_BIN) return process.env.TH_BIN;
  return path.resolve(__dirname, '../../build/tarnhold');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitHealthy(base, ms) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    try {
      const r = await fetch(base + '/health');
      if (r.status === 200) return;
    } catch (e) { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('server did not become healthy at ' + base);
}

// Starts `tarnhold serve`; env adds to the test's environment. Returns {base, port, dataDir, home, log(), stop()}.
// opts.home restarts on the folders of an earlier run (stopped with stop({keep: true})).
// opts.wrap runs the server through a command that execs it (a namespace, for example).
async function startServer(env = {}, opts = {}) {
  const tmp = opts.home || fs.mkdtempSync(path.join(os.tmpdir(), 'thweb-'));
  const dataDir = path.join(tmp, 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  const port = await freePort();
  let out = '';
  // The server sees only the settings the test gives, never the caller's own TARNHOLD_*.
  const base0 = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('TARNHOLD_')));
  const argv = [...(opts.wrap || []), binPath(), 'serve', '-port', String(port)];
  const proc = spawn(argv[0], argv.slice(1), {
    env: { ...base0, HOME: tmp, TARNHOLD_DATA: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const base = 'http://127.0.0.1:' + port;
  const stop = async ({ keep = false } = {}) => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      await new Promise((r) => proc.once('exit', r));
    }
    if (!keep) fs.rmSync(tmp, { recursive: true, force: true });
  };
  try {
    await waitHealthy(base, 20000);
  } catch (e) {
    await stop();
    throw new Error(e.message + '\n' + out);
  }
  return { base, port, dataDir, home: tmp, log: () => out, stop };
}

// One Chromium per suite file, started at the first browser a test asks for and ended after
// the file's last test; every browser a test opens is a fresh context (its own cookies, storage
// and cache) inside it.
let chrome = null;
function sharedChromium() {
  if (!chrome) chrome = chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return chrome;
}
test.after(async () => {
  const b = chrome && await chrome.catch(() => null);
  if (b) await b.close();
});

// A browser of its own; opts go to the context (locale, viewport, ...). Returns {context, page, close()}.
async function openBrowser(opts = {}) {
  const context = await (await sharedChromium()).newContext(opts);
  // Every wait of a test follows a condition; on a loaded machine the page may take a while.
  context.setDefaultTimeout(30000);
  context.setDefaultNavigationTimeout(30000);
  // Every toast the page shows is noted in window.__toasts, so that a test can wait for one even
  // when it has come and gone before the test looks, and is never satisfied by an old text.
  await context.addInitScript(() => {
    window.__toasts = [];
    document.addEventListener('DOMContentLoaded', () => {
      const el = document.getElementById('toast');
      if (!el) return;
      new MutationObserver((recs) => {
        const shown = /(^|\s)on(\s|$)/;
        let seen = false;
        recs.forEach((r, i) => {
          const after = i + 1 < recs.length ? recs[i + 1].oldValue : el.className;
          if (!shown.test(r.oldValue || '') && shown.test(after || '')) seen = true;
        });
        if (seen) window.__toasts.push(el.textContent);
      }).observe(el, { attributes: true, attributeOldValue: true, attributeFilter: ['class'] });
    });
  });
  const page = await context.newPage();
  const close = () => context.close();
  return { context, page, close };
}

module.exports = { startServer, openBrowser, freePort };
