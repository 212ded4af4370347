/*
 * Compares internal version texts and turns build numbers into the labels people see. A label
 * starts with the build number cut from the text, takes a marketing version from the built-in
 * table and the nearest stable release below it, then adds a suffix for the channel. The marketing
 * table is parsed once and stays constant, so it is read without a lock; the stable and beta lists
 * can grow at run time and are shared by the process behind one lock.
 */
#include "ver/ver.h"

#include <re2/re2.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/rwlock.h"
#include "base/text.h"

namespace th::embedded {
std::string_view marketingTxt();
std::string_view releasesTxt();
}  // namespace th::embedded

namespace th {

namespace {

// Go's strconv.Atoi for the texts that reach here: an optional sign and decimal digits.
std::optional<int64_t> atoi64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parseInt64(s);
}

}  // namespace

std::pair<std::string, int64_t> splitVer(std::string_view v) {
  std::string t = trimSpace(v);
  size_t d = t.rfind('-');
  if (d == std::string::npos) return {t, 0};
  return {t.substr(0, d), atoi64(std::string_view(t).substr(d + 1)).value_or(0)};
}

// Text order equals date order for the first part because its fields are zero-padded, but builds
// need a numeric compare: for one date, 99 sorts before 370, while as text "99" would come after
// "370".
int verCmp(std::string_view a, std::string_view b) {
  auto [pa, ba] = splitVer(a);
  auto [pb, bb] = splitVer(b);
  if (pa == pb) return ba > bb ? 1 : ba < bb ? -1 : 0;
  return pa > pb ? 1 : -1;
}

bool isVersionText(std::string_view v) {
  static const RE2 re(R"(^\d{4}\.\d{2}\.\d{2}-\d+$)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), re);
}

}  // namespace th

namespace th::ver {

namespace {

struct Lists {
  RWLock mu;
  std::map<int64_t, std::string> stable;  // guarded by mu
  std::set<int64_t> beta;                  // guarded by mu
};

// The table text has the version first and the build second; the pairs are turned round here, and
// a row whose build is no integer is dropped.
std::vector<std::pair<int64_t, std::string>> loadMarketing() {
  std::vector<std::pair<int64_t, std::string>> rows;
  for (auto& [m, b] : tableRows(embedded::marketingTxt()))
    if (auto n = atoi64(b)) rows.emplace_back(*n, m);
  return rows;
}

const std::vector<std::pair<int64_t, std::string>>& marketingRows() {
  static const auto rows = loadMarketing();
  return rows;
}

// Needs exclusive access to l: resetReleases holds the write lock, and lists() calls it before
// anyone else can see the object.
void fillBuiltIn(Lists& l) {
  l.stable.clear();
  l.beta.clear();
  for (auto& [b, what] : tableRows(embedded::releasesTxt())) {
    auto n = atoi64(b);
    if (!n || *n <= 0) continue;
    if (what == "beta") l.beta.insert(*n);
    else l.stable[*n] = what;
  }
}

Lists& lists() {
  // Never deleted, so the lists stay usable by code that still runs while static objects are
  // destroyed at exit.
  static Lists* l = [] {
    auto* x = new Lists;
    fillBuiltIn(*x);
    return x;
  }();
  return *l;
}

std::vector<std::string> parts(std::string_view m) { return splitString(m, "."); }

}  // namespace

std::vector<std::pair<std::string, std::string>> tableRows(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string& line : splitString(text, "\n")) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t s = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) i++;
      // Trailing white space leaves an empty field, which must not count as one more; it also
      // means f[0][0] below has a character.
      if (i > s) f.push_back(line.substr(s, i - s));
    }
    if (f.size() != 2 || f[0][0] == '#') continue;
    rows.emplace_back(f[0], f[1]);
  }
  return rows;
}

int64_t Build(std::string_view v) {
  size_t d = v.rfind('-');
  if (d == std::string_view::npos) return 0;
  return atoi64(trimSpace(v.substr(d + 1))).value_or(0);
}

bool validVersion(std::string_view m) {
  if (m.empty() || m.size() > 16) return false;
  for (const std::string& p : parts(m)) {
    if (p.empty()) return false;
    for (char c : p)
      if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string marketingTable(int64_t build) {
  std::string out;
  int64_t best = 0;
  bool found = false;
  for (auto& [first, m] : marketingRows()) {
    // Rows may stand in any order; of two rows with the same first build the earlier one wins.
    if (first <= build && (!found || first > best)) {
      best = first;
      out = m;
      found = true;
    }
  }
  return out;
}

std::string majorMinor(std::string_view m) {
  auto p = parts(m);
  if (p.size() < 2) return std::string(m);
  return p[0] + "." + p[1];
}

std::string bumpPatch(std::string_view m) {
  auto p = parts(m);
  while (p.size() < 3) p.push_back("0");
  int64_t patch = atoi64(p[2]).value_or(0);
  return p[0] + "." + p[1] + "." + std::to_string(patch + 1);
}

bool verLess(std::string_view a, std::string_view b) {
  auto x = parts(a), y = parts(b);
  // 1.9 is less than 1.10, and 1.0 equals 1.0.0.
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    int64_t u = i < x.size() ? atoi64(x[i]).value_or(0) : 0;
    int64_t w = i < y.size() ? atoi64(y[i]).value_or(0) : 0;
    if (u != w) return u < w;
  }
  return false;
}

std::string Marketing(int64_t build) {
  std::string t = marketingTable(build);
  std::string prev;
  {
    Lists& l = lists();
    std::shared_lock lk(l.mu);
    if (auto it = l.stable.find(build); it != l.stable.end()) return it->second;
    // With no exact match this is the first stable release above the build, so the entry before it
    // is the nearest one below; with none below, the table's answer stands.
    auto it = l.stable.lower_bound(build);
    if (it == l.stable.begin()) return t;
    prev = std::prev(it)->second;
  }
  if (t.empty()) return bumpPatch(prev);
  // With stable 367 as 1.0, build 370 becomes 1.0.1 while the table still says 1.0, but 1.1 once a
  // table row starts 1.1 at or below 370.
  if (verLess(majorMinor(prev), majorMinor(t))) return t;
  return bumpPatch(prev);
}

std::string Channel(int64_t build) {
  Lists& l = lists();
  std::shared_lock lk(l.mu);
  // Stable is asked first, so a beta build later learnt as stable changes channel though it stays
  // in the beta set.
  if (l.stable.count(build)) return "stable";
  if (l.beta.count(build)) return "beta";
  if (l.stable.empty() || build >= l.stable.begin()->first) return "alpha";
  return "";
}

std::string Label(std::string_view v) {
  int64_t b = Build(v);
  std::string m = Marketing(b);
  if (m.empty()) return std::string(v);
  std::string c = Channel(b);
  if (c == "stable") return m;
  std::string n = " (" + std::to_string(b) + ")";
  if (c == "beta") return m + n + " Beta";
  if (c == "alpha") return m + n + " Alpha";
  return m + n;
}

Json Map() {
  Json a = Json::array();
  for (auto& [first, m] : marketingRows()) a.push_back(Json::array({first, m}));
  return a;
}

void Learn(const std::map<int64_t, std::string>& stable, const std::vector<int64_t>& beta) {
  Lists& l = lists();
  std::unique_lock lk(l.mu);
  for (auto& [b, m] : stable)
    if (b > 0 && validVersion(m)) l.stable[b] = m;
  for (int64_t b : beta)
    if (b > 0) l.beta.insert(b);
}

ReleaseLists Releases() {
  Lists& l = lists();
  std::shared_lock lk(l.mu);
  return {l.stable, std::vector<int64_t>(l.beta.begin(), l.beta.end())};
}

Json relView() {
  ReleaseLists r = Releases();
  Json s = Json::array();
  for (auto& [b, m] : r.stable) s.push_back(Json::array({b, m}));
  return Json{{"s", s}, {"b", r.beta}};
}

void resetReleases(const ReleaseLists* to) {
  Lists& l = lists();
  std::unique_lock lk(l.mu);
  fillBuiltIn(l);
  if (!to) return;
  l.stable = to->stable;
  l.beta = std::set<int64_t>(to->beta.begin(), to->beta.end());
}

}  // namespace th::ver
