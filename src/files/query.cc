/*
 * Turns a typed search line into kinds, a half-open time range and the remaining terms. parseQuery
 * lowers the text into one working string and takes it through its stages in order: kind words,
 * relative dates, year or month, seasons, stop words, splitting. Each stage blanks out what it
 * recognised, so later ones no longer see it. Bare months and seasons take their year from a range
 * already set, so the order of the date stages decides the result.
 */
#include "files/query.h"

#include <ctime>

#include "base/text.h"
#include "server/config.h"

namespace th {

namespace {

struct KindGroup {
  std::vector<const char*> words;
  std::vector<const char*> kinds;
};

const std::vector<KindGroup>& kindGroups() {
  static const std::vector<KindGroup> groups = {
      {{"照片", "相片", "圖片", "相簿", "photo", "photos", "picture", "pictures", "写真"}, {"image"}},
      {{"影片", "視頻", "录像", "錄影", "video", "videos", "movie", "動画"}, {"video"}},
      {{"音樂", "歌", "錄音", "audio", "music"}, {"audio"}},
      {{"文件", "檔案", "資料", "document", "documents", "doc", "docs"}, {"doc", "pdf", "file"}},
      {{"pdf"}, {"pdf"}},
      {{"簡報", "投影片", "ppt", "pptx", "slides"}, {"doc"}},
      {{"表格", "試算表", "excel", "xls", "xlsx"}, {"doc"}},
      {{"word", "docx"}, {"doc"}},
  };
  return groups;
}

struct Season {
  const char* word;
  int first, last;
};
constexpr Season kSeasons[] = {{"春天", 3, 5}, {"夏天", 6, 8}, {"秋天", 9, 11},
                               {"冬天", 12, 2}, {"暑假", 7, 8}, {"寒假", 1, 2}};

// Longer words stand before their parts: were 我 cut first, 我們 would leave 們 behind as a term.
constexpr const char* kStopWords[] = {
    "幫我", "請",   "找一下", "找出", "找",   "搜尋", "有沒有", "哪裡", "在哪", "那張", "那個", "那些", "那份",
    "這張", "這個", "一下",   "我們", "我的", "我",   "你",     "的",   "了",   "和",   "跟",   "與",   "在",
    "去",   "時候", "時",     "拍的", "拍",   "吃的", "全部",   "所有", "裡面", "關於", "有關", "the",  "a",
    "an",   "of",   "in",     "at",   "my",   "me",   "find",   "show", "all",  "from", "with"};

// Scans the old string while building a new one, so inserted text is never searched again. `word`
// must not be empty, or the scan would stop advancing.
bool replaceAll(std::string& s, std::string_view word, std::string_view with) {
  size_t at = s.find(word);
  if (at == std::string::npos) return false;
  std::string out;
  size_t from = 0;
  for (; at != std::string::npos; at = s.find(word, from)) {
    out.append(s, from, at - from);
    out.append(with);
    from = at + word.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
  return true;
}

bool isASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool latinLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Replaces each occurrence of `word` that no Latin letter or digit touches by a blank.
bool cutWord(std::string& s, std::string_view word) {
  bool cut = false;
  for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + 1)) {
    const size_t end = at + word.size();
    // Only lower-case letters and digits count as touching, so s must be lowered first. Chinese
    // text does not block a cut: "pdf檔" loses its pdf.
    if ((at > 0 && latinLetter(s[at - 1])) || (end < s.size() && latinLetter(s[end]))) continue;
    s.replace(at, word.size(), " ");
    cut = true;
  }
  return cut;
}

struct LocalDate {
  int year, month;
};
LocalDate localDate(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1};
}

}  // namespace

int64_t ymd(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Lets mktime work out whether summer time holds on that day; a fixed value could move midnight
  // by an hour.
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

parsedQuery parseQuery(std::string_view query, int64_t now) {
  parsedQuery q;
  std::string s = toLowerText(trimSpace(query));
  const auto [year, month] = localDate(now);

  for (const std::string& piece : splitString(s, " "))
    if (!trimSpace(piece).empty()) q.raw.push_back(trimSpace(piece));

  for (const KindGroup& g : kindGroups()) {
    for (const char* w : g.words) {
      // A Latin kind word stands as a word of its own ("word" is no kind in "passwords").
      if (isASCII(w) ? !cutWord(s, w) : !replaceAll(s, w, " ")) continue;
      q.kinds.insert(g.kinds.begin(), g.kinds.end());
    }
  }

  struct Relative {
    const char* word;
    int64_t from, to;
  };
  // mktime rolls month 0 back: in January 2025, 上個月 runs from ymd(2025, 0, 1), which is 1 December
  // 2024, to 1 January 2025.
  const Relative relative[] = {
      {"前年", ymd(year - 2, 1, 1), ymd(year - 1, 1, 1)},
      {"去年", ymd(year - 1, 1, 1), ymd(year, 1, 1)},
      {"今年", ymd(year, 1, 1), ymd(year + 1, 1, 1)},
      {"上個月", ymd(year, month - 1, 1), ymd(year, month, 1)},
      {"這個月", ymd(year, month, 1), now + 86400},
      {"最近", now - 30 * 86400, now + 86400},
  };
  // The first word in table order wins and only it is cut; a second one stays in the text.
  for (const Relative& r : relative) {
    if (s.find(r.word) == std::string::npos) continue;
    q.from = r.from;
    q.to = r.to;
    replaceAll(s, r.word, " ");
    break;
  }

  re2::StringPiece m[3];
  if (pat().queryYear.Match(s, 0, s.size(), RE2::UNANCHORED, m, 3)) {
    int y = std::stoi(std::string(m[1]));
    if (!m[2].empty()) {
      int mo = std::stoi(std::string(m[2]));
      q.from = ymd(y, mo, 1);
      q.to = ymd(y, mo + 1, 1);
    } else {
      q.from = ymd(y, 1, 1);
      q.to = ymd(y + 1, 1, 1);
    }
    // m[0] points into s, so its offset is worked out before s changes.
    s.replace(size_t(m[0].data() - s.data()), m[0].size(), " ");
  } else if (pat().queryMonth.Match(s, 0, s.size(), RE2::UNANCHORED, m, 2)) {
    int mo = std::stoi(std::string(m[1]));
    // Without a range this is the latest such month not after the present one: in March 2025,
    // month 5 means May 2024 and month 2 means February 2025. After 去年 it is that month of last
    // year.
    int y = q.from != 0 ? localDate(q.from).year : (month < mo ? year - 1 : year);
    q.from = ymd(y, mo, 1);
    q.to = ymd(y, mo + 1, 1);
    s.replace(size_t(m[0].data() - s.data()), m[0].size(), " ");
  }

  for (const Season& se : kSeasons) {
    if (s.find(se.word) == std::string::npos) continue;
    int y = q.from != 0 ? localDate(q.from).year : year;
    q.from = ymd(y, se.first, 1);
    // With y = 2024, 冬天 runs from 1 December 2024 to 1 March 2025, the end excluded.
    q.to = se.last < se.first ? ymd(y + 1, se.last + 1, 1) : ymd(y, se.last + 1, 1);
    replaceAll(s, se.word, " ");
  }

  for (const char* w : kStopWords) {
    if (!isASCII(w)) {
      replaceAll(s, w, " ");
      continue;
    }
    s = " " + s + " ";
    std::string padded = std::string(" ") + w + " ";
    // Neighbouring copies share a blank, so " the the " is still " the " after one pass and needs
    // a second.
    while (replaceAll(s, padded, " ")) {
    }
  }

  std::string split = s;
  RE2::GlobalReplace(&split, pat().querySep, "\n");
  for (const std::string& piece : splitString(split, "\n")) {
    std::string t = trimSpace(piece);
    size_t n = runeCount(t);
    // A lone ASCII character is dropped, while a lone character such as 貓 can be a whole word and
    // is kept.
    if (n >= 2 || (n == 1 && !isASCII(t))) q.terms.push_back(t);
  }
  return q;
}

nlohmann::ordered_json parsedQuery::toPublic() const {
  nlohmann::ordered_json j;
  j["kinds"] = nlohmann::ordered_json::array();
  for (const std::string& k : kinds) j["kinds"].push_back(k);  // a std::set is in byte order
  j["terms"] = nlohmann::ordered_json::array();
  for (const std::string& t : terms) j["terms"].push_back(t);
  j["date"] = date;
  return j;
}

}  // namespace th
