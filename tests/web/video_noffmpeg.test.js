'use strict';
// A server that finds no ffmpeg (a server of its own: the binary is hidden from it by a mount
// namespace): the player says what to install and still plays what the browser plays itself.
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { household } = require('./household_fixture');
const { video, waitFor } = require('./media_fixture');
const { browser, openVideo, play, playing, vq } = require('./video_fixture');

test('without ffmpeg the player says what to install', async (t) => {
  const { srv } = await household((st, d) => {
    video(path.join(d.mom, 'Vids', 'clip.mkv'));
    video(path.join(d.mom, 'Vids', 'h264.mp4'));
  }, {}, { wrap: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount --bind /dev/null /usr/bin/ffmpeg && exec "$0" "$@"'] });
  t.after(() => srv.stop());
  const br = await browser(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  await openVideo(page, 'clip.mkv');
  await page.click('#msPlay');
  await waitFor(page, () => { const n = document.querySelector('#msPlayer .plnote'); return n && !n.hidden; });
  assert.strictEqual(await page.textContent('#msPlayer .plnote'), '這個格式要安裝 FFmpeg 才能播放，或下載後用 VLC 播放。');
  assert.strictEqual(await page.$('#msPlayer .vqmenu'), null, 'no quality menu without conversion');
  await page.keyboard.press('Escape');
  await openVideo(page, 'h264.mp4');
  assert.deepStrictEqual(vq(await play(page)).slice(0, 2), ['/rapi/raw', 'h264.mp4']);
  await playing(page);
});
