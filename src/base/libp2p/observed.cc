/*
 * Collects the addresses at which other peers report seeing us, and confirms one when observers
 * from enough different networks agree. note files each report under the observed address and its
 * observer, and confirmed lists the addresses that pass; both prune first, so expired reports do
 * not count. Many observers inside one network weigh as much as one.
 */
#include "base/libp2p/observed.h"

#include <arpa/inet.h>

#include <set>

#include "base/clock.h"

namespace th::libp2p {

std::string sourceNetwork(const Multiaddr& remote) {
  if (remote.empty()) return "";
  const Component& first = remote.components().front();
  if (first.code == proto::ip4 && first.value.size() == 4) {
    auto* b = reinterpret_cast<const uint8_t*>(first.value.data());
    return "4:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]);
  }
  if (first.code == proto::ip6 && first.value.size() == 16) return "6:" + first.value.substr(0, 6);
  return "";
}

bool ObservedAddrs::isConfirmed(const Entry& e) const {
  std::set<std::string> nets;
  for (auto& [p, s] : e.by) nets.insert(s.network);
  return nets.size() >= kObservedAddrPeers;
}

void ObservedAddrs::prune(int64_t now) {
  const int64_t ttl = std::chrono::nanoseconds(kObservedAddrTTL).count();
  for (auto it = addrs_.begin(); it != addrs_.end();) {
    auto& by = it->second.by;
    for (auto s = by.begin(); s != by.end();) {
      if (s->second.live && s->second.live()) {
        s->second.lastNanos = now;  // an open connection confirms it still
        it->second.lastNanos = std::max(it->second.lastNanos, now);
      }
      if (now - s->second.lastNanos > ttl) s = by.erase(s);
      else ++s;
    }
    if (by.empty()) it = addrs_.erase(it);
    else ++it;
  }
}

bool ObservedAddrs::note(const PeerId& observer, const Multiaddr& remote, const Multiaddr& observed,
                         std::function<bool()> live) {
  std::string net = sourceNetwork(remote);
  if (net.empty()) return false;
  int64_t now = clock().nowNanos();
  prune(now);
  std::string key = observed.bytes();
  // Only a new address at the limit pushes out the one least recently confirmed.
  if (!addrs_.count(key) && addrs_.size() >= kObservedAddrMax) {
    auto stalest = addrs_.begin();
    for (auto it = addrs_.begin(); it != addrs_.end(); ++it)
      if (it->second.lastNanos < stalest->second.lastNanos) stalest = it;
    addrs_.erase(stalest);
  }
  Entry& e = addrs_[key];
  bool before = isConfirmed(e);
  // A repeated report from one observer replaces its earlier one. The result is true only for the
  // report that tips the address into confirmed.
  e.by[observer] = {net, now, std::move(live)};
  e.lastNanos = now;
  return !before && isConfirmed(e);
}

std::vector<Multiaddr> ObservedAddrs::confirmed() {
  prune(clock().nowNanos());
  std::vector<Multiaddr> out;
  for (auto& [bytes, e] : addrs_)
    if (isConfirmed(e)) out.push_back(Multiaddr::fromBytes(bytes));
  return out;
}

}  // namespace th::libp2p
