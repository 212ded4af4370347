'use strict';
// What the Files tab's browser tests share: small file helpers and the page steps they repeat.
const fs = require('node:fs');
const path = require('node:path');
const { clickSheet, expectToast } = require('./household_fixture');

const XSS = '<img src=x onerror=alert(1)>.jpg';
const MiB = 1024 * 1024;

function put(p, size, fill = 'x') {
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, Buffer.alloc(size, fill));
}
// A one-page PDF that any reader opens.
function pdf(p) {
  const objs = ['<< /Type /Catalog /Pages 2 0 R >>', '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>'];
  let out = '%PDF-1.4\n';
  const at = [];
  objs.forEach((o, i) => { at.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n` + at.map((n) => String(n).padStart(10, '0') + ' 00000 n \n').join('');
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, out);
}

async function toFiles(page) {
  await page.click('#tabbar [data-tab="tBrowse"]');
  await page.waitForSelector('#brBody > *');
}
async function toRoots(page) {
  await toFiles(page);
  while (await page.isVisible('#brBack')) await page.click('#brBack');
  await page.waitForSelector('#brRoots');
}
// Opens a folder from the roots screen, then the named sub-folders in turn.
async function openPath(page, rootName, ...names) {
  await toRoots(page);
  await page.waitForSelector('#brRoots');
  await page.locator('#brRoots .row', { hasText: rootName }).first().click();
  for (const n of names) {
    await page.waitForSelector('#brList');
    await page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: n }) }).first().click();
  }
}
async function names(page) {
  await page.waitForSelector('#brList');
  return page.$$eval('#brList .ent .nm', (els) => els.map((e) => e.textContent));
}
// Closes a finished upload panel unless it has already closed itself.
async function panelClose(page) {
  await page.evaluate(() => { const b = document.querySelector('#upCancel'); if (b) b.click(); });
}

module.exports = { pdf, XSS, MiB, put, clickSheet, expectToast, toFiles, toRoots, openPath, names, panelClose };
