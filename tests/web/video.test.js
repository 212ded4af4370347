'use strict';
// Videos in the page against the real server: the thumbnail filler of file lists, the media
// sheet, the playback choice at home and through the tunnel, the quality menu and the quality
// setting. The test browser decodes H.264/AAC, so playback is checked on the playing element;
// the converted stream is also read back with ffprobe.
const test = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { household, signedIn, dev, eachLook, shotDir, call, PIN } = require('./household_fixture');
const { jpeg, video, audio, grabGate, openDirs, recorder, waitFor, until, stopClock, pollLog, nextPoll, pollAgain, quietFor, readyOn } = require('./media_fixture');
const { browser, entry, openVideo, play, playing, vq } = require('./video_fixture');

test('videos: the list filler, the media sheet and playback', async (t) => {
  let gate, vids;
  const { srv, dirs } = await household((st, d) => {
    st.devices.push(dev('dApp', 'iPhone App', 'admin', { app: true }));
    gate = grabGate(path.join(d.home, 'data'), '/Thirty/');
    vids = path.join(d.mom, 'Vids');
    video(path.join(vids, 'h264.mp4'));
    video(path.join(vids, 'clip.mkv'));
    video(path.join(vids, 'hevc.mp4'), { codec: 'hevc' });
    video(path.join(vids, 'cover.mp4'), { secs: 1 });
    jpeg(path.join(vids, 'cover.jpg'), { color: 'purple' });
    audio(path.join(vids, 'song.mp3'));
    video(path.join(d.mom, 'Tall', 'tall.mp4'), { secs: 1, size: '72x128' });
    const one = path.join(d.home, 'one.mp4');
    video(one, { secs: 1, size: '64x48' });
    fs.mkdirSync(path.join(d.mom, 'Thirty'));
    for (let i = 1; i <= 30; i++) fs.copyFileSync(one, path.join(d.mom, 'Thirty', 'v' + String(i).padStart(2, '0') + '.mp4'));
  }, { TARNHOLD_DEV: '1' });
  t.after(async () => { gate.open(); await srv.stop(); });

  await t.test('file lists: one state request every 4 s for the pending videos, pictures one by one, 45 repeats at most', async () => {
    const br = await signedIn(srv, 'dOwn', { viewport: { width: 390, height: 844 } });
    try {
      const p = br.page;
      await stopClock(p);
      const polls = pollLog(p, '/rapi/vstate');
      await openDirs(p, 'mom', 'Thirty');
      await until(() => polls.length === 1, 'the first state request');
      assert.strictEqual(new Set(polls[0]).size, 30);
      const shown = () => p.locator('#brList .pic.vbg').count();
      for (let k = 1; k <= 3; k++) {
        gate.release(1);
        await readyOn(srv, polls[0], k);
        assert.ok(await nextPoll(p, polls) >= 4000, 'one request every 4 s');
        await waitFor(p, (n) => document.querySelectorAll('#brList .pic.vbg').length === n, k);
        assert.strictEqual(await shown(), k, 'one picture per finished thumbnail');
      }
      await nextPoll(p, polls);
      assert.strictEqual(polls[polls.length - 1].length, 27, 'only the pending ones are asked again');
      while (polls.length < 46) await pollAgain(p, polls);
      await quietFor(p, 20000);
      assert.strictEqual(polls.length, 46, 'the first request and 45 repeats');

      // A new drawing starts over; leaving the folder ends the polling.
      await p.click('#brBack');
      await entry(p, 'Thirty').click();
      await until(() => polls.length === 47, 'the state request of the new drawing');
      await nextPoll(p, polls);
      await p.click('#brBack');
      await p.waitForSelector('#brList');
      const left = polls.length;
      await quietFor(p, 20000);
      assert.ok(polls.length <= left + 1, 'at most the answer already asked for');

      // Network-folder paths never reach the server.
      const real = path.join(dirs.mom, 'Thirty', 'v30.mp4');
      const n = polls.length;
      await p.evaluate((r) => {
        const box = document.createElement('div');
        box.id = 'nasBox';
        box.innerHTML = '<div data-i="0"><span class="ico"></span></div><div data-i="1"><span class="ico"></span></div>';
        document.body.appendChild(box);
        window.videoThumbs(box, [{ kind: 'video', path: 'smb://nas.local/share/a.mp4' }, { kind: 'video', path: r }]);
      }, real);
      await until(() => polls.length > n, 'the state request of the mixed list');
      assert.deepStrictEqual(polls[n], [real]);
      assert.strictEqual(await p.getAttribute('#nasBox [data-i="0"]', 'data-vt'), 'none');
    } finally { await br.close(); }
    gate.open();
  });

  const br = await browser(srv, 'dOwn');
  t.after(() => br.close());
  const page = br.page;
  const vthumbs = recorder(page, '/rapi/vthumb'), vinfos = recorder(page, '/rapi/vinfo');

  await t.test('the media sheet: the cover instead of a video thumbnail, the probe asked at once, audio from the file', async () => {
    await page.click('#tabbar [data-tab="tBrowse"]');
    const list = await page.evaluate((p) => window.api('/rapi/videos?path=' + encodeURIComponent(p)), vids);
    const it = list.videos.find((v) => v.name === 'cover.mp4');
    assert.ok(it && it.cover, JSON.stringify(list.videos));
    const infoAsked = page.waitForRequest((r) => r.url().includes('/rapi/vinfo') && r.url().includes('cover.mp4'));
    await page.evaluate((x) => window.mediaSheet(x, {}), it);
    await infoAsked;
    const bg = await page.$eval('#msPoster', (el) => getComputedStyle(el).backgroundImage);
    assert.match(bg, /\/rapi\/thumb\?size=640&path=[^"]*cover\.jpg/);
    assert.ok(await page.evaluate((u) => new Promise((r) => { const i = new Image(); i.onload = () => r(true); i.onerror = () => r(false); i.src = u; }), /url\("([^"]+)"\)/.exec(bg)[1]));
    assert.deepStrictEqual(vthumbs, [], 'no video thumbnail is asked for');
    await page.keyboard.press('Escape');

    await openVideo(page, 'song.mp3');
    const src = await play(page);
    assert.deepStrictEqual(vq(src).slice(0, 2), ['/rapi/raw', 'song.mp3']);
    await waitFor(page, () => document.querySelector('#msPlayer audio').readyState >= 1);
    assert.ok(!vinfos.some((u) => u.searchParams.get('path').endsWith('song.mp3')), 'audio is not probed');
    await page.keyboard.press('Escape');
  });

  await t.test('at home with "auto" (a stored "bogus" reads as "auto"): the file itself when it plays, else the stream at "high"', async () => {
    await page.evaluate(() => localStorage.setItem('thVQ', 'bogus'));
    await openVideo(page, 'h264.mp4');
    assert.deepStrictEqual(vq(await play(page)).slice(0, 2), ['/rapi/raw', 'h264.mp4']);
    assert.strictEqual(await page.getAttribute('#msPlayer', 'data-q'), 'auto');
    await playing(page);
    await page.keyboard.press('Escape');
    for (const name of ['clip.mkv', 'hevc.mp4']) {
      await openVideo(page, name);
      const u = await play(page);
      assert.deepStrictEqual(vq(u), ['/rapi/vstream', name, '0.0', 'high'], name);
      await playing(page);
      if (name === 'clip.mkv') {
        // The stream itself, as the server sends it.
        const tmp = path.join(os.tmpdir(), 'th-vstream-' + process.pid + '.mp4');
        const r = await fetch(u.href, { headers: { Cookie: 'th=dOwn.s-dOwn' } });
        fs.writeFileSync(tmp, Buffer.from(await r.arrayBuffer()));
        const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name', '-of', 'csv=p=0', tmp]).toString();
        fs.rmSync(tmp, { force: true });
        assert.deepStrictEqual(out.trim().split('\n').sort(), ['aac', 'h264']);
      }
      await page.keyboard.press('Escape');
    }
  });

  await t.test('screenshots of the media sheet in each language and width', async () => {
    await eachLook(srv, 'dOwn', page, async (lang, w) => {
      await openVideo(page, 'h264.mp4');
      await page.screenshot({ path: path.join(shotDir(), `media-${lang}-${w}.png`) });
      await page.keyboard.press('Escape');
    });
    await call(srv, 'dOwn', '/rapi/me/lang', { pref: 'zh-TW', detected: 'zh-TW' });
    await page.evaluate(() => localStorage.setItem('thLangPref', 'zh-TW'));
  });

  await t.test('through the tunnel: the stream at "mid" with its seek bar and quality menu, HLS where the browser plays it', async () => {
    const tb = await browser(srv, 'dOwn', { extraHTTPHeaders: { 'X-Dev-IP': '198.18.0.1' } });
    try {
      const p = tb.page;
      const seen = recorder(p, '/rapi/');
      await openVideo(p, 'h264.mp4');
      assert.deepStrictEqual(vq(await play(p)), ['/rapi/vstream', 'h264.mp4', '0.0', 'mid']);
      await playing(p);
      assert.strictEqual(await p.textContent('#msPlayer .vqopt.on b'), '自動（120p）');
      const labels = await p.$$eval('#msPlayer .vqopt', (bs) => bs.map((b) => b.getAttribute('data-vq') + ':' + b.querySelector('.muted').textContent));
      assert.deepStrictEqual(labels, ['high:原畫質', 'mid:720p', 'low:480p', 'auto:依網路速度']);
      const streamsNow = () => seen.filter((u) => u.pathname === '/rapi/vstream').map(vq);
      await p.$eval('#msPlayer .plseek input', (r) => { r.value = '2'; r.dispatchEvent(new Event('change')); });
      await until(() => streamsNow().length === 2, 'a new stream for the seek');
      assert.deepStrictEqual(streamsNow()[1], ['/rapi/vstream', 'h264.mp4', '2.0', 'mid']);
      await playing(p);
      await p.click('#msPlayer [data-vq="low"]');
      await until(() => streamsNow().length === 3, 'a new stream for the quality');
      const [, , at, level] = streamsNow()[2];
      assert.strictEqual(level, 'low');
      assert.ok(Number(at) >= 2, 'continues from the current position, not ' + at);
      await p.keyboard.press('Escape');

      await p.evaluate(() => { window.__hls = 'maybe'; });
      await openVideo(p, 'h264.mp4');
      assert.deepStrictEqual(vq(await play(p)), ['/rapi/hls/master.m3u8', 'h264.mp4', null, 'auto']);
      assert.strictEqual(await p.textContent('#msPlayer .plnote'), '這個影片格式要由電腦即時轉檔，開始播放需要幾秒鐘⋯');
      await p.keyboard.press('Escape');
      await p.evaluate(() => localStorage.setItem('thVQ', 'low'));
      await openVideo(p, 'h264.mp4');
      assert.deepStrictEqual(vq(await play(p)), ['/rapi/hls/index.m3u8', 'h264.mp4', null, 'low']);
      await p.keyboard.press('Escape');
      // A portrait picture's "auto" names its shorter side, as the levels do.
      await p.evaluate(() => localStorage.setItem('thVQ', 'auto'));
      await openVideo(p, 'tall.mp4', 'Tall');
      await play(p);
      await p.waitForSelector('#msPlayer .vqopt.on b');
      assert.strictEqual(await p.textContent('#msPlayer .vqopt.on b'), '自動（72p）');
      await p.keyboard.press('Escape');
    } finally { await tb.close(); }
  });

  await t.test('the quality setting: the stored choice, its sheet, and the "vq" message to the app', async () => {
    await call(srv, 'dApp', '/rapi/pin/unlock', { code: PIN });
    const ua = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148 TarnholdApp/1.0 TarnholdBuild/120';
    const ab = await signedIn(srv, 'dApp', { userAgent: ua, viewport: { width: 390, height: 844 } });
    try {
      const p = ab.page;
      await ab.context.addInitScript(() => {
        window.__sent = [];
        window.webkit = { messageHandlers: { thapp: { postMessage: (m) => window.__sent.push(JSON.parse(JSON.stringify(m))) } } };
      });
      await p.evaluate(() => localStorage.setItem('thVQ', 'bogus'));
      await p.reload();
      await p.waitForSelector('#tabbar:not([hidden])');
      const vqSent = () => p.evaluate(() => window.__sent.filter((m) => m.t === 'vq').map((m) => m.q));
      assert.deepStrictEqual(await vqSent(), ['auto'], 'sent at boot');
      await p.click('#btnMe');
      await p.click('#meViews [data-grp="mg.view"]');
      await p.waitForSelector('#meViews [data-row="vq"]');
      assert.strictEqual(await p.textContent('#meViews [data-row="vq"] .muted'), '自動');
      assert.ok((await vqSent()).length >= 2, 'sent again as Settings opens');
      await p.click('#meViews [data-row="vq"]');
      await p.waitForSelector('#sheet [data-vqs]');
      const rows = await p.$$eval('#sheet [data-vqs]', (bs) => bs.map((b) => [b.getAttribute('data-vqs'), b.querySelector('b').textContent,
        b.querySelector('.muted').textContent, !!b.querySelector('.tick')]));
      assert.deepStrictEqual(rows, [
        ['auto', '自動', '在家播原檔，在外面依網路速度調整', true],
        ['low', '低', '480p，最省流量', false],
        ['mid', '中', '720p，手機上看起來差不多', false],
        ['high', '高', '原檔（不能直接播的轉成 1080p）', false],
      ]);
      await p.click('#sheet [data-vqs="low"]');
      await waitFor(p, () => document.querySelector('#meViews [data-row="vq"] .muted').textContent === '低');
      assert.strictEqual(await p.evaluate(() => localStorage.getItem('thVQ')), 'low');
      assert.strictEqual((await vqSent()).pop(), 'low');
    } finally { await ab.close(); }
  });
});
