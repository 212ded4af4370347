/*
 * Grants, renews and ends timed claims on files, kept in one map by lease id and one from path to
 * id. A lease's end is judged by comparing it with the clock: lookups skip ended leases, and
 * taking a file prunes them first. Renewing and releasing work only for the device that holds the
 * lease.
 */
#include "ai/lease.h"

#include "base/clock.h"
#include "server/state.h"

namespace th {

AiLeaseTable& aiLeases() {
  static AiLeaseTable t;
  return t;
}

void aiqPruneLocked() {
  AiLeaseTable& t = aiLeases();
  const int64_t n = now();
  for (auto it = t.byId.begin(); it != t.byId.end();) {
    // The final second still counts as held, matching the >= in the lookups: a lease taken at 1000
    // ends at 2200, holds at 2200 and is pruned from 2201.
    if (it->second.exp < n) {
      // The path entry goes first, because the path string belongs to the lease erased next.
      t.byPath.erase(it->second.path);
      it = t.byId.erase(it);
    } else {
      ++it;
    }
  }
}

bool aiLeased(const std::string& path) {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  auto p = t.byPath.find(path);
  if (p == t.byPath.end()) return false;
  auto it = t.byId.find(p->second);
  return it != t.byId.end() && it->second.exp >= now();
}

std::unordered_set<std::string> aiLeasedPaths() {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  std::unordered_set<std::string> out;
  const int64_t n = now();
  for (const auto& [id, lease] : t.byId)
    if (lease.exp >= n) out.insert(lease.path);
  return out;
}

std::optional<std::string> aiLeaseTake(const std::string& path, const std::string& dev) {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  aiqPruneLocked();
  // After the prune, an entry here means a lease that is still running.
  if (t.byPath.count(path)) return std::nullopt;
  return aiLeaseAddLocked(path, dev);
}

std::string aiLeaseAddLocked(const std::string& path, const std::string& dev) {
  AiLeaseTable& t = aiLeases();
  std::string id;
  // Drawn again in the unlikely case that the id is in use, since a repeat would overwrite another
  // file's lease.
  do id = newSecret(9);
  while (t.byId.count(id));
  t.byId[id] = aiLease{path, dev, now() + kAiLeaseSecs, {}};
  t.byPath[path] = id;
  return id;
}

namespace {
// The lease `id` when dev holds it, else null; the lease mutex held.
aiLease* heldBy(AiLeaseTable& t, const std::string& id, const std::string& dev) {
  auto it = t.byId.find(id);
  return it == t.byId.end() || it->second.dev != dev ? nullptr : &it->second;
}
}  // namespace

bool aiLeaseRenew(const std::string& id, const std::string& dev) {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  aiLease* lease = heldBy(t, id, dev);
  if (lease) lease->exp = now() + kAiLeaseSecs;
  return lease != nullptr;
}

bool aiLeaseRelease(const std::string& id, const std::string& dev) {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  aiLease* lease = heldBy(t, id, dev);
  if (!lease) return false;
  // lease points into byId, so its path is used before that entry is erased.
  t.byPath.erase(lease->path);
  t.byId.erase(id);
  return true;
}

void aiLeaseResetForTest() {
  AiLeaseTable& t = aiLeases();
  std::lock_guard l(t.mu);
  t.byId.clear();
  t.byPath.clear();
}

}  // namespace th
