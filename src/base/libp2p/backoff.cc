/*
 * Keeps a failure count and a waiting time for each address of a peer, under one mutex: addBackoff
 * extends them, backedOff tests the time and clear forgets the peer.
 */
#include "base/libp2p/backoff.h"

#include <algorithm>

#include "base/clock.h"

namespace th::libp2p {
namespace {
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kBase = 5 * kSecond, kCoef = kSecond, kMax = 300 * kSecond;
}  // namespace

bool DialBackoff::backedOff(const PeerId& p, const Multiaddr& a) {
  std::lock_guard l(mu_);
  auto it = entries_.find(p);
  if (it == entries_.end()) return false;
  auto e = it->second.find(a.bytes());
  return e != it->second.end() && clock().nowNanos() < e->second.until;
}

void DialBackoff::addBackoff(const PeerId& p, const Multiaddr& a) {
  std::lock_guard l(mu_);
  Entry& e = entries_[p][a.bytes()];
  // tries still excludes this failure: 0 gives 5 s, 3 gives 14 s, 18 hits the cap.
  int64_t t = std::min<int64_t>(kMax, kBase + kCoef * int64_t(e.tries) * e.tries);
  e.until = clock().nowNanos() + t;
  if (e.tries < 1000) e.tries++;
}

void DialBackoff::clear(const PeerId& p) {
  std::lock_guard l(mu_);
  entries_.erase(p);
}

}  // namespace th::libp2p
