/*
 * Keeps what is known of each peer in one map under one mutex, with addresses stored against
 * absolute expiry times. No timer runs: expired addresses go when their peer is next read, added
 * to or swept, and the sweep rides on every 64th call of entryLocked. Refusals live in a map of
 * their own, so they hold for a peer without an entry, and addAddrs checks them before it stores
 * anything.
 */
#include "base/libp2p/peerstore.h"

#include <algorithm>
#include <limits>

#include "base/clock.h"

namespace th::libp2p {
namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// The test is written as a subtraction because now + ttl could overflow. With now = 100, a ttl of
// 50 gives 150, while one of kForever - 100 or more gives kForever, which dropExpired does not
// reach.
int64_t expiryOf(int64_t now, std::chrono::nanoseconds ttl) {
  if (ttl == kPermanentAddrTTL || ttl.count() >= kForever - now) return kForever;
  return now + ttl.count();
}

}  // namespace

// An address without a peer id is taken as belonging to `p`. One that is nothing but /p2p/<id>
// leaves no transport to dial and is skipped.
std::optional<Multiaddr> Peerstore::own(const PeerId& p, const Multiaddr& a) {
  auto [transport, id] = a.splitPeerId();
  if (id && !(*id == p)) return std::nullopt;
  if (transport.empty()) return std::nullopt;
  return transport;
}

void Peerstore::dropExpired(Entry& e, int64_t now) {
  // An address is gone at the very instant it expires: one set to 150 is dropped when now is 150.
  // The others keep their order, which eviction and listing rely on.
  std::erase_if(e.addrs, [&](const Addr& a) { return a.expires <= now; });
}

Peerstore::Entry& Peerstore::entryLocked(const PeerId& p, int64_t now) {
  // The sweep walks the whole map with mu_ held, hence only on every 64th write. It takes a
  // dropped peer's key, protocols and agent along with it. `p` itself is passed over, since it is
  // about to be written to and would lose what it already holds.
  if (++writes_ % 64 == 0) {
    // A peer whose addresses all ran out and that taught us nothing for a while is forgotten
    // whole, so strangers passing by leave nothing behind.
    const int64_t idle = std::chrono::nanoseconds(kIdleEntryTTL).count();
    for (auto it = peers_.begin(); it != peers_.end();) {
      dropExpired(it->second, now);
      if (it->second.addrs.empty() && now - it->second.touched > idle && !(it->first == p)) it = peers_.erase(it);
      else ++it;
    }
  }
  // The reference is good only while mu_ is held, as a later sweep may erase the entry.
  Entry& e = peers_[p];
  e.touched = now;
  return e;
}

size_t Peerstore::size() {
  std::lock_guard l(mu_);
  return peers_.size();
}

void Peerstore::addAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, std::chrono::nanoseconds ttl) {
  if (ttl.count() <= 0) return;
  int64_t now = clock().nowNanos();
  int64_t exp = expiryOf(now, ttl);
  std::lock_guard l(mu_);
  // Checked before entryLocked, so a refused peer gets no new entry and its idle time is not
  // restarted.
  if (refusedLocked(p, now)) return;
  Entry& e = entryLocked(p, now);
  dropExpired(e, now);
  for (auto& raw : addrs) {
    auto a = own(p, raw);
    if (!a) continue;
    // The search runs again for each address, so a duplicate within the same call is caught too.
    auto it = std::find_if(e.addrs.begin(), e.addrs.end(), [&](const Addr& x) { return x.addr == *a; });
    if (it != e.addrs.end()) {
      it->expires = std::max(it->expires, exp);
      continue;
    }
    if (e.addrs.size() >= kMaxAddrsPerPeer) {
      // The oldest address that is not permanent makes room; with only permanent ones the
      // new address is not taken.
      auto victim = std::find_if(e.addrs.begin(), e.addrs.end(), [](const Addr& x) { return x.expires != kForever; });
      if (victim == e.addrs.end()) continue;
      e.addrs.erase(victim);
    }
    e.addrs.push_back({*a, exp, seq_++});
  }
}

void Peerstore::setAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, std::chrono::nanoseconds ttl) {
  if (ttl.count() > 0) {
    int64_t now = clock().nowNanos();
    int64_t exp = expiryOf(now, ttl);
    {
      // Known addresses are overwritten here because addAddrs only ever lengthens an expiry: with
      // now = 100 and ttl = 50, one that ran until 500 is cut to 150. The block ends before
      // addAddrs is called, since that locks mu_ again and std::mutex is not recursive.
      std::lock_guard l(mu_);
      Entry& e = peers_[p];
      for (auto& raw : addrs) {
        auto a = own(p, raw);
        if (!a) continue;
        for (auto& x : e.addrs)
          if (x.addr == *a) x.expires = exp;
      }
    }
    // Addresses not yet known are added with the new time to live.
    addAddrs(p, addrs, ttl);
    return;
  }
  std::lock_guard l(mu_);
  // Looked up with find, so removing addresses of an unknown peer creates no entry.
  auto it = peers_.find(p);
  if (it == peers_.end()) return;
  for (auto& raw : addrs) {
    auto a = own(p, raw);
    if (!a) continue;
    std::erase_if(it->second.addrs, [&](const Addr& x) { return x.addr == *a; });
  }
}

void Peerstore::clearAddrs(const PeerId& p) {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  if (it != peers_.end()) it->second.addrs.clear();
}

// Needs mu_ held. A refusal that has run out is erased on the way, so asking may change the map.
bool Peerstore::refusedLocked(const PeerId& p, int64_t now) {
  auto it = refused_.find(p);
  if (it == refused_.end()) return false;
  if (it->second > now) return true;
  refused_.erase(it);
  return false;
}

// The refusal is set and the addresses cleared under one lock, so no add can slip in between. A
// second call replaces the earlier end time, even with a shorter one. Lapsed refusals of other
// peers are cleaned out here, as they might never be asked about again.
void Peerstore::refuseAddrs(const PeerId& p, std::chrono::nanoseconds hold) {
  int64_t now = clock().nowNanos();
  std::lock_guard l(mu_);
  std::erase_if(refused_, [&](const auto& r) { return r.second <= now; });
  refused_[p] = expiryOf(now, hold);
  auto it = peers_.find(p);
  if (it != peers_.end()) it->second.addrs.clear();
}

void Peerstore::acceptAddrs(const PeerId& p) {
  std::lock_guard l(mu_);
  refused_.erase(p);
}

bool Peerstore::refusesAddrs(const PeerId& p) {
  int64_t now = clock().nowNanos();
  std::lock_guard l(mu_);
  return refusedLocked(p, now);
}

std::vector<Multiaddr> Peerstore::addrs(const PeerId& p) {
  int64_t now = clock().nowNanos();
  std::lock_guard l(mu_);
  std::vector<Multiaddr> out;
  auto it = peers_.find(p);
  if (it == peers_.end()) return out;
  // Reading drops expired addresses but leaves `touched` alone, so lookups do not keep an idle
  // entry alive.
  dropExpired(it->second, now);
  for (auto& a : it->second.addrs) out.push_back(a.addr);
  return out;
}

std::vector<PeerId> Peerstore::peersWithAddrs() {
  int64_t now = clock().nowNanos();
  std::lock_guard l(mu_);
  std::vector<PeerId> out;
  for (auto& [id, e] : peers_) {
    dropExpired(e, now);
    if (!e.addrs.empty()) out.push_back(id);
  }
  return out;
}

void Peerstore::setPublicKey(const PeerId& p, const PublicKey& k) {
  std::lock_guard l(mu_);
  entryLocked(p, clock().nowNanos()).key = k;
}

std::optional<PublicKey> Peerstore::publicKey(const PeerId& p) {
  {
    // A stored key wins; otherwise the id itself may carry one. The lock is released first, as
    // parsing the id needs no shared state.
    std::lock_guard l(mu_);
    auto it = peers_.find(p);
    if (it != peers_.end() && it->second.key) return it->second.key;
  }
  return p.publicKey();
}

void Peerstore::setProtocols(const PeerId& p, std::vector<std::string> protocols) {
  std::lock_guard l(mu_);
  entryLocked(p, clock().nowNanos()).protocols = std::move(protocols);
}

std::vector<std::string> Peerstore::protocols(const PeerId& p) {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::vector<std::string>{} : it->second.protocols;
}

void Peerstore::setAgent(const PeerId& p, std::string agent) {
  std::lock_guard l(mu_);
  entryLocked(p, clock().nowNanos()).agent = std::move(agent);
}

std::string Peerstore::agent(const PeerId& p) {
  std::lock_guard l(mu_);
  auto it = peers_.find(p);
  return it == peers_.end() ? std::string() : it->second.agent;
}

}  // namespace th::libp2p
