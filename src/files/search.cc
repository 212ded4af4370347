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
  const size_t span = hay.size() - m + 1;  // possible starts
  auto find = [&](char c, size_t from, size_t to) -> size_t {
    const void* p = from < to ? std::memchr(base + from, c, to - from) : nullptr;
    return p ? size_t(static_cast<const char*>(p) - base) : to;
  };
  // The next lower-case first letter is kept until passed; the upper-case one is looked for
  // only before it, so each byte is searched at most twice.
  size_t nLo = find(lo, 0, span);
  for (size_t pos = 0; pos < span;) {
    if (nLo < pos) nLo = find(lo, pos, span);
    size_t at = up == lo ? nLo : find(up, pos, nLo);
    if (at >= span) return std::string_view::npos;
    size_t k = 1;
    while (k < m && lowerByte(base[at + k]) == term[k]) ++k;
    if (k == m) return at;
    pos = at + 1;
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

bool isBlank(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  // Every other white space of Unicode lies in these ranges; ICU decides within them.
  return (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x3000)) && u_isUWhiteSpace(c);
}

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
  return at == std::string_view::npos ? std::string() : snippetAt(text, at);
}

std::string snippetAt(std::string_view text, size_t at) {
  // 30 characters back from the match.
  size_t from = at;
  for (int n = 0; n < 30 && from > 0; ++n) {
    --from;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
  }
  std::string out = from > 0 ? "…" : "";
  out.reserve(out.size() + (at - from) + 3 * 70 + 3);
  bool inBlank = false;
  int after = 0;  // characters taken from the match on
  for (size_t i = from; i < text.size() && after < 70;) {
    if (i >= at) ++after;
    size_t start = i;
    UChar32 c = static_cast<unsigned char>(text[i]) < 0x80 ? UChar32(text[i++]) : nextRune(text, i);
    if (isBlank(c)) {
      if (!inBlank) out += ' ';
      inBlank = true;
      continue;
    }
    inBlank = false;
    out.append(text.data() + start, i - start);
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

namespace {

// The search's own form of a term: its case tests made once per query, not per entry.
struct Term {
  std::string s;
  bool hasCase, ascii;
};

size_t termFind(std::string_view hay, const Term& t) {
  if (!t.hasCase) {
    const void* p = memmem(hay.data(), hay.size(), t.s.data(), t.s.size());
    return p ? size_t(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
  }
  return foldFind(hay, t.s);
}
bool termIn(std::string_view hay, const Term& t) { return termFind(hay, t) != std::string_view::npos; }

// Local dates without a libc call per hit: the offset from UTC is looked up once per quarter
// hour (every zone changes its offset on such a boundary).
class LocalDates {
 public:
  // "2024-05-01 09:30" when `withTime`, else "2024/05/01".
  std::string format(int64_t t, bool withTime) {
    int64_t local = t + offset(t);
    int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    int64_t secs = local - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097, yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9, y = yoe + era * 400 + (m <= 2);
    char buf[40];
    int n = withTime ? snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld", (long long)y, (long long)m,
                                (long long)d, (long long)(secs / 3600), (long long)(secs / 60 % 60))
                     : snprintf(buf, sizeof buf, "%04lld/%02lld/%02lld", (long long)y, (long long)m, (long long)d);
    return std::string(buf, size_t(n));
  }

 private:
  static constexpr int kSlots = 256;
  int64_t offset(int64_t t) {
    int64_t q = t >= 0 ? t / 900 : (t - 899) / 900;
    Slot& s = slots_[size_t(q) % kSlots];
    if (!s.used || s.quarter != q) {
      time_t tt = time_t(q * 900);
      struct tm tm {};
      localtime_r(&tt, &tm);
      s = {q, tm.tm_gmtoff, true};
    }
    return s.off;
  }
  struct Slot {
    int64_t quarter = 0;
    long off = 0;
    bool used = false;
  };
  Slot slots_[kSlots];
};

// One entry that matched, before its hit is made: what ranking needs and what the hit takes.
struct Match {
  const IdxEntry* e;
  double score;
  int64_t when;
  uint32_t scope;
  uint32_t snipTerm;  // the term of the snippet; npos32 when none
  uint32_t snipAt;    // byte offset of its match in the text
  uint8_t why[2];     // reasons in order: 1 = "AI 描述", 2 = the place
  uint8_t nWhy;
  bool dated;
};
constexpr uint32_t kNoSnippet = 0xffffffffu;

struct Scan {
  parsedQuery pq;
  std::vector<Term> terms;
  std::vector<std::string> scopes;  // cleaned
  std::vector<std::string> scopeNames;
  std::vector<Match> matches;
};

// `path` (a cleaned table key) is `scope` (cleaned) or lies below it.
bool under(const std::string& scope, const std::string& path) {
  if (path.size() < scope.size() || path.compare(0, scope.size(), scope) != 0) return false;
  return path.size() == scope.size() || scope == "/" || path[scope.size()] == '/';
}

// The folder shown for a path: the scope's name joined with the path's folder below it.
void dirFor(std::string& out, const std::string& scopeName, const std::string& scope, const std::string& path) {
  out.assign(scopeName);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > scope.size()) out.append(path, scope.size(), slash - scope.size());
}

// Scores every entry of the table (its lock held for reading by the caller).
void scanTable(Scan& sc, const PathTest& isPrivate) {
  const parsedQuery& pq = sc.pq;
  const std::vector<std::string>& scopes = sc.scopes;
  std::string dir, caption, nameDir;
  // The table's nodes lie far apart in memory: collect the entries first, then look at each
  // with the ones a few places ahead already on their way into the cache.
  std::vector<const IdxEntry*> order;
  order.reserve(idx().entries.size());
  for (const auto& kv : idx().entries) order.push_back(kv.second.get());
  constexpr size_t kAhead = 8;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + kAhead < order.size()) __builtin_prefetch(order[k + kAhead]);
    if (k + kAhead / 2 < order.size()) {
      const IdxEntry* n = order[k + kAhead / 2];
      __builtin_prefetch(n->Path.data());
      __builtin_prefetch(&n->Text.str());
    }
    const IdxEntry& e = *order[k];
    const std::string& path = e.Path;
    size_t si = 0;
    while (si < scopes.size() && !under(scopes[si], path)) ++si;
    if (si == scopes.size()) continue;
    if (isPrivate && isPrivate(path)) continue;
    if (!pq.kinds.empty() && !pq.kinds.count(e.Kind)) continue;
    Match m{&e, 0, e.Taken >= 1 ? e.Taken : e.MTime, uint32_t(si), kNoSnippet, 0, {0, 0}, 0, false};
    if (pq.from != 0) {
      if (m.when < pq.from || m.when >= pq.to) continue;
      m.dated = true;
    }
    dirFor(dir, sc.scopeNames[si], scopes[si], path);
    const bool hasCaption = !e.Caption.empty() || !e.Tags.empty();
    bool captionMade = false, nameDirMade = false, all = true;
    auto reason = [&m](uint8_t r) {
      if (m.nWhy < 2 && (m.nWhy == 0 || m.why[0] != r)) m.why[m.nWhy++] = r;
    };
    double points = 0;
    for (uint32_t ti = 0; ti < sc.terms.size(); ++ti) {
      const Term& term = sc.terms[ti];
      size_t at;
      if (termIn(e.Name, term)) {
        points += 6;
        continue;
      }
      if (hasCaption) {
        if (!captionMade) {
          caption.assign(e.Caption.str()).append(" ").append(e.Tags.str());
          captionMade = true;
        }
        if (fuzzyHas(caption, term.s)) {
          points += 5;
          reason(1);
          continue;
        }
      }
      if (termIn(e.Place, term)) {
        points += 4;
        if (!e.Place.empty()) reason(2);
        continue;
      }
      if (termIn(dir, term)) {
        points += 3;
        continue;
      }
      if ((at = termFind(e.Text, term)) != std::string_view::npos) {
        points += 2;
        if (m.snipTerm == kNoSnippet) m.snipTerm = ti, m.snipAt = uint32_t(at);
        continue;
      }
      if (!nameDirMade) {
        nameDir.assign(e.Name).append(" ").append(dir);
        nameDirMade = true;
      }
      if (fuzzyHas(nameDir, term.s)) {
        points += 1;
        continue;
      }
      all = false;
      break;
    }
    if (!all) continue;
    m.score = points + double(m.when) / 1e10;
    sc.matches.push_back(m);
  }
}

Hit makeHit(const Scan& sc, const Match& m, LocalDates& dates) {
  const IdxEntry& e = *m.e;
  Hit h;
  h.Path = e.Path;
  h.Name = e.Name;
  h.Kind = e.Kind;
  h.Size = e.Size;
  h.MTime = dates.format(e.MTime, true);
  dirFor(h.Dir, sc.scopeNames[m.scope], sc.scopes[m.scope], e.Path);
  if (m.snipTerm != kNoSnippet) h.Snippet = snippetAt(e.Text, m.snipAt);
  if (m.dated) h.Why.push_back(dates.format(m.when, false));
  for (int i = 0; i < m.nWhy; ++i) {
    std::string w = m.why[i] == 1 ? std::string("AI 描述") : e.Place;
    if (std::find(h.Why.begin(), h.Why.end(), w) == h.Why.end()) h.Why.push_back(std::move(w));
  }
  h.Caption = e.Caption.str();
  h.when = m.when;
  h.score = m.score;
  return h;
}

// Parses the query, makes sure the index is there (starting a pass when it is old), and
// scores the table; `fn` then runs with the sorted matches while the read lock is held.
// Only the first `sorted` matches need to be in order (0: all of them).
template <class Fn>
parsedQuery runSearch(std::string_view query, const std::vector<std::string>& scopes, const PathTest& isPrivate,
                      size_t sorted, Fn&& fn) {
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

  Scan sc;
  sc.pq = parseQuery(query, now());
  for (const std::string& sp : scopes) sc.scopes.push_back(cleanPath(sp));
  if (sc.pq.terms.empty() && sc.pq.kinds.empty() && sc.pq.from == 0) {
    fn(sc);
    return std::move(sc.pq);
  }
  for (const std::string& term : sc.pq.terms) sc.terms.push_back({term, termHasCase(term), asciiOnly(term)});
  for (const std::string& sp : sc.scopes) sc.scopeNames.push_back(baseName(sp));
  std::shared_lock l(t.mu);
  sc.matches.reserve(t.entries.size());
  scanTable(sc, isPrivate);
  auto higher = [](const Match& a, const Match& b) { return a.score > b.score; };
  if (sorted > 0 && sorted < sc.matches.size())
    std::partial_sort(sc.matches.begin(), sc.matches.begin() + ptrdiff_t(sorted), sc.matches.end(), higher);
  else
    std::sort(sc.matches.begin(), sc.matches.end(), higher);
  fn(sc);
  return std::move(sc.pq);
}

}  // namespace

std::pair<std::vector<Hit>, parsedQuery> searchIndexSkip(std::string_view query, const std::vector<std::string>& scopes,
                                                          size_t limit, const PathTest& isPrivate) {
  std::vector<Hit> hits;
  parsedQuery pq = runSearch(query, scopes, isPrivate, limit, [&](const Scan& sc) {
    size_t n = limit > 0 ? std::min(limit, sc.matches.size()) : sc.matches.size();
    hits.reserve(n);
    LocalDates dates;
    for (size_t i = 0; i < n; ++i) hits.push_back(makeHit(sc, sc.matches[i], dates));
  });
  return {std::move(hits), std::move(pq)};
}

SearchPage searchPageSkip(std::string_view query, const std::vector<std::string>& scopes, const PathTest& isPrivate,
                          int64_t off, int64_t n) {
  SearchPage page;
  const size_t want = off > 0 && n > 0 ? size_t(off) + size_t(n) : size_t(std::max<int64_t>(n, 1));
  page.parsed = runSearch(query, scopes, isPrivate, want, [&](const Scan& sc) {
    page.total = int64_t(sc.matches.size());
    page.off = off < 0 || off > page.total ? page.total : off;
    LocalDates dates;
    for (int64_t i = page.off; i < page.total && i < page.off + n; ++i)
      page.hits.push_back(makeHit(sc, sc.matches[size_t(i)], dates));
  });
  return page;
}

SearchPage searchPageFor(const Device& d, std::string_view query, int64_t off, int64_t n) {
  return searchPageSkip(query, searchScopes(d), privateChecker(d), off, n);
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
  int64_t n = intParam(r.query("n"), 200);
  if (n < 1 || n > 500) n = 200;
  SearchPage page = searchPageFor(d, r.query("q"), intParam(r.query("off"), 0), n);
  Json items = Json::array();
  for (const Hit& h : page.hits) items.push_back(toJson(h));
  writeJSON(w, Json{{"items", std::move(items)},
                    {"total", page.total},
                    {"off", page.off},
                    {"parsed", page.parsed.toPublic()},
                    {"indexing", idxIndexing()}});
}

}  // namespace

void registerSearchRoutes() { apiRoute("/rapi/search", searchRoute); }

}  // namespace th
