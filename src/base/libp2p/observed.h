#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"

// The addresses other peers told us they see us at (identify's observed address). One joins
// our own only once enough observers agree that no single party could have made it up: they
// must be trusted peers, and sit on distinct networks (/24 for IPv4, /48 for IPv6) as seen
// from here. An observation lasts while its observer's connection is open and for an hour
// after that; the table keeps a bounded number of addresses, dropping the stalest.
namespace th::libp2p {

inline constexpr size_t kObservedAddrPeers = 4;
inline constexpr std::chrono::hours kObservedAddrTTL{1};
inline constexpr size_t kObservedAddrMax = 64;

// The network an address's IP lies in, as observers are told apart: "4:a.b.c" or the first
// 48 bits of an IPv6 address; empty for an address without an IP.
std::string sourceNetwork(const Multiaddr& remote);

class ObservedAddrs {
 public:
  // `observer` on the connection from `remote` reports `observed`; `live` tells whether that
  // connection is still open. Returns true when `observed` became confirmed by it.
  bool note(const PeerId& observer, const Multiaddr& remote, const Multiaddr& observed, std::function<bool()> live);
  // The confirmed addresses now (expired observations dropped).
  std::vector<Multiaddr> confirmed();
  size_t size() const { return addrs_.size(); }

 private:
  struct Seen {
    std::string network;
    int64_t lastNanos = 0;
    std::function<bool()> live;
  };
  struct Entry {
    std::map<PeerId, Seen> by;
    int64_t lastNanos = 0;
  };
  void prune(int64_t now);
  bool isConfirmed(const Entry& e) const;
  std::map<std::string, Entry> addrs_;  // by the address's bytes
};

}  // namespace th::libp2p
