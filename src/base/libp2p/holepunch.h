#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/libp2p/multiaddr.h"
#include "base/libp2p/swarm.h"

// Direct connection upgrade through a relay: two peers joined by a relayed connection swap
// their public addresses over it (CONNECT, CONNECT, SYNC), then dial each other at about the
// same time so that both NATs open. The side that accepted the relayed connection starts; it
// takes the server's role of the simultaneous connect (it sends probes and waits for the
// other's dial), the other side dials as the client once SYNC arrives.
namespace th::libp2p {

inline constexpr const char* kHolePunchProtocol = "/libp2p/dcutr";
// The longest message read, and the addresses taken from one.
constexpr size_t kMaxHolePunchMessage = 4096;
constexpr size_t kMaxHolePunchAddrs = 32;

struct HolePunchMessage {
  enum Type : uint32_t { CONNECT = 100, SYNC = 300 };
  uint32_t type = CONNECT;
  std::vector<Multiaddr> addrs;  // binary multiaddrs on the wire
  std::string encode() const;
  // Throws Error for a malformed message, a missing or unknown type. Addresses that do not
  // parse are left out; those beyond kMaxHolePunchAddrs are ignored.
  static HolePunchMessage decode(std::string_view body);
};

// The addresses worth sending and dialling: direct QUIC ones (no relay in them).
std::vector<Multiaddr> holePunchAddrs(const std::vector<Multiaddr>& addrs);

struct HolePunchOptions {
  int attempts = 3;                                          // rounds the starting side makes
  std::chrono::nanoseconds exchangeTimeout = std::chrono::seconds(15);  // one CONNECT/SYNC round
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(5);       // one simultaneous dial
};

// What happened to one upgrade (for logs and tests).
struct HolePunchResult {
  PeerId peer;
  bool initiator = false;
  bool success = false;
  int attempts = 0;
  std::string error;  // the last failure; empty on success
};

class HolePuncher : public std::enable_shared_from_this<HolePuncher> {
 public:
  // `ownAddrs` gives the host's current addresses; the public direct ones are advertised.
  HolePuncher(SwarmPtr swarm, std::function<std::vector<Multiaddr>()> ownAddrs, HolePunchOptions opts, Ctx life);

  // The swarm saw a connection open: an inbound relayed one starts an upgrade.
  void connected(const ConnPtr& c);
  // The "/libp2p/dcutr" stream handler (the responder).
  void handleStream(const Ctx& ctx, const NetStreamPtr& s);
  // Runs the starting side's rounds on `relayed` now; blocks until done.
  HolePunchResult initiate(const ConnPtr& relayed);
  // Called with the outcome of every upgrade (either side).
  void setObserver(std::function<void(const HolePunchResult&)> f);

 private:
  std::vector<Multiaddr> publicAddrs();
  bool directlyConnected(const PeerId& p);
  // Dials `addrs` of `p` in the given role of the simultaneous connect; true when a direct
  // connection to `p` is open afterwards (made by this dial or arriving otherwise).
  bool punch(const PeerId& p, const std::vector<Multiaddr>& addrs, bool client, std::string& err);
  void report(const HolePunchResult& r);

  SwarmPtr swarm_;
  std::function<std::vector<Multiaddr>()> ownAddrs_;
  HolePunchOptions opts_;
  Ctx life_;
  std::mutex mu_;
  std::set<PeerId> active_;                              // guarded by mu_
  std::function<void(const HolePunchResult&)> observer_;  // guarded by mu_
};
using HolePuncherPtr = std::shared_ptr<HolePuncher>;

}  // namespace th::libp2p
