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
  const page = await (await browser.newContext()).newPage();
  page.on('console', (m) => process.stderr.write('page: ' + m.text() + '\n'));
  page.on('pageerror', (e) => process.stderr.write('page error: ' + e + '\n'));
  // A page of localhost (a secure context), served by the routes.
  await page.route('http://localhost/', (r) => r.fulfill({ contentType: 'text/html',
    body: '<!doctype html><title>peer</title><script type="module" src="/page.js"></script>' }));
  await page.route('http://localhost/page.js', (r) => r.fulfill({ contentType: 'text/javascript', body: bundle }));
  await page.goto('http://localhost/');
  await page.waitForFunction(() => typeof window.peer === 'function');
  let buf = '';
  sock.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const c = JSON.parse(buf.slice(0, i));
      buf = buf.slice(i + 1);
      page.evaluate((c) => window.peer(c), c).then(
        (r) => emit({ ev: 'reply', id: c.id, ...r }),
        (e) => emit({ ev: 'reply', id: c.id, error: String(e && e.message ? e.message : e) }));
    }
  });
  sock.on('close', async () => { await browser.close(); process.exit(0); });
  emit({ ev: 'ready' });
}
main().catch((e) => { emit({ ev: 'error', text: String(e && e.stack ? e.stack : e) }); process.exit(1); });
