// The place line of a photo: the country as the browser names it, the Taiwan county, or the
// town and region, with Japan's prefectures and larger cities written in Chinese characters
// outside English.

// Prefectures by their Latin names without macrons.
var JP_PREF = {
  Aichi: '愛知', Akita: '秋田', Aomori: '青森', Chiba: '千葉', Ehime: '愛媛', Fukui: '福井', Fukuoka: '福岡', Fukushima: '福島',
  Gifu: '岐阜', Gunma: '群馬', Hiroshima: '廣島', Hokkaido: '北海道', Hyogo: '兵庫', Ibaraki: '茨城', Ishikawa: '石川', Iwate: '岩手',
  Kagawa: '香川', Kagoshima: '鹿兒島', Kanagawa: '神奈川', Kochi: '高知', Kumamoto: '熊本', Kyoto: '京都', Mie: '三重', Miyagi: '宮城',
  Miyazaki: '宮崎', Nagano: '長野', Nagasaki: '長崎', Nara: '奈良', Niigata: '新潟', Oita: '大分', Okayama: '岡山', Okinawa: '沖繩',
  Osaka: '大阪', Saga: '佐賀', Saitama: '埼玉', Shiga: '滋賀', Shimane: '島根', Shizuoka: '靜岡', Tochigi: '栃木', Tokushima: '德島',
  Tokyo: '東京', Tottori: '鳥取', Toyama: '富山', Wakayama: '和歌山', Yamagata: '山形', Yamaguchi: '山口', Yamanashi: '山梨',
};
var PREF_SUFFIX = { Tokyo: '都', Osaka: '府', Kyoto: '府', Hokkaido: '' };
var JP_CITY = {
  Sapporo: '札幌', Sendai: '仙台', Chiba: '千葉', Yokohama: '橫濱', Kawasaki: '川崎', Sagamihara: '相模原', Niigata: '新潟',
  Shizuoka: '靜岡', Hamamatsu: '濱松', Nagoya: '名古屋', Kyoto: '京都', Osaka: '大阪', Sakai: '堺', Kobe: '神戶', Okayama: '岡山',
  Hiroshima: '廣島', Kitakyushu: '北九州', Fukuoka: '福岡', Kumamoto: '熊本', Naha: '那霸', Kanazawa: '金澤', Hakodate: '函館',
  Kamakura: '鎌倉', Nikko: '日光', Otaru: '小樽', Beppu: '別府', Nara: '奈良', Nagasaki: '長崎',
};
// Traditional characters of the tables and their Japanese forms.
var JA_FORMS = { '廣': '広', '兒': '児', '繩': '縄', '靜': '静', '德': '徳', '橫': '横', '濱': '浜', '戶': '戸', '澤': '沢', '霸': '覇' };

function plain(s) { return String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, ''); }
function jaForms(s) { return s.replace(/[廣兒繩靜德橫濱戶澤霸]/g, function (c) { return JA_FORMS[c]; }); }

function countryName(cc, lang) {
  if (cc === 'TW' && lang !== 'en') return '台灣';
  try { return new Intl.DisplayNames([lang], { type: 'region' }).of(cc) || cc; } catch (e) { return cc; }
}
function prefText(name, lang) {
  var k = plain(name), zh = JP_PREF[k];
  if (!zh) return '';
  var suf = PREF_SUFFIX[k] !== undefined ? PREF_SUFFIX[k] : lang === 'ja' ? '県' : '縣';
  return zh + suf;
}
function cityText(name, lang) {
  var k = plain(name);
  if (k === 'Tokyo') return prefText(k, lang);
  return JP_CITY[k] ? JP_CITY[k] + '市' : '';
}

// The text for a place record {cc, region, city, tw, twEn}; empty when there is none.
function placeText(p, lang) {
  if (!p || typeof p !== 'object' || !p.cc) return '';
  var en = lang === 'en', sep = en ? ', ' : '・', country = countryName(p.cc, lang);
  if (p.tw) return (en ? p.twEn || p.tw : p.tw) + sep + country;
  var city = String(p.city || ''), region = String(p.region || ''), parts = [];
  var hanzi = !en && p.cc === 'JP';
  if (city && plain(city) !== plain(countryName(p.cc, 'en'))) parts.push((hanzi && cityText(city, lang)) || city);
  if (region && plain(region) !== plain(city) && plain(city).indexOf(plain(region)) !== 0) parts.push((hanzi && prefText(region, lang)) || region);
  parts.push(country);
  var s = parts.join(sep);
  return lang === 'ja' ? jaForms(s) : s;
}

export { placeText };
