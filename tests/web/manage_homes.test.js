'use strict';
// The warning about the NAS home folders on the manage tab, for each state /rapi/me can report
// (the reply is stubbed: the real one knows only this machine's mounts).
const test = require('node:test');
const assert = require('node:assert');
const { household, call, signedIn } = require('./household_fixture');

const T = {
  'zh-TW': {
    noAccessT: 'Tarnhold 還不能讀家人的家目錄',
    noAccess: '到 DSM 的 控制台 › 共用資料夾 › homes › 編輯 › 權限，上方下拉選「系統內部使用者」，把 Tarnhold 勾「可讀寫」，再重新整理這一頁。',
    offT: 'NAS 的家目錄好像還沒開啟',
    off: '看不到其他人的家目錄，請到 NAS 開啟家目錄服務：',
    noHomesT: '還沒有把 NAS 的家目錄掛進來',
    noHomes: 'docker-compose.yml 要掛上 NAS 的 homes 資料夾（威聯通 /share/homes、群暉 /volume1/homes）。',
    qnap: '威聯通：控制台 › 權限 › 使用者 › 進階設定 › 家目錄 › 啟用所有使用者的家目錄。',
    syno: '群暉：控制台 › 使用者與群組 › 進階 › 家目錄 › 啟用家目錄服務。',
  },
  en: {
    noAccessT: 'Tarnhold cannot read the home folders yet',
    noAccess: 'In DSM, go to Control Panel › Shared Folder › homes › Edit › Permissions, choose "System internal user" in the drop-down, give Tarnhold Read/Write, then reload this page.',
    offT: 'NAS home folders seem to be off',
    off: 'No other home folders found. Turn on the home folder service on the NAS:',
    noHomesT: 'NAS home folders are not mounted',
    noHomes: 'Mount the NAS homes folder in docker-compose.yml (QNAP /share/homes, Synology /volume1/homes).',
    qnap: 'QNAP: Control Panel › Privilege › Users › Advanced Settings › Home Folder › enable for all users.',
    syno: 'Synology: Control Panel › User & Group › Advanced › User Home › Enable user home service.',
  },
};

const inDocker = { docker: true, standalone: false };
// What /rapi/me reports, and the box it gives: null for none, else its title and paragraphs.
const CASES = [
  { what: 'not in container mode', me: { docker: false, standalone: true, homes: { path: '/share/homes', users: 0, access: false, kind: '' } }, box: null },
  { what: 'a homes folder that cannot be read', me: { ...inDocker, homes: { path: '/share/homes', users: 0, access: false, kind: 'syno' } }, box: ['noAccessT', 'noAccess'] },
  { what: 'no homes folder on a Synology', me: { ...inDocker, homes: { path: '', users: 0, access: true, kind: 'syno' } }, box: ['offT', 'off', 'syno'] },
  { what: 'no homes folder on a QNAP', me: { ...inDocker, homes: { path: '', users: 0, access: true, kind: 'qnap' } }, box: ['offT', 'off', 'qnap'] },
  { what: 'no homes folder mounted', me: { ...inDocker, homes: { path: '', users: 0, access: true, kind: '' } }, box: ['noHomesT', 'noHomes'] },
  { what: 'one home folder only', me: { ...inDocker, homes: { path: '/share/homes', users: 1, access: true, kind: '' } }, box: ['offT', 'off', 'qnap', 'syno'] },
  { what: 'the home folders are there', me: { ...inDocker, homes: { path: '/share/homes', users: 2, access: true, kind: 'qnap' } }, box: null },
];

test('the homes warning of the manage tab', async (t) => {
  const { srv } = await household();
  const br = await signedIn(srv, 'dOwn');
  t.after(async () => { await br.close(); await srv.stop(); });
  const page = br.page;
  let stub = {};
  await page.route('**/rapi/me', async (route) => {
    const resp = await route.fetch();
    route.fulfill({ response: resp, json: { ...(await resp.json()), ...stub } });
  });

  for (const lang of ['zh-TW', 'en']) {
    await call(srv, 'dOwn', '/rapi/me/lang', { pref: lang, detected: lang });
    for (const c of CASES) {
      await t.test(lang + ': ' + c.what, async () => {
        stub = c.me;
        await page.goto(srv.base + '/');
        await page.waitForSelector('#tabbar:not([hidden])', { timeout: 20000 });
        // The tab reads /rapi/me once more when it opens and draws the box again from that reply.
        const again = page.waitForResponse((r) => new URL(r.url()).pathname === '/rapi/me');
        await page.click('#btnAdmin');
        await page.waitForSelector('#admCats');
        await again;
        // Boot read the same stub, so the first drawing is already the right one.
        if (c.box) await page.waitForSelector('#admHomes .warnbox');
        const got = await page.$$eval('#admHomes .warnbox > *', (es) => es.map((e) => e.textContent));
        assert.deepStrictEqual(got, c.box ? c.box.map((k) => T[lang][k]) : []);
      });
    }
  }
  assert.deepStrictEqual(br.errors, []);
});
