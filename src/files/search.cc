#include "files/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <shared_mutex>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/share.h"
#include "household/space.h"
#include "server/api.h"
#include "server/reply.h"

namespace th {

namespace {

// Next code point of s at i (advancing i); bad bytes come back as themselves, one at a time.
UChar32 nextRune(std::string_view s, size_t& i) {
  int32_t k = int32_t(i);
  UChar32 c;
  U8_NEXT(s.data(), k, int32_t(s.size()), c);
  if (c < 0) c = 0xDC00 + static_cast<unsigned char>(s[i]);  // never equal to a real letter
  i = size_t(k);
  return c;
}

bool termHasCase(std::string_view term) {
  for (size_t i = 0; i < term.size();) {
    unsigned char b = term[i];
    if (b < 0x80) {
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) return true;
      ++i;
      continue;
    }
    UChar32 c = nextRune(term, i);
    if (u_toupper(c) != c || u_tolower(c) != c) return true;
  }
  return false;
}

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

size_t asciiFoldFind(std::string_view hay, std::string_view term) {
  const size_t m = term.size();
  if (m > hay.size()) return std::string_view::npos;
  const char lo = term[0];
  const char up = lo >= 'a' && lo <= 'z' ? char(lo - 'a' + 'A') : lo;
  const char* base = hay.data();
  const size_t last = hay.size() - m;  // last possible start
  size_t i = 0;
  while (i <= last) {
    const void* a = std::memchr(base + i, lo, last - i + 1);
    const void* b = up == lo ? nullptr : std::memchr(base + i, up, last - i + 1);
    const char* p = !a ? static_cast<const char*>(b)
                    : !b ? static_cast<const char*>(a)
                         : std::min(static_cast<const char*>(a), static_cast<const char*>(b));
    if (!p) return std::string_view::npos;
    size_t at = size_t(p - base);
    size_t k = 1;
    while (k < m && lowerByte(base[at + k]) == term[k]) ++k;
    if (k == m) return at;
    i = at + 1;
  }
  return std::string_view::npos;
}

// Does the case-folded hay at byte i start with term? Both walked by code point.
bool foldMatchAt(std::string_view hay, size_t i, std::string_view term) {
  size_t t = 0;
  while (t < term.size()) {
    if (i >= hay.size()) return false;
    UChar32 h = u_tolower(nextRune(hay, i));
    UChar32 c = nextRune(term, t);
    if (h != c) return false;
  }
  return true;
}

std::string localTime(int64_t t, const char* format) {
  time_t tt = time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

bool isBlank(UChar32 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || u_isUWhiteSpace(c); }

// The scan's view of one entry, lower case where the rules compare.
bool contains(std::string_view hay, std::string_view term) { return foldFind(hay, term) != std::string_view::npos; }

}  // namespace

size_t foldFind(std::string_view hay, std::string_view term) {
  if (term.empty()) return 0;
  if (!termHasCase(term)) {
    const void* p = memmem(hay.data(), hay.size(), term.data(), term.size());
    return p ? size_t(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
  }
  if (asciiOnly(term)) return asciiFoldFind(hay, term);
  for (size_t i = 0; i < hay.size();) {
    if (foldMatchAt(hay, i, term)) return i;
    nextRune(hay, i);
  }
  return std::string_view::npos;
}

bool fuzzyHas(std::string_view haystack, std::string_view term) {
  if (contains(haystack, term)) return true;
  if (asciiOnly(term)) return false;
  std::vector<size_t> starts;  // byte offset of each character, and the end
  for (size_t i = 0; i < term.size();) {
    starts.push_back(i);
    nextRune(term, i);
  }
  if (starts.size() < 3) return false;
  starts.push_back(term.size());
  size_t pairs = starts.size() - 2, hits = 0;
  for (size_t k = 0; k + 2 < starts.size(); ++k)
    hits += contains(haystack, term.substr(starts[k], starts[k + 2] - starts[k]));
  return hits * 10 >= pairs * 7;
}

std::string snippetAround(std::string_view text, std::string_view term) {
  size_t at = foldFind(text, term);
  if (at == std::string_view::npos) return "";
  // 30 characters back from the match.
  size_t from = at;
  for (int n = 0; n < 30 && from > 0; ++n) {
    --from;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  }
  size_t to = at;
  for (int n = 0; n < 70 && to < text.size(); ++n) nextRune(text, to);
  std::string out = from > 0 ? "…" : "";
  bool inBlank = false;
  for (size_t i = from; i < to;) {
    size_t start = i;
    UChar32 c = nextRune(text, i);
    if (isBlank(c)) {
      if (!inBlank) out += ' ';
      inBlank = true;
      continue;
    }
    inBlank = false;
    out.append(text.substr(start, i - start));
  }
  return out + "…";
}

std::vector<std::string> searchScopes(const Device& d) {
  std::vector<std::string> scopes;
  if (d.isAdmin()) {
    std::string root = ownerRoot();
    if (root.empty()) root = baseDir();
    if (!root.empty()) scopes.push_back(root);
    for (const PubShare& s : sharedWithMe(d)) scopes.push_back(s.Path);
    for (const Json& m : memberRoots(d)) scopes.push_back(jstr(m, "path"));
  } else {
    if (!d.Folder.empty()) scopes.push_back(d.Folder);
    for (const PubShare& s : sharedWithMe(d)) scopes.push_back(s.Path);
  }
  return scopes;
}

std::pair<std::vector<Hit>, parsedQuery> searchIndexFor(const Device& d, std::string_view query, size_t limit) {
  return searchIndexSkip(query, searchScopes(d), limit, privateChecker(d));
}

std::pair<std::vector<Hit>, parsedQuery> searchIndexSkip(std::string_view query, const std::vector<std::string>& scopes,
                                                          size_t limit, const PathTest& isPrivate) {
  idxLoad();
  IdxTable& t = idx();
  bool empty;
  {
    std::shared_lock l(t.mu);
    empty = t.entries.empty();
  }
  if (empty) {
    idxUpdate();
  } else {
    int64_t ended = idxLastPassEnd();
    if (ended == 0 || now() - ended > 120) goTask("index pass", [] { idxUpdate(); });
  }

  parsedQuery pq = parseQuery(query, now());
  std::vector<Hit> hits;
  if (pq.terms.empty() && pq.kinds.empty() && pq.from == 0) return {hits, pq};

  std::vector<std::string> scopeNames;
  for (const std::string& s : scopes) scopeNames.push_back(baseName(s));

  std::shared_lock l(t.mu);
  for (const auto& [path, ep] : t.entries) {
    const IdxEntry& e = *ep;
    size_t si = 0;
    while (si < scopes.size() && !within(scopes[si], path)) ++si;
    if (si == scopes.size()) continue;
    if (isPrivate && isPrivate(path)) continue;
    if (!pq.kinds.empty() && !pq.kinds.count(e.Kind)) continue;
    int64_t when = e.Taken >= 1 ? e.Taken : e.MTime;
    std::vector<std::string> why;
    if (pq.from != 0) {
      if (when < pq.from || when >= pq.to) continue;
      why.push_back(localTime(when, "%Y/%m/%d"));
    }
    std::string dir = scopeNames[si];
    std::string folder = dirOf(path);
    if (folder.size() > scopes[si].size()) dir += folder.substr(scopes[si].size());

    std::string caption = e.Caption.str() + " " + e.Tags.str();
    std::string nameDir = e.Name + " " + dir;
    double points = 0;
    std::string snippet;
    bool all = true;
    for (const std::string& term : pq.terms) {
      if (contains(e.Name, term)) points += 6;
      else if (fuzzyHas(caption, term)) points += 5, why.push_back("AI 描述");
      else if (contains(e.Place, term)) points += 4, why.push_back(e.Place);
      else if (contains(dir, term)) points += 3;
      else if (contains(e.Text, term)) {
        points += 2;
        if (snippet.empty()) snippet = snippetAround(e.Text, term);
      } else if (fuzzyHas(nameDir, term)) points += 1;
      else {
        all = false;
        break;
      }
    }
    if (!all) continue;
    Hit h;
    h.Path = e.Path;
    h.Name = e.Name;
    h.Kind = e.Kind;
    h.Size = e.Size;
    h.MTime = localTime(e.MTime, "%Y-%m-%d %H:%M");
    h.Dir = std::move(dir);
    h.Snippet = std::move(snippet);
    for (std::string& w : why)
      if (!w.empty() && std::find(h.Why.begin(), h.Why.end(), w) == h.Why.end()) h.Why.push_back(std::move(w));
    h.Caption = e.Caption.str();
    h.when = when;
    h.score = points + double(when) / 1e10;
    hits.push_back(std::move(h));
  }
  l.unlock();
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (limit > 0 && hits.size() > limit) hits.resize(limit);
  return {std::move(hits), std::move(pq)};
}

namespace {

int64_t intParam(const std::string& v, int64_t fallback) {
  if (v.empty()) return fallback;
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    return used == v.size() ? n : fallback;
  } catch (...) {
    return fallback;
  }
}

void searchRoute(http::ResponseWriter& w, http::Request& r, const Device& d) {
  auto [hits, pq] = searchIndexFor(d, r.query("q"), 0);
  int64_t n = intParam(r.query("n"), 200);
  if (n < 1 || n > 500) n = 200;
  int64_t total = int64_t(hits.size());
  int64_t off = intParam(r.query("off"), 0);
  if (off < 0 || off > total) off = total;
  Json items = Json::array();
  for (int64_t i = off; i < total && i < off + n; ++i) items.push_back(toJson(hits[size_t(i)]));
  writeJSON(w, Json{{"items", std::move(items)},
                    {"total", total},
                    {"off", off},
                    {"parsed", pq.toPublic()},
                    {"indexing", idxIndexing()}});
}

}  // namespace

void registerSearchRoutes() { apiRoute("/rapi/search", searchRoute); }

}  // namespace th
