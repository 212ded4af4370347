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

module.exports = { XSS, MiB, put, clickSheet, expectToast, toFiles, toRoots, openPath, names, panelClose };
