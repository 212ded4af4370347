#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/libp2p/keys.h"
#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"

// The in-memory peerstore: each peer's addresses with a time to live on the replaceable clock,
// and what identify taught us of it (public key, protocols, agent).
namespace th::libp2p {

// The time to live that never runs out.
inline constexpr std::chrono::nanoseconds kPermanentAddrTTL = std::chrono::nanoseconds::max();
// Addresses kept per peer; beyond it the oldest ones that are not permanent go first.
constexpr size_t kMaxAddrsPerPeer = 256;
// An entry whose addresses all ran out is forgotten once nothing touched it for this long.
inline constexpr std::chrono::hours kIdleEntryTTL{1};

class Peerstore {
 public:
  // Adds addresses (a trailing /p2p of this peer is taken off; one of another peer is
  // skipped). An address already known keeps the later of its current and its new expiry.
  // A time to live of zero or less adds nothing.
  void addAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, std::chrono::nanoseconds ttl);
  void addAddr(const PeerId& p, const Multiaddr& a, std::chrono::nanoseconds ttl) { addAddrs(p, {a}, ttl); }
  // Sets the time to live of each address to exactly `ttl`; zero or less removes them.
  void setAddrs(const PeerId& p, const std::vector<Multiaddr>& addrs, std::chrono::nanoseconds ttl);
  void setAddr(const PeerId& p, const Multiaddr& a, std::chrono::nanoseconds ttl) { setAddrs(p, {a}, ttl); }
  void clearAddrs(const PeerId& p);
  // Clears the peer's addresses and takes none for it for `hold` or until acceptAddrs, so
  // that a dial or an identify still running for a peer let go adds nothing afterwards.
  void refuseAddrs(const PeerId& p, std::chrono::nanoseconds hold);
  void acceptAddrs(const PeerId& p);
  bool refusesAddrs(const PeerId& p);
  // The unexpired addresses, in the order they were first added.
  std::vector<Multiaddr> addrs(const PeerId& p);
  std::vector<PeerId> peersWithAddrs();

  void setPublicKey(const PeerId& p, const PublicKey& k);
  std::optional<PublicKey> publicKey(const PeerId& p);
  void setProtocols(const PeerId& p, std::vector<std::string> protocols);
  std::vector<std::string> protocols(const PeerId& p);
  void setAgent(const PeerId& p, std::string agent);
  std::string agent(const PeerId& p);
  // The peers with an entry (for inspection).
  size_t size();

 private:
  struct Addr {
    Multiaddr addr;
    int64_t expires;  // Unix nanoseconds; INT64_MAX for permanent
    uint64_t order;   // when first added, for listing and for eviction
  };
  struct Entry {
    std::vector<Addr> addrs;
    std::optional<PublicKey> key;
    std::vector<std::string> protocols;
    std::string agent;
    int64_t touched = 0;  // Unix nanoseconds of the last change
  };
  // The entry of `p` (made when missing), touched now; every so often the entries without
  // addresses left and untouched for kIdleEntryTTL are dropped first. Needs mu_ held.
  Entry& entryLocked(const PeerId& p, int64_t now);
  void dropExpired(Entry& e, int64_t now);
  std::optional<Multiaddr> own(const PeerId& p, const Multiaddr& a);
  bool refusedLocked(const PeerId& p, int64_t now);

  std::mutex mu_;
  std::map<PeerId, Entry> peers_;  // guarded by mu_
  uint64_t seq_ = 0;               // guarded by mu_
  uint64_t writes_ = 0;            // guarded by mu_
  std::map<PeerId, int64_t> refused_;  // guarded by mu_; Unix nanoseconds the refusal ends
};

}  // namespace th::libp2p
