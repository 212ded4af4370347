/*
 * Turns a place into a line of words that holds its names as stored and, where the tables know
 * them, their Chinese forms. placeWords strips the diacritics from a name to get a lookup key,
 * tries the city table before the prefecture table, and adds country words at the end. The
 * stripped text serves only for matching and never reaches the result.
 */
#include "media/geo.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string>

namespace th {

// Built once on first use and then only read. The views point to string literals, so they stay
// valid for the whole run. Most keys are written without diacritics, to match stripped names.
const std::unordered_map<std::string_view, std::string_view>& jpPrefectureZh() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"Aichi", "愛知"},       {"Akita", "秋田"},       {"Aomori", "青森"},     {"Chiba", "千葉"},
      {"Ehime", "愛媛"},       {"Fukui", "福井"},       {"Fukuoka", "福岡"},    {"Fukushima", "福島"},
      {"Gifu", "岐阜"},        {"Gunma", "群馬"},       {"Hiroshima", "廣島"},  {"Hokkaido", "北海道"},
      {"Hyōgo", "兵庫"},       {"Ibaraki", "茨城"},     {"Ishikawa", "石川"},   {"Iwate", "岩手"},
      {"Kagawa", "香川"},      {"Kagoshima", "鹿兒島"}, {"Kanagawa", "神奈川"}, {"Kochi", "高知"},
      {"Kumamoto", "熊本"},    {"Kyoto", "京都"},       {"Mie", "三重"},        {"Miyagi", "宮城"},
      {"Miyazaki", "宮崎"},    {"Nagano", "長野"},      {"Nagasaki", "長崎"},   {"Nara", "奈良"},
      {"Niigata", "新潟"},     {"Oita", "大分"},        {"Okayama", "岡山"},    {"Okinawa", "沖繩"},
      {"Osaka", "大阪"},       {"Saga", "佐賀"},        {"Saitama", "埼玉"},    {"Shiga", "滋賀"},
      {"Shimane", "島根"},     {"Shizuoka", "靜岡"},    {"Tochigi", "栃木"},    {"Tokushima", "德島"},
      {"Tokyo", "東京"},       {"Tottori", "鳥取"},     {"Toyama", "富山"},     {"Wakayama", "和歌山"},
      {"Yamagata", "山形"},    {"Yamaguchi", "山口"},   {"Yamanashi", "山梨"},
  };
  return m;
}

const std::unordered_map<std::string_view, std::string_view>& jpCityZh() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"Yokohama", "橫濱"},    {"Nagoya", "名古屋"},    {"Sapporo", "札幌"},     {"Kobe", "神戶"},       {"Kawasaki", "川崎"},
      {"Sendai", "仙台"},      {"Naha", "那霸"},        {"Kanazawa", "金澤"},   {"Hakodate", "函館"},
      {"Kamakura", "鎌倉"},    {"Nikko", "日光"},       {"Kitakyushu", "北九州"}, {"Hamamatsu", "濱松"},
      {"Otaru", "小樽"},       {"Beppu", "別府"},
  };
  return m;
}

// Keyed by two-letter upper-case country codes; placeWords looks the code up exactly as the place
// has it.
const std::unordered_map<std::string_view, std::string_view>& countryZh() {
  static const std::unordered_map<std::string_view, std::string_view> m = {
      {"JP", "日本"}, {"US", "美國"},     {"KR", "韓國"},   {"TW", "台灣"},   {"CN", "中國"},   {"HK", "香港"},
      {"MO", "澳門"}, {"TH", "泰國"},     {"SG", "新加坡"}, {"VN", "越南"},   {"MY", "馬來西亞"}, {"PH", "菲律賓"},
      {"ID", "印尼"}, {"FR", "法國"},     {"GB", "英國"},   {"DE", "德國"},   {"IT", "義大利"}, {"ES", "西班牙"},
      {"CH", "瑞士"}, {"AT", "奧地利"},   {"NL", "荷蘭"},   {"AU", "澳洲"},   {"NZ", "紐西蘭"}, {"CA", "加拿大"},
      {"BR", "巴西"}, {"IN", "印度"},     {"AE", "阿聯"},   {"TR", "土耳其"}, {"CZ", "捷克"},   {"PT", "葡萄牙"},
  };
  return m;
}

namespace {

// The text with its combining marks removed after canonical decomposition ("Ōsaka" ->
// "Osaka"); bad bytes kept.
std::string stripMarks(std::string_view s) {
  // Plain ASCII holds no combining marks, so it skips the normalizer.
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) return std::string(s);
  UErrorCode ec = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&ec);
  if (U_FAILURE(ec)) return std::string(s);
  std::string out;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (int32_t i = 0, n = int32_t(s.size()); i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the character and sets c below 0 for an invalid sequence, so the loop advances
    // even on bad bytes.
    U8_NEXT(b, i, n, c);
    // One code point takes at most two UTF-16 units, and its decomposition fits easily in 32.
    UChar in[2], dec[32];
    int32_t inLen = 0;
    if (c >= 0) U16_APPEND_UNSAFE(in, inLen, c);
    ec = U_ZERO_ERROR;
    const int32_t k = c < 0 ? -1 : unorm2_normalize(nfd, in, inLen, dec, 32, &ec);
    if (k < 0 || U_FAILURE(ec)) {
      // Copies the original bytes from start up to i unchanged.
      out.append(s.substr(size_t(start), size_t(i - start)));
      continue;
    }
    for (int32_t j = 0; j < k;) {
      UChar32 d;
      U16_NEXT(dec, j, k, d);
      // "ō" decomposes into "o" and a macron; the macron has a nonzero combining class and is
      // dropped, the "o" stays.
      if (u_getCombiningClass(d) != 0) continue;
      char buf[4];
      int32_t m = 0;
      U8_APPEND_UNSAFE(buf, m, d);
      out.append(buf, size_t(m));
    }
  }
  return out;
}

}  // namespace

// A place with City and Region "Ōsaka" and Cc "JP" gives "Ōsaka 大阪 Ōsaka 大阪 JP 日本". Repeated words
// are kept, and empty fields add nothing.
std::string placeWords(const Place& p) {
  std::string out;
  auto add = [&](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  // Names are matched without their diacritics, as the data writes Ōsaka and Nikkō. A town
  // named like a prefecture it does not lie in (Ibaraki in Ōsaka) is not that prefecture: a
  // prefecture's name counts for the town only inside that prefecture.
  const std::string region = stripMarks(p.Region);
  auto zh = [](const std::unordered_map<std::string_view, std::string_view>& m, const std::string& key,
               const std::string& raw) -> std::string_view {
    auto it = m.find(key);
    // The raw name is the second try for keys that carry a mark themselves: "Hyōgo" is stripped to
    // "Hyogo", which is not in the table, but the raw form is.
    if (it == m.end()) it = m.find(raw);
    return it == m.end() ? std::string_view() : it->second;
  };
  for (const std::string* f : {&p.Tw, &p.TwEn, &p.City, &p.Region}) {
    if (f->empty()) continue;
    add(*f);
    const std::string key = stripMarks(*f);
    std::string_view w = zh(jpCityZh(), key, *f);
    // Reached only if the city table had nothing. City "Ibaraki" with Region "Ōsaka" fails the
    // comparison and gets no prefecture name.
    if (w.empty() && (f != &p.City || key == region)) w = zh(jpPrefectureZh(), key, *f);
    if (!w.empty()) add(w);
  }
  if (!p.Cc.empty()) {
    add(p.Cc);
    auto it = countryZh().find(p.Cc);
    if (it != countryZh().end()) add(it->second);
  }
  // Both spellings go in, so that text searched for either one matches.
  if (!p.Tw.empty()) {
    add("台灣");
    add("臺灣");
  }
  return out;
}

}  // namespace th
