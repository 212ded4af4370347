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

var STR = {
  'zh-TW': Object.assign({}, zh.texts, houseZh.texts, filesZh.texts, mediaZh.texts, docsZh.texts, wallZh.texts, albZh.texts, hostZh.texts, smartZh.texts),
  en: Object.assign({}, en.texts, houseEn.texts, filesEn.texts, mediaEn.texts, docsEn.texts, wallEn.texts, albEn.texts, hostEn.texts, smartEn.texts),
  ja: Object.assign({}, ja.texts, houseJa.texts, filesJa.texts, mediaJa.texts, docsJa.texts, wallJa.texts, albJa.texts, hostJa.texts, smartJa.texts),
};
var STR_KIND = {
  pc: { 'zh-TW': zh.pc, en: en.pc, ja: ja.pc },
  tablet: { 'zh-TW': zh.tablet, en: en.tablet, ja: ja.tablet },
};

export { STR, STR_KIND };
