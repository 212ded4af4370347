'use strict';
// The page steps the video suites share: a browser whose HLS and HEVC answers the test sets, and
// opening and playing a video of the folder Vids.
const path = require('node:path');
const { signedIn } = require('./household_fixture');
const { openDirs, waitFor } = require('./media_fixture');

// The browser answers HLS and HEVC as the test says (window.__hls), whatever its own build plays.
function mediaAnswers() {
  window.__hls = '';
  const orig = HTMLMediaElement.prototype.canPlayType;
  HTMLMediaElement.prototype.canPlayType = function (type) {
    if (/mpegurl/i.test(type)) return window.__hls;
    if (/hvc1|hev1/.test(type)) return '';
    return orig.call(this, type);
  };
}
async function browser(srv, id, opts = {}) {
  const br = await signedIn(srv, id, { viewport: { width: 390, height: 844 }, ...opts });
  await br.context.addInitScript(mediaAnswers);
  await br.page.reload();
  await br.page.waitForSelector('#tabbar:not([hidden])');
  return br;
}
const entry = (page, name) => page.locator('#brList .ent').filter({ has: page.locator('.nm', { hasText: name }) }).first();
async function openVideo(page, name, dir = 'Vids') {
  await openDirs(page, 'mom', dir);
  await entry(page, name).click();
  await page.waitForSelector('#msPlay');
}
// Presses play and returns the address the player was given.
async function play(page) {
  await page.click('#msPlay');
  await waitFor(page, () => { const v = document.querySelector('#msPlayer video, #msPlayer audio'); return v && v.src; });
  return new URL(await page.$eval('#msPlayer video, #msPlayer audio', (v) => v.src));
}
async function playing(page) {
  await waitFor(page, () => { const v = document.querySelector('#msPlayer video, #msPlayer audio'); return v && v.readyState >= 2 && v.currentTime > 0; });
}
const vq = (u) => [u.pathname, u.searchParams.get('path') && path.basename(u.searchParams.get('path')), u.searchParams.get('t'), u.searchParams.get('q')];

module.exports = { browser, entry, openVideo, play, playing, vq };
