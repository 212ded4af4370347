// Headless Chromium holding the js-libp2p page (tests/support/libp2p_page.mjs, bundled at build
// time into $TH_LIBP2P_PAGE). It talks to the test over one TCP connection of JSON lines
// (host and port in argv): each command {"id", "op", ...} is answered by {"ev":"reply","id",
// ...} or {"ev":"reply","id","error"}; "ready" comes first.
'use strict';
const fs = require('node:fs');
const net = require('node:net');
const { chromium } = require('playwright-core');

const [host, port] = process.argv.slice(2);
const sock = net.connect(Number(port), host);
const emit = (ev) => sock.write(JSON.stringify(ev) + '\n');

async function main() {
  const bundle = fs.readFileSync(process.env.TH_LIBP2P_PAGE);
  const browser = await chromium.launch({
    executablePath: process.env.TH_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns,LocalNetworkAccessChecks',
      '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream'],
  });
  const context = await browser.newContext();
  // TH_PAGE_DEBUG: js-libp2p's own log names (such as "libp2p:webrtc*") written to the page log.
  if (process.env.TH_PAGE_DEBUG) await context.addInitScript((d) => { localStorage.setItem('debug', d); }, process.env.TH_PAGE_DEBUG);
  // A page of localhost (a secure context), served by the routes.
  await context.route('http://localhost/', (r) => r.fulfill({ contentType: 'text/html',
    body: '<!doctype html><title>peer</title><script type="module" src="/page.js"></script>' }));
  await context.route('http://localhost/page.js', (r) => r.fulfill({ contentType: 'text/javascript', body: bundle }));
  // Pages by number, each a peer of its own; a command's "page" (0 unless given) names one,
  // and the pages up to it are opened on first use.
  const pages = [];
  const pageAt = async (i) => {
    while (pages.length <= i) {
      const page = await context.newPage();
      const n = pages.length;
      page.on('console', (m) => process.stderr.write(`page ${n}: ${m.text()}\n`));
      page.on('pageerror', (e) => process.stderr.write(`page ${n} error: ${e}\n`));
      await page.goto('http://localhost/');
      await page.waitForFunction(() => typeof window.peer === 'function');
      pages.push(page);
    }
    return pages[i];
  };
  await pageAt(0);
  let buf = '';
  sock.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const c = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      pageAt(c.page || 0).then((page) => page.evaluate((c) => window.peer(c), c)).then(
        (r) => emit({ ev: 'reply', id: c.id, ...r }),
        (e) => emit({ ev: 'reply', id: c.id, error: String(e && e.message ? e.message : e) }));
    }
  });
  sock.on('close', async () => { await browser.close(); process.exit(0); });
  emit({ ev: 'ready' });
}
main().catch((e) => { emit({ ev: 'error', text: String(e && e.stack ? e.stack : e) }); process.exit(1); });
