#include "files/search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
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

// Byte-wise search for a term whose only letters with case are ASCII ones (`fold`: those
// compare case-blind; the term is lower case). Candidates are the places where the term's
// first and last bytes both stand, a vector's width of places at a time; only those are
// compared in full.
struct ByteSearch {
  std::string_view hay, term;
  bool fold;

  bool same(size_t at) const {
    const size_t m = term.size();
    if (!fold) return std::memcmp(hay.data() + at, term.data(), m) == 0;
    for (size_t k = 0; k < m; ++k)
      if (lowerByte(hay[at + k]) != term[k]) return false;
    return true;
  }
  // OR-ing 0x20 into a byte turns "A".."Z" into "a".."z"; for a lower-case letter of the term
  // it lets no other byte match.
  char orMask(char c) const { return fold && c >= 'a' && c <= 'z' ? 0x20 : 0; }
  // The first full match among the places i + k for the bits k set in `mask`.
  size_t check(size_t i, unsigned mask) const {
    for (; mask; mask &= mask - 1)
      if (size_t at = i + size_t(__builtin_ctz(mask)); same(at)) return at;
    return std::string_view::npos;
  }
  // From `i` on, one place at a time.
  size_t tail(size_t i) const {
    const char first = term[0];
    for (; i + term.size() <= hay.size(); ++i)
      if ((hay[i] | orMask(first)) == first && same(i)) return i;
    return std::string_view::npos;
  }
};

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t bytesFind32(const ByteSearch& s) {
  const size_t m = s.term.size(), n = s.hay.size();
  const char* h = s.hay.data();
  const __m256i orF = _mm256_set1_epi8(s.orMask(s.term[0])), orL = _mm256_set1_epi8(s.orMask(s.term[m - 1]));
  const __m256i vF = _mm256_set1_epi8(s.term[0]), vL = _mm256_set1_epi8(s.term[m - 1]);
  size_t i = 0;
  for (; i + m - 1 + 32 <= n; i += 32) {
    __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i)), orF);
    __m256i b = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i + m - 1)), orL);
    unsigned mask = unsigned(_mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, vF), _mm256_cmpeq_epi8(b, vL))));
    if (size_t at = s.check(i, mask); at != std::string_view::npos) return at;
  }
  return s.tail(i);
}
#endif

size_t bytesFind16(const ByteSearch& s) {
  size_t i = 0;
#if defined(__SSE2__)
  const size_t m = s.term.size(), n = s.hay.size();
  const char* h = s.hay.data();
  const __m128i orF = _mm_set1_epi8(s.orMask(s.term[0])), orL = _mm_set1_epi8(s.orMask(s.term[m - 1]));
  const __m128i vF = _mm_set1_epi8(s.term[0]), vL = _mm_set1_epi8(s.term[m - 1]);
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)), orF);
    __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i + m - 1)), orL);
    unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, vF), _mm_cmpeq_epi8(b, vL))));
    if (size_t at = s.check(i, mask); at != std::string_view::npos) return at;
  }
#endif
  return s.tail(i);
}

size_t bytesFind(std::string_view hay, std::string_view term, bool fold) {
  if (term.empty()) return 0;
  if (term.size() > hay.size()) return std::string_view::npos;
  ByteSearch s{hay, term, fold};
  if (hay.size() < 64) return s.tail(0);
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return bytesFind32(s);
#endif
  return bytesFind16(s);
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
  const bool hasCase = termHasCase(term);
  if (!hasCase || asciiOnly(term)) return bytesFind(hay, term, hasCase);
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

// One text to look for, with its case tests made once per query rather than per entry.
class Needle {
 public:
  explicit Needle(std::string s) : s_(std::move(s)) {
    bool hasCase = termHasCase(s_);
    mode_ = !hasCase ? Mode::Exact : asciiOnly(s_) ? Mode::Ascii : Mode::Letters;
  }
  size_t find(std::string_view hay) const {
    return mode_ == Mode::Letters ? foldFind(hay, s_) : bytesFind(hay, s_, mode_ == Mode::Ascii);
  }
  bool in(std::string_view hay) const { return find(hay) != std::string_view::npos; }
  const std::string& str() const { return s_; }

 private:
  enum class Mode { Exact, Ascii, Letters } mode_;
  std::string s_;
};

// A term of the query: the term itself and, for the fuzzy rule, its adjacent character pairs
// (only for a term of three or more characters that is not all ASCII).
struct Term {
  Needle whole;
  std::vector<Needle> pairs;

  explicit Term(const std::string& s) : whole(s) {
    if (asciiOnly(s)) return;
    std::vector<size_t> starts;  // byte offset of each character, and the end
    for (size_t i = 0; i < s.size();) {
      starts.push_back(i);
      nextRune(s, i);
    }
    if (starts.size() < 3) return;
    starts.push_back(s.size());
    for (size_t k = 0; k + 2 < starts.size(); ++k) pairs.emplace_back(s.substr(starts[k], starts[k + 2] - starts[k]));
  }
  // fuzzyHas with the work on the term done once.
  bool fuzzy(std::string_view hay) const {
    if (whole.in(hay)) return true;
    if (pairs.empty()) return false;
    size_t hits = 0;
    for (const Needle& p : pairs) hits += p.in(hay);
    return hits * 10 >= pairs.size() * 7;
  }
};

// What the scan reads of one entry, copied out of the table into one array (and the short
// texts into one arena) so that a search walks memory front to back instead of chasing the
// table's nodes. The long texts (Text, Caption, Tags) are not copied: the copy points into
// the entries' own immutable buffers.
struct FlatEntry {
  const IdxEntry* e;
  const char* text;
  const char* caption;
  const char* tags;
  int64_t when;      // Taken when set, else MTime
  size_t at;         // in the arena: the path, then the name when it is not the path's end, then the place
  uint32_t textLen, captionLen, tagsLen, pathLen, nameLen, placeLen;
  uint8_t kind;      // index into FlatTable::kinds; kOtherKind: compare e->Kind
  bool nameApart;
};
constexpr uint8_t kOtherKind = 255;

struct FlatTable {
  uint64_t writes = 0;  // the index lock's count of writes this copy was made at
  std::vector<FlatEntry> rows;
  std::string arena;
  std::vector<std::string> kinds;

  std::string_view path(const FlatEntry& f) const { return {arena.data() + f.at, f.pathLen}; }
  std::string_view name(const FlatEntry& f) const {
    return f.nameApart ? std::string_view(arena.data() + f.at + f.pathLen, f.nameLen)
                       : std::string_view(arena.data() + f.at + f.pathLen - f.nameLen, f.nameLen);
  }
  std::string_view place(const FlatEntry& f) const {
    return {arena.data() + f.at + f.pathLen + (f.nameApart ? f.nameLen : 0), f.placeLen};
  }
};

// Made from the table, whose lock the caller holds for reading.
std::shared_ptr<const FlatTable> flatten(const IdxTable& t) {
  auto ft = std::make_shared<FlatTable>();
  ft->writes = t.mu.writes();
  // Rows go in the order of their texts in memory, so that a scan reads the texts front to
  // back (ties of the ranking have no fixed order, so the table's own order does not matter).
  std::vector<std::pair<const char*, const IdxEntry*>> order;
  order.reserve(t.entries.size());
  for (const auto& kv : t.entries) {
    const IdxEntry* e = kv.second.get();
    order.emplace_back(!e->Text.empty()      ? e->Text.str().data()
                       : !e->Caption.empty() ? e->Caption.str().data()
                                             : reinterpret_cast<const char*>(e),
                       e);
  }
  std::sort(order.begin(), order.end());
  ft->rows.reserve(order.size());
  for (const auto& [key, ep] : order) {
    const IdxEntry& e = *ep;
    FlatEntry f{};
    f.e = &e;
    f.text = e.Text.str().data();
    f.textLen = uint32_t(e.Text.size());
    f.caption = e.Caption.str().data();
    f.captionLen = uint32_t(e.Caption.size());
    f.tags = e.Tags.str().data();
    f.tagsLen = uint32_t(e.Tags.size());
    f.when = e.Taken >= 1 ? e.Taken : e.MTime;
    f.at = ft->arena.size();
    f.pathLen = uint32_t(e.Path.size());
    f.nameLen = uint32_t(e.Name.size());
    f.placeLen = uint32_t(e.Place.size());
    ft->arena += e.Path;
    f.nameApart = !hasSuffix(e.Path, e.Name);
    if (f.nameApart) ft->arena += e.Name;
    ft->arena += e.Place;
    size_t k = 0;
    while (k < ft->kinds.size() && ft->kinds[k] != e.Kind) ++k;
    if (k == ft->kinds.size() && k < kOtherKind) ft->kinds.push_back(e.Kind);
    f.kind = k < kOtherKind ? uint8_t(k) : kOtherKind;
    ft->rows.push_back(f);
  }
  return ft;
}

// The flat copy of the table as it is now (its lock held for reading by the caller): the
// last one made when nothing was written since, else a new one.
std::shared_ptr<const FlatTable> flatNow(const IdxTable& t) {
  static std::mutex mu;  // taken after the index lock; one copy is made at a time
  static std::shared_ptr<const FlatTable> last;
  std::lock_guard l(mu);
  if (!last || last->writes != t.mu.writes()) {
    last.reset();  // the old copy's memory goes before the new one is made
    last = flatten(t);
  }
  return last;
}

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
  std::vector<Needle> raw;  // the query's own pieces, for a name that holds them all
  std::vector<std::string> scopes;  // cleaned
  std::vector<std::string> scopeNames;
  std::vector<Match> matches;
};

// `path` (a cleaned table key) is `scope` (cleaned) or lies below it.
bool under(const std::string& scope, std::string_view path) {
  if (path.size() < scope.size() || path.compare(0, scope.size(), scope) != 0) return false;
  return path.size() == scope.size() || scope == "/" || path[scope.size()] == '/';
}

// The folder shown for a path: the scope's name joined with the path's folder below it.
void dirFor(std::string& out, const std::string& scopeName, const std::string& scope, std::string_view path) {
  out.assign(scopeName);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > scope.size()) out.append(path, scope.size(), slash - scope.size());
}

// Scores every entry of the flat copy (the table's lock held for reading by the caller).
void scanTable(Scan& sc, const FlatTable& ft, const PathTest& isPrivate) {
  const parsedQuery& pq = sc.pq;
  const std::vector<std::string>& scopes = sc.scopes;
  bool kindOk[256] = {};
  for (size_t k = 0; k < ft.kinds.size(); ++k) kindOk[k] = pq.kinds.empty() || pq.kinds.count(ft.kinds[k]);
  std::string dir, caption, nameDir;
  const size_t n = ft.rows.size();
  constexpr size_t kAhead = 6;  // the texts of the rows a few places on are fetched meanwhile
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) {
      const FlatEntry& a = ft.rows[k + kAhead];
      __builtin_prefetch(a.text);
      __builtin_prefetch(a.caption);
    }
    const FlatEntry& f = ft.rows[k];
    const std::string_view path = ft.path(f);
    size_t si = 0;
    while (si < scopes.size() && !under(scopes[si], path)) ++si;
    if (si == scopes.size()) continue;
    if (isPrivate && isPrivate(path)) continue;
    const std::string_view name = ft.name(f);
    if (!sc.raw.empty() && std::all_of(sc.raw.begin(), sc.raw.end(), [&](const Needle& r) { return r.in(name); })) {
      sc.matches.push_back({f.e, 6.0 * double(std::max<size_t>(1, sc.terms.size())) + double(f.when) / 1e10, f.when,
                            uint32_t(si), kNoSnippet, 0, {0, 0}, 0, false});
      continue;
    }
    if (f.kind == kOtherKind ? !pq.kinds.empty() && !pq.kinds.count(f.e->Kind) : !kindOk[f.kind]) continue;
    Match m{f.e, 0, f.when, uint32_t(si), kNoSnippet, 0, {0, 0}, 0, false};
    if (pq.from != 0) {
      if (m.when < pq.from || m.when >= pq.to) continue;
      m.dated = true;
    }
    const std::string_view place = ft.place(f), text(f.text, f.textLen);
    const bool hasCaption = f.captionLen != 0 || f.tagsLen != 0;
    bool dirMade = false, captionMade = false, nameDirMade = false, all = true;
    auto folder = [&]() -> const std::string& {
      if (!dirMade) dirFor(dir, sc.scopeNames[si], scopes[si], path);
      dirMade = true;
      return dir;
    };
    auto reason = [&m](uint8_t r) {
      if (m.nWhy < 2 && (m.nWhy == 0 || m.why[0] != r)) m.why[m.nWhy++] = r;
    };
    double points = 0;
    for (uint32_t ti = 0; ti < sc.terms.size(); ++ti) {
      const Term& term = sc.terms[ti];
      size_t at;
      if (term.whole.in(name)) {
        points += 6;
        continue;
      }
      if (hasCaption) {
        if (!captionMade) {
          caption.assign(f.caption, f.captionLen).append(" ").append(f.tags, f.tagsLen);
          captionMade = true;
        }
        if (term.fuzzy(caption)) {
          points += 5;
          reason(1);
          continue;
        }
      }
      if (term.whole.in(place)) {
        points += 4;
        if (!place.empty()) reason(2);
        continue;
      }
      if (term.whole.in(folder())) {
        points += 3;
        continue;
      }
      if ((at = term.whole.find(text)) != std::string_view::npos) {
        points += 2;
        if (m.snipTerm == kNoSnippet) m.snipTerm = ti, m.snipAt = uint32_t(at);
        continue;
      }
      if (!nameDirMade) {
        nameDir.assign(name).append(" ").append(folder());
        nameDirMade = true;
      }
      if (term.fuzzy(nameDir)) {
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
    if (ended == 0 || now() - ended > 120) idxWake();
  }

  Scan sc;
  sc.pq = parseQuery(query, now());
  for (const std::string& sp : scopes) sc.scopes.push_back(cleanPath(sp));
  if (sc.pq.terms.empty() && sc.pq.kinds.empty() && sc.pq.from == 0) {
    fn(sc);
    return std::move(sc.pq);
  }
  for (const std::string& term : sc.pq.terms) sc.terms.emplace_back(term);
  // Only when the parser cut something out: otherwise the terms themselves find the name.
  if (!sc.pq.kinds.empty() || sc.pq.from != 0)
    for (const std::string& piece : sc.pq.raw) sc.raw.emplace_back(piece);
  for (const std::string& sp : sc.scopes) sc.scopeNames.push_back(baseName(sp));
  std::shared_lock l(t.mu);
  std::shared_ptr<const FlatTable> flat = flatNow(t);
  sc.matches.reserve(flat->rows.size());
  scanTable(sc, *flat, isPrivate);
  // Equal scores go by path, so that pages of one query neither repeat nor skip a hit.
  auto higher = [](const Match& a, const Match& b) {
    return a.score != b.score ? a.score > b.score : a.e->Path < b.e->Path;
  };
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
  for (const Hit& h : page.hits) {
    Json it = toJson(h);
    if (noDownload(d, h.Path)) it["noDl"] = true;  // as in listings: no download offered
    items.push_back(std::move(it));
  }
  writeJSON(w, Json{{"items", std::move(items)},
                    {"total", page.total},
                    {"off", page.off},
                    {"parsed", page.parsed.toPublic()},
                    {"indexing", idxIndexing()}});
}

}  // namespace

void registerSearchRoutes() { apiRoute("/rapi/search", searchRoute); }

}  // namespace th
