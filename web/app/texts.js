// The entry of the string tables' own script, which the head's script fetches beside the page
// (core/strings.js reads what it leaves): the tables are most of the page's bytes, and kept out of
// the page they are read and compiled away from the page's main thread while the page is parsed.
import * as zh from './core/strings/zh.js';
import * as en from './core/strings/en.js';
import * as ja from './core/strings/ja.js';
import * as houseZh from './core/strings/household_zh.js';
import * as houseEn from './core/strings/household_en.js';
import * as houseJa from './core/strings/household_ja.js';
import * as filesZh from './core/strings/files_zh.js';
import * as filesEn from './core/strings/files_en.js';
import * as filesJa from './core/strings/files_ja.js';
import * as mediaZh from './core/strings/media_zh.js';
import * as mediaEn from './core/strings/media_en.js';
import * as mediaJa from './core/strings/media_ja.js';
import * as docsZh from './core/strings/docs_zh.js';
import * as docsEn from './core/strings/docs_en.js';
import * as docsJa from './core/strings/docs_ja.js';
import * as wallZh from './core/strings/wall_zh.js';
import * as wallEn from './core/strings/wall_en.js';
import * as wallJa from './core/strings/wall_ja.js';
import * as albZh from './core/strings/albums_zh.js';
import * as albEn from './core/strings/albums_en.js';
import * as albJa from './core/strings/albums_ja.js';
import * as hostZh from './core/strings/host_zh.js';
import * as hostEn from './core/strings/host_en.js';
import * as hostJa from './core/strings/host_ja.js';
import * as smartZh from './core/strings/smart_zh.js';
import * as smartEn from './core/strings/smart_en.js';
import * as smartJa from './core/strings/smart_ja.js';
import * as dlZh from './core/strings/dl_zh.js';
import * as dlEn from './core/strings/dl_en.js';
import * as dlJa from './core/strings/dl_ja.js';
import * as updZh from './core/strings/update_zh.js';
import * as updEn from './core/strings/update_en.js';
import * as updJa from './core/strings/update_ja.js';
import * as vaultZh from './core/strings/vault_zh.js';
import * as vaultEn from './core/strings/vault_en.js';
import * as vaultJa from './core/strings/vault_ja.js';
import * as mirZh from './core/strings/mirror_zh.js';
import * as mirEn from './core/strings/mirror_en.js';
import * as mirJa from './core/strings/mirror_ja.js';
import * as aiZh from './core/strings/ai_zh.js';
import * as aiEn from './core/strings/ai_en.js';
import * as aiJa from './core/strings/ai_ja.js';

window.thTexts = {
  parts: {
    'zh-TW': [zh, houseZh, filesZh, mediaZh, docsZh, wallZh, albZh, hostZh, smartZh, dlZh, updZh, vaultZh, mirZh, aiZh],
    en: [en, houseEn, filesEn, mediaEn, docsEn, wallEn, albEn, hostEn, smartEn, dlEn, updEn, vaultEn, mirEn, aiEn],
    ja: [ja, houseJa, filesJa, mediaJa, docsJa, wallJa, albJa, hostJa, smartJa, dlJa, updJa, vaultJa, mirJa, aiJa],
  },
  kind: {
    pc: { 'zh-TW': zh.pc, en: en.pc, ja: ja.pc },
    tablet: { 'zh-TW': zh.tablet, en: en.tablet, ja: ja.tablet },
  },
};
