'use strict';
// Time from the tap on a vault folder of 1,000 entries to its drawn list (the server decrypts
// the index for the request), against the Files tab's listing of a folder of the same 1,000
// plain files in the same run, in headless Chromium with the CPU slowed 4x (TH_RATE sets the
// slow-down). Goal: at most 1.5 times the Files tab. Usage: scripts/netns-run node bench/page/vault.js [runs]
const fs = require('node:fs');
const path = require('node:path');
const { household, signedIn } = require('../../tests/web/household_fixture');
const { makeVault } = require('../../tests/web/vault_fixture');

const RATE = Number(process.env.TH_RATE || 4);
const N = 1000;
const PASS = '73915824';
const names = Array.from({ length: N }, (_, i) => `file ${i}.${['txt', 'pdf', 'zip', 'mp3'][i % 4]}`);

async function post(srv, p, body, tok, raw) {
  const headers = { Cookie: 'th=dOwn.s-dOwn', 'X-TH': '1' };
  if (tok) headers['X-Vault'] = tok;
  if (!raw) headers['Content-Type'] = 'application/json';
  const r = await fetch(srv.base + p, { method: 'POST', headers, body: raw || JSON.stringify(body) });
  const j = await r.json();
  if (r.status !== 200) throw new Error(p + ': ' + JSON.stringify(j));
  return j;
}

// Milliseconds from the click on row to the moment done() holds, then a frame.
function tapTime(row, done) {
  return row.evaluate((el, fn) => new Promise((resolve) => {
    const test = new Function('return (' + fn + ')()');
    const t0 = performance.now();
    const poll = () => {
      if (test()) return requestAnimationFrame(() => resolve(performance.now() - t0));
      setTimeout(poll, 5);
    };
    el.click();
    poll();
  }), done.toString());
}

(async () => {
  const runs = Number(process.argv[2]) || 5;
  const { srv } = await household((st, d) => {
    const plain = path.join(d.mom, 'Plain');
    fs.mkdirSync(plain, { recursive: true });
    names.forEach((n, i) => fs.writeFileSync(path.join(plain, n), 'x'.repeat(i % 97)));
    makeVault(d.mom, PASS);
  });
  const { token } = await post(srv, '/rapi/vault/unlock', { password: PASS });
  const { id: big } = await post(srv, '/rapi/vault/mkdir', { parent: '', name: 'Big' }, token);
  for (let i = 0; i < N; i++) {
    const body = 'x'.repeat(1 + (i % 97));
    await post(srv, `/rapi/vault/upload?parent=${big}&name=${encodeURIComponent(names[i])}&uid=&offset=0&total=${body.length}`, null, token, body);
  }
  const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
  try {
    const page = br.page;
    const cdp = await br.context.newCDPSession(page);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: RATE });
    const vault = [], files = [];
    for (let i = 0; i < runs; i++) {
      await page.click('#tabbar [data-tab="tBrowse"]');
      while (await page.isVisible('#brBack')) await page.click('#brBack');
      await page.locator('#brRoots .row', { hasText: 'mom' }).first().click();
      const plain = page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: /^Plain$/ }) }).first();
      await plain.waitFor();
      files.push(await tapTime(plain, () => !!document.querySelector('#brBody[data-drawn="1000"]')));

      await page.evaluate(() => window.hooks.vaultOpen());
      await page.waitForSelector('#vKeys .key');
      for (const d of PASS) await page.click(`#vKeys [data-k="${d}"]`);
      await page.click('#vKeys [data-k="OK"]');
      const row = page.locator('#vList .ent').filter({ has: page.locator('.nm', { hasText: /^Big$/ }) }).first();
      await row.waitFor();
      vault.push(await tapTime(row, () => document.querySelectorAll('#vList .ent').length === 1000));
      await page.click('#vLock');
    }
    const med = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const v = med(vault), f = med(files), ratio = v / Math.max(f, 0.1);
    console.log(`${N}-entry folder, CPU slowed ${RATE}x: vault tap to drawn list ${v.toFixed(0)} ms (best ${Math.min(...vault).toFixed(0)}); ` +
      `Files tab ${f.toFixed(0)} ms (best ${Math.min(...files).toFixed(0)}); ratio ${ratio.toFixed(2)}; goal at most 1.5`);
    if (ratio > 1.5) { console.log('  goal missed: vault list within 1.5x of the Files tab'); process.exitCode = 1; }
  } finally {
    await br.close();
    await srv.stop();
  }
// The shared Chromium closes when the test runner ends, which a script run alone never reaches.
})().then(() => process.exit(), (e) => { console.error(e); process.exit(1); });
