#include "ai/scope.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <thread>
#include <unordered_set>

#include "ai/house.h"
#include "ai/inputs.h"
#include "ai/lease.h"
#include "base/clock.h"
#include "base/fs.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/space.h"
#include "media/video_list.h"
#include "server/state.h"

namespace th {

namespace {

// p is parent or lies below it; both clean and absolute. No allocation: the walks call this
// for every entry of the index.
bool under(std::string_view parent, std::string_view p) {
  if (parent == "/") return !p.empty() && p[0] == '/';
  const size_t n = parent.size();
  if (p.size() < n || (p.size() > n && p[n] != '/')) return false;
  // A household's folders share their beginning and differ at their end: look there first.
  if (n >= 8 && std::memcmp(p.data() + n - 8, parent.data() + n - 8, 8) != 0) return false;
  return std::memcmp(p.data(), parent.data(), n) == 0;
}

// Whether a slash is followed by a slash or a dot somewhere in p: only there can a part be
// empty, "." or "..", or a vault or trash folder. Eight bytes at a time; a match may be
// wrong (the exact scan decides then), a miss never is.
bool slashBeforeSlashOrDot(std::string_view p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zeros = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const char* s = p.data();
  const size_t n = p.size();
  size_t i = 0;
  for (; i + 9 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, s + i, 8);
    std::memcpy(&b, s + i + 1, 8);
    if (zeros(a ^ (kOnes * '/')) & (zeros(b ^ (kOnes * '/')) | zeros(b ^ (kOnes * '.')))) return true;
  }
  for (; i + 1 < n; ++i)
    if (s[i] == '/' && (s[i + 1] == '/' || s[i + 1] == '.')) return true;
  return false;
}

// One scan of a path for both tests of the walks: whether it is clean (isCleanPath), and
// whether one of its parts is a vault or trash folder.
struct PathLook {
  bool clean = false, priv = false;
};
PathLook lookAt(std::string_view p) {
  PathLook r;
  r.clean = !p.empty() && p[0] == '/' && !(p.size() > 1 && p.back() == '/');
  if (!p.empty() && p[0] == '/' && !slashBeforeSlashOrDot(p)) return r;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    const std::string_view part = p.substr(start, i - start);
    if (start > 0 && ((part.empty() && i < p.size()) || part == "." || part == "..")) r.clean = false;
    if (part == ".tarnhold-vault" || part == ".tarnhold-trash") r.priv = true;
    start = i + 1;
  }
  return r;
}

bool anyHolds(const std::vector<std::string>& folders, std::string_view p) {
  for (const std::string& f : folders)
    if (under(f, p)) return true;
  return false;
}

// houseAllowed for a clean path, the private test left to the caller.
bool allowedClean(std::string_view p, const std::vector<std::string>& allowed, const std::vector<std::string>& denied) {
  if (!anyHolds(allowed, p)) return false;
  for (const std::string& d : denied) {
    if (!under(d, p)) continue;
    bool through = false;
    for (const std::string& a : allowed)
      if (a != d && under(a, p) && under(d, a)) {
        through = true;
        break;
      }
    if (!through) return false;
  }
  return true;
}

// houseAllowed with the path already looked at.
bool allowedLook(std::string_view p, PathLook look, const std::vector<std::string>& allowed,
                 const std::vector<std::string>& denied) {
  if (look.clean) return !look.priv && allowedClean(p, allowed, denied);
  const std::string c = cleanPath(p);
  return !lookAt(c).priv && allowedClean(c, allowed, denied);
}

template <size_t N> bool isKind(const std::string& kind, const char (&k)[N]) {
  return kind.size() == N - 1 && std::memcmp(kind.data(), k, N - 1) == 0;
}

// houseTopDir for a clean path, as a part of the path itself.
std::string_view topDirView(std::string_view p, const std::vector<std::string>& allowed) {
  const size_t slash = p.rfind('/');
  for (const std::string& a : allowed) {
    if (!under(a, p)) continue;
    const size_t base = a == "/" ? 0 : a.size();
    if (slash == std::string_view::npos || slash <= base) return p.substr(0, a.size());
    std::string_view rel = p.substr(base + 1, slash - base - 1);
    size_t cut = rel.find('/');
    if (cut != std::string_view::npos) cut = rel.find('/', cut + 1);
    if (cut == std::string_view::npos) cut = rel.size();
    return p.substr(0, base + 1 + cut);
  }
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? p.substr(0, 1) : p.substr(0, slash);
}

// Calls f(key, entry pointer) for every entry of the table (its lock held by the caller),
// asking for what the walks read some steps ahead: nodes, keys, entries and texts lie all
// over memory, and fetching them one after the other would be most of a walk's time. The
// entry comes first, the text object once the entry is there, the text itself after that.
template <class F> void eachEntry(const IdxTable& t, F&& f) {
  constexpr int kEntry = 16, kText = 8, kChars = 3;
  auto entry = [](const auto& kv) {
    __builtin_prefetch(kv.first.data());
    const IdxEntry* e = kv.second.get();
    __builtin_prefetch(&e->Kind);  // Kind to CapNo: the fields the walks read
    __builtin_prefetch(&e->CapNo);
  };
  auto text = [](const auto& kv) { __builtin_prefetch(&kv.second->Text.str()); };
  auto chars = [](const auto& kv) { __builtin_prefetch(kv.second->Text.str().data()); };
  const auto end = t.entries.end();
  auto a = t.entries.begin(), b = a, c = a;
  for (int i = 0; i < kEntry && a != end; ++i) entry(*a++);
  for (int i = 0; i < kText && b != end; ++i) text(*b++);
  for (int i = 0; i < kChars && c != end; ++i) chars(*c++);
  for (const auto& [key, ptr] : t.entries) {
    if (a != end) entry(*a++);
    if (b != end) text(*b++);
    if (c != end) chars(*c++);
    f(key, ptr);
  }
}

bool candidateKind(const IdxEntry& e) { return isKind(e.Kind, "image") || isKind(e.Kind, "video") || aiDocEligible(e); }

void addUnique(std::vector<std::string>& list, std::string p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

void addResolved(std::vector<std::string>& list) {
  const size_t n = list.size();
  for (size_t i = 0; i < n; ++i) {
    std::string r = realForm(list[i]);
    if (r != list[i]) addUnique(list, std::move(r));
  }
}

}  // namespace

std::vector<std::string> aiDirsUnder(const std::string& root, const std::vector<std::string>& dirs) {
  const std::string r = cleanPath(root);
  if (dirs.empty()) return {r};
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    if (!d.empty() && d[0] == '/') continue;
    std::string j = cleanPath(r + "/" + d);
    if (within(r, j) && isDirPath(j)) addUnique(out, std::move(j));
  }
  return out;
}

HouseScopes houseScopes() {
  houseMigrateOwner();
  HouseScopes sc;
  {
    StatePtr s = LoadState();
    if (s->Own && s->Own->AICap && !s->Own->Root.empty() && isDirPath(s->Own->Root)) {
      const std::string root = cleanPath(s->Own->Root);
      for (std::string& d : aiDirsUnder(root, s->Own->AIDirs)) addUnique(sc.allowed, std::move(d));
      if (s->Own->AIDirs.empty() && !s->Base.empty() && !samePath(s->Base, root) && isDirPath(s->Base))
        addUnique(sc.allowed, cleanPath(s->Base));
    }
    for (const User& u : s->Users) {
      if (u.Folder.empty()) continue;
      const std::string folder = cleanPath(u.Folder);
      if (u.AICap) {
        for (std::string& d : aiDirsUnder(folder, u.AIDirs)) addUnique(sc.allowed, std::move(d));
        if (!u.AIDirs.empty()) addUnique(sc.denied, folder);
      } else {
        addUnique(sc.denied, folder);
      }
    }
  }
  addResolved(sc.allowed);
  addResolved(sc.denied);
  return sc;
}

bool housePrivatePath(std::string_view p) { return lookAt(p).priv; }

bool houseAllowed(std::string_view path, const std::vector<std::string>& allowed,
                  const std::vector<std::string>& denied) {
  return allowedLook(path, lookAt(path), allowed, denied);
}

std::string houseTopDir(std::string_view path, const std::vector<std::string>& allowed) {
  std::string cleaned;
  if (!isCleanPath(path)) path = cleaned = cleanPath(path);
  return std::string(topDirView(path, allowed));
}

houseCounts houseCountAll() {
  const HouseScopes sc = houseScopes();
  idxLoad();
  IdxTable& t = idx();
  const int64_t at = now();
  houseCounts c;
  std::shared_lock l(t.mu);
  std::unordered_map<std::string_view, int> tops;  // views into the paths, used under the lock
  std::list<std::string> cleanedKeys;              // clean forms of keys that were not (kept for the views)
  eachEntry(t, [&](const std::string& key, const std::shared_ptr<IdxEntry>& ptr) {
    const IdxEntry& e = *ptr;
    if (!candidateKind(e)) return;
    std::string_view p = key;
    PathLook look = lookAt(p);
    if (!look.clean) look = lookAt(p = cleanedKeys.emplace_back(cleanPath(p)));
    if (look.priv) return;
    c.indexed++;
    if (sc.allowed.empty() || !allowedClean(p, sc.allowed, sc.denied)) return;
    c.inScope++;
    if (!e.Caption.empty()) {
      c.done++;
      return;
    }
    if (e.CapNo) c.refused++;
    else if (e.CapTry != 0 && at - e.CapTry < kCapRetrySecs) c.retry++;
    tops[topDirView(p, sc.allowed)]++;
  });
  std::vector<std::pair<std::string_view, int>> order(tops.begin(), tops.end());
  const size_t keep = std::min<size_t>(3, order.size());
  std::partial_sort(order.begin(), order.begin() + keep, order.end(),
                    [](const auto& a, const auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < keep; ++i) c.where.push_back({std::string(order[i].first), order[i].second});
  return c;
}

HousePending housePending(int n, bool docs) {
  const HouseScopes sc = houseScopes();
  if (sc.allowed.empty()) return {};
  idxLoad();
  const bool videos = canVThumb();
  const int64_t at = now();
  struct cand {
    std::shared_ptr<const IdxEntry> e;  // entries are never changed once published
    int64_t time = 0;
    bool video = false;
  };
  // Every other file waits, so the listing never reaches past the n-th newest of them: only
  // those, and the videos not older than the oldest of them, are kept from the walk.
  struct held {
    int64_t time;
    const std::shared_ptr<IdxEntry>* e;  // the table's own pointer, used under the lock only
  };
  auto newer = [](const held& a, const held& b) { return a.time > b.time; };
  std::vector<held> others, vids;  // others: a heap with the oldest kept on top
  std::vector<cand> cands;
  HousePending out;
  {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    const std::unordered_set<std::string> leased = aiLeasedPaths();  // lock order: index lock, then lease mutex
    const size_t keep = size_t(std::max(n, 0));
    others.reserve(keep + 1);
    eachEntry(t, [&](const std::string& key, const std::shared_ptr<IdxEntry>& ptr) {
      const IdxEntry& e = *ptr;
      if (!e.Caption.empty() || (e.CapTry != 0 && at - e.CapTry < kCapRetrySecs)) return;
      const bool video = isKind(e.Kind, "video");
      if (video ? !videos : !(isKind(e.Kind, "image") || (docs && aiDocEligible(e)))) return;
      if (!houseAllowed(key, sc.allowed, sc.denied)) return;
      if (!leased.empty() && leased.count(key)) return;
      out.total++;
      if (keep == 0) return;
      const held h{e.Taken ? e.Taken : e.MTime, &ptr};
      const bool full = others.size() == keep;
      if (video) {
        if (!full || h.time >= others.front().time) vids.push_back(h);
        return;
      }
      if (full && h.time <= others.front().time) return;
      others.push_back(h);
      std::push_heap(others.begin(), others.end(), newer);
      if (others.size() > keep) {
        std::pop_heap(others.begin(), others.end(), newer);
        others.pop_back();
        // Videos older than every kept file are never reached.
        if (vids.size() > 2 * keep) {
          const int64_t oldest = others.front().time;
          std::erase_if(vids, [&](const held& v) { return v.time < oldest; });
        }
      }
    });
    if (keep == 0) return out;
    cands.reserve(others.size() + vids.size());
    const int64_t oldest = others.size() == keep ? others.front().time : INT64_MIN;
    for (const held& h : others) cands.push_back({*h.e, h.time, false});
    for (const held& h : vids)
      if (h.time >= oldest) cands.push_back({*h.e, h.time, true});
  }
  // Newest first.
  std::sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.time > b.time; });
  for (const cand& c : cands) {
    if (int(out.paths.size()) >= n) break;
    const std::string& path = c.e->Path;
    if (!c.video) {
      out.paths.push_back(path);
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    const std::string state = vThumbState(path, st);
    if (state == "ready") {
      out.paths.push_back(path);
    } else if (state == "none") {
      houseSaveCaption(path, "", "", true);
      out.total--;
    }
  }
  return out;
}

void houseEnsureIndexed(const std::function<void()>& beforePass) {
  idxLoad();
  bool empty;
  {
    std::shared_lock l(idx().mu);
    empty = idx().entries.empty();
  }
  if (!empty && idxLastPassEnd() != 0) return;
  if (beforePass) beforePass();
  idxUpdate();
  while (idxIndexing()) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a pass another task started
}

}  // namespace th
