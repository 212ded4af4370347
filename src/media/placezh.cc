#include "media/geo.h"

namespace th {

const std::unordered_map<std::string_view, std::string_view>& jpPlaceZh() {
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
      {"Yamagata", "山形"},    {"Yamaguchi", "山口"},   {"Yamanashi", "山梨"},  {"Yokohama", "橫濱"},
      {"Nagoya", "名古屋"},    {"Sapporo", "札幌"},     {"Kobe", "神戶"},       {"Kawasaki", "川崎"},
      {"Sendai", "仙台"},      {"Naha", "那霸"},        {"Kanazawa", "金澤"},   {"Hakodate", "函館"},
      {"Kamakura", "鎌倉"},    {"Nikko", "日光"},       {"Kitakyushu", "北九州"}, {"Hamamatsu", "濱松"},
      {"Otaru", "小樽"},       {"Beppu", "別府"},
  };
  return m;
}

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

std::string placeWords(const Place& p) {
  std::string out;
  auto add = [&](std::string_view w) {
    if (!out.empty()) out += ' ';
    out += w;
  };
  for (const std::string* f : {&p.Tw, &p.TwEn, &p.City, &p.Region}) {
    if (f->empty()) continue;
    add(*f);
    auto it = jpPlaceZh().find(*f);
    if (it != jpPlaceZh().end()) add(it->second);
  }
  if (!p.Cc.empty()) {
    add(p.Cc);
    auto it = countryZh().find(p.Cc);
    if (it != countryZh().end()) add(it->second);
  }
  if (!p.Tw.empty()) {
    add("台灣");
    add("臺灣");
  }
  return out;
}

}  // namespace th
