// The string tables: STR[lang][key], and STR_KIND[kind][lang][key] for texts that differ on a
// computer or a tablet. Each language's texts are data modules, one per area of the page.
import * as zh from './strings/zh.js';
import * as en from './strings/en.js';
import * as ja from './strings/ja.js';
import * as houseZh from './strings/household_zh.js';
import * as houseEn from './strings/household_en.js';
import * as houseJa from './strings/household_ja.js';
import * as filesZh from './strings/files_zh.js';
import * as filesEn from './strings/files_en.js';
import * as filesJa from './strings/files_ja.js';
import * as mediaZh from './strings/media_zh.js';
import * as mediaEn from './strings/media_en.js';
import * as mediaJa from './strings/media_ja.js';
import * as docsZh from './strings/docs_zh.js';
import * as docsEn from './strings/docs_en.js';
import * as docsJa from './strings/docs_ja.js';
import * as wallZh from './strings/wall_zh.js';
import * as wallEn from './strings/wall_en.js';
import * as wallJa from './strings/wall_ja.js';
import * as albZh from './strings/albums_zh.js';
import * as albEn from './strings/albums_en.js';
import * as albJa from './strings/albums_ja.js';
import * as hostZh from './strings/host_zh.js';
import * as hostEn from './strings/host_en.js';
import * as hostJa from './strings/host_ja.js';
import * as smartZh from './strings/smart_zh.js';
import * as smartEn from './strings/smart_en.js';
import * as smartJa from './strings/smart_ja.js';
import * as dlZh from './strings/dl_zh.js';
import * as dlEn from './strings/dl_en.js';
import * as dlJa from './strings/dl_ja.js';
import * as updZh from './strings/update_zh.js';
import * as updEn from './strings/update_en.js';
import * as updJa from './strings/update_ja.js';
import * as vaultZh from './strings/vault_zh.js';
import * as vaultEn from './strings/vault_en.js';
import * as vaultJa from './strings/vault_ja.js';
import * as mirZh from './strings/mirror_zh.js';
import * as mirEn from './strings/mirror_en.js';
import * as mirJa from './strings/mirror_ja.js';
import * as aiZh from './strings/ai_zh.js';
import * as aiEn from './strings/ai_en.js';
import * as aiJa from './strings/ai_ja.js';

// Each language's table is put together when it is first used: a page needs its own language
// and the ones it falls back to, and the others cost nothing at start.
var PARTS = {
  'zh-TW': [zh, houseZh, filesZh, mediaZh, docsZh, wallZh, albZh, hostZh, smartZh, dlZh, updZh, vaultZh, mirZh, aiZh],
  en: [en, houseEn, filesEn, mediaEn, docsEn, wallEn, albEn, hostEn, smartEn, dlEn, updEn, vaultEn, mirEn, aiEn],
  ja: [ja, houseJa, filesJa, mediaJa, docsJa, wallJa, albJa, hostJa, smartJa, dlJa, updJa, vaultJa, mirJa, aiJa],
};
var STR = {};
Object.keys(PARTS).forEach(function (lang) {
  var made = null;
  Object.defineProperty(STR, lang, {
    enumerable: true,
    get: function () {
      if (!made) made = PARTS[lang].reduce(function (all, m) { return Object.assign(all, m.texts()); }, {});
      return made;
    },
  });
});
var STR_KIND = {
  pc: { 'zh-TW': zh.pc, en: en.pc, ja: ja.pc },
  tablet: { 'zh-TW': zh.tablet, en: en.tablet, ja: ja.tablet },
};

export { STR, STR_KIND };
