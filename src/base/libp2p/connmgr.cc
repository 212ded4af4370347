/*
 * Keeps protection tags per peer and closes surplus connections on request. A trim holds trimMu_
 * throughout but takes mu_ just to copy the source and to read the tags, so the source and close
 * callbacks may call protect() or unprotect() but must not start another trim.
 */
#include "base/libp2p/connmgr.h"

#include <algorithm>

#include "base/clock.h"

namespace th::libp2p {

ConnManager::ConnManager(int low, int high, std::chrono::nanoseconds grace) : low_(low), high_(high), grace_(grace) {}

void ConnManager::protect(const PeerId& p, const std::string& tag) {
  std::lock_guard l(mu_);
  tags_[p].insert(tag);
}

bool ConnManager::unprotect(const PeerId& p, const std::string& tag) {
  std::lock_guard l(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return false;
  it->second.erase(tag);
  if (it->second.empty()) {
    tags_.erase(it);
    return false;
  }
  return true;
}

bool ConnManager::isProtected(const PeerId& p, const std::string& tag) {
  std::lock_guard l(mu_);
  auto it = tags_.find(p);
  if (it == tags_.end()) return false;
  return tag.empty() ? !it->second.empty() : it->second.count(tag) > 0;
}

void ConnManager::setSource(Source s) {
  std::lock_guard l(mu_);
  source_ = std::move(s);
}

int ConnManager::trimOpenConns() {
  std::lock_guard trim(trimMu_);
  Source src;
  {
    std::lock_guard l(mu_);
    src = source_;
  }
  if (!src) return 0;
  std::vector<ConnInfo> conns = src();
  if (int(conns.size()) <= high_) return 0;
  // With a grace of 60 s and a clock at 100 s the cutoff is 40 s: a connection opened at 40 s may
  // be closed, one opened at 41 s is spared.
  int64_t cutoff = clock().nowNanos() - grace_.count();
  std::vector<ConnInfo*> candidates;
  {
    std::lock_guard l(mu_);
    for (auto& c : conns) {
      auto it = tags_.find(c.peer);
      if (it != tags_.end() && !it->second.empty()) continue;
      if (c.openedNanos > cutoff) continue;
      candidates.push_back(&c);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ConnInfo* a, const ConnInfo* b) { return a->openedNanos > b->openedNanos; });
  // Spared connections count here too: 200 open with a low mark of 160 give an excess of 40, but
  // 25 candidates allow just 25 closes.
  int excess = int(conns.size()) - low_, closed = 0;
  for (auto* c : candidates) {
    if (closed >= excess) break;
    if (c->close) c->close();
    closed++;
  }
  return closed;
}

}  // namespace th::libp2p
