#include "ai/scope.h"

#include <sys/stat.h>

#include <algorithm>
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
  return p.size() >= parent.size() && p.compare(0, parent.size(), parent) == 0 &&
         (p.size() == parent.size() || p[parent.size()] == '/');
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

bool candidateKind(const IdxEntry& e) { return e.Kind == "image" || e.Kind == "video" || aiDocEligible(e); }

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

bool housePrivatePath(std::string_view p) {
  static constexpr std::string_view kMark = ".tarnhold-";
  for (size_t i = 0; (i = p.find(kMark, i)) != std::string_view::npos; i += kMark.size()) {
    if (i > 0 && p[i - 1] != '/') continue;
    std::string_view rest = p.substr(i + kMark.size());
    if ((rest.substr(0, 5) == "vault" || rest.substr(0, 5) == "trash") && (rest.size() == 5 || rest[5] == '/'))
      return true;
  }
  return false;
}

bool houseAllowed(std::string_view path, const std::vector<std::string>& allowed,
                  const std::vector<std::string>& denied) {
  std::string cleaned;
  if (!isCleanPath(path)) path = cleaned = cleanPath(path);
  return allowedClean(path, allowed, denied) && !housePrivatePath(path);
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
  for (const auto& [key, ptr] : t.entries) {
    const IdxEntry& e = *ptr;
    if (!candidateKind(e)) continue;
    std::string_view p = key;
    if (!isCleanPath(p)) p = cleanedKeys.emplace_back(cleanPath(p));
    if (housePrivatePath(p)) continue;
    c.indexed++;
    if (sc.allowed.empty() || !allowedClean(p, sc.allowed, sc.denied)) continue;
    c.inScope++;
    if (!e.Caption.empty()) {
      c.done++;
      continue;
    }
    if (e.CapNo) c.refused++;
    else if (e.CapTry != 0 && at - e.CapTry < kCapRetrySecs) c.retry++;
    tops[topDirView(p, sc.allowed)]++;
  }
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
  std::vector<cand> cands;
  {
    IdxTable& t = idx();
    std::shared_lock l(t.mu);
    const std::unordered_set<std::string> leased = aiLeasedPaths();  // lock order: index lock, then lease mutex
    cands.reserve(t.entries.size());  // address space only: pages are touched as candidates come
    for (const auto& [key, ptr] : t.entries) {
      const IdxEntry& e = *ptr;
      if (!e.Caption.empty() || (e.CapTry != 0 && at - e.CapTry < kCapRetrySecs)) continue;
      const bool video = e.Kind == "video";
      if (video ? !videos : !(e.Kind == "image" || (docs && aiDocEligible(e)))) continue;
      if (!houseAllowed(key, sc.allowed, sc.denied)) continue;
      if (!leased.empty() && leased.count(key)) continue;
      cands.push_back({ptr, e.Taken ? e.Taken : e.MTime, video});
    }
  }
  HousePending out;
  out.total = int(cands.size());
  if (n <= 0) return out;
  // Newest first: a heap pops only as many as the walk takes.
  auto older = [](const cand& a, const cand& b) { return a.time < b.time; };
  std::make_heap(cands.begin(), cands.end(), older);
  auto end = cands.end();
  while (int(out.paths.size()) < n && end != cands.begin()) {
    std::pop_heap(cands.begin(), end, older);
    --end;
    const cand& c = *end;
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
