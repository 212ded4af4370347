#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/libp2p/multiaddr.h"
#include "base/libp2p/swarm.h"
#include "veldacore/core/node.h"

// Direct connections between paired peers that reach each other only through the relay:
// the node learns its public QUIC endpoint from the identification server, tells the relay
// its candidates and the peers it reaches only through it, takes the relay's pushes of the
// other side's candidates and dials the peer directly while the peer dials it.
namespace velda {

inline constexpr const char* kAddressExchangeProtocol = "/address-exchange/1.0.1";
inline constexpr const char* kAddressExchangeProtocolV100 = "/address-exchange/1.0.0";
inline constexpr const char* kIdentificationProtocol = "/identification/1.0.0";

// A push from the relay is one JSON object within this many bytes and keys.
inline constexpr size_t kRelayPushLimit = 65536;
inline constexpr size_t kRelayPushMaxKeys = 256;
// Candidates kept per peer from one push.
inline constexpr size_t kRelayPushMaxPerPeer = 32;
// The identification reply and the relay's answer to a publication are read this far.
inline constexpr size_t kIdentificationReplyLimit = 4096;
inline constexpr size_t kPublishAnswerLimit = 4096;

// What the node publishes: its candidates and the peers it reaches only through the relay,
// as {"addrs":{"<addr>":true,…},"neighborPeerId":{"<id>":true,…}}.
struct relayExchangeRequest {
  std::set<std::string> Addrs;
  std::set<std::string> NeighborPeerID;
};
std::string encodeRelayExchangeRequest(const relayExchangeRequest& r);  // compact JSON, no newline

// Request and reply of the identification protocol: "type", "data" (standard base64, left out
// when empty) and "error" (left out when empty).
struct identificationMessage {
  std::string Type;
  std::string Data;
  std::string Error;
};
std::string encodeIdentificationMessage(const identificationMessage& m);  // compact JSON, no newline
// The observed endpoint of a whole identification reply: its "error" as the error text,
// "invalid observed direct QUIC endpoint" or "unexpected identification response". Throws Error.
th::libp2p::Multiaddr decodeIdentificationReply(std::string_view reply);

// IPv4 QUIC v1 with a real port on a global unicast address (private ranges allowed), not
// through a relay.
bool isDirectQUICCandidate(const th::libp2p::Multiaddr& a);
bool isDirectQUICCandidate(const std::string& text);

// The candidates of a push body, per peer: keys "<candidate>/p2p/<id>" of a paired peer other
// than `self` whose candidate is a direct QUIC one, at most 32 per peer. nullopt when the body
// is not one JSON object of at most 256 keys.
std::optional<std::map<th::libp2p::PeerId, std::vector<th::libp2p::Multiaddr>>> parseRelayAddressUpdate(
    std::string_view body, const th::libp2p::PeerId& self, const std::function<bool(const th::libp2p::PeerId&)>& paired);

// The hole punching of one node; the node holds it while it runs (Node::hp).
struct relayHolePunch : std::enable_shared_from_this<relayHolePunch> {
  ~relayHolePunch();
  Node* node = nullptr;
  th::Ctx ctx;
  std::function<void()> stop;  // cancels ctx
  RelayAddr relay;
  std::string identification;

  std::mutex mu;  // guards every field below except wake
  std::map<th::libp2p::PeerId, bool> inFlight;
  std::map<th::libp2p::PeerId, int64_t> lastAttempt;  // Unix nanoseconds on the replaceable clock
  std::map<th::libp2p::PeerId, std::string> lastCandidates;
  std::string lastPublic;
  int64_t publicUpdated = 0;
  int64_t lastPublish = 0;
  std::map<th::libp2p::PeerId, int64_t> peerRelaySince;
  std::map<th::libp2p::PeerId, std::set<std::string>> relayLearned;
  th::WakeChan wake;

  // The direct dial; tryDirectDial unless a test replaces it. Guarded by mu.
  std::function<bool(const th::libp2p::PeerId&)> dialer;
  uint64_t passes = 0;  // passes the loop has finished; guarded by mu
  // Told of each dial's start (under no lock); for tests and the benchmark. Guarded by mu.
  std::function<void(const th::libp2p::PeerId&)> onDial;

  void loop();
  void publishAndPunch();
  void observePeerState(const th::libp2p::PeerId& p, bool direct, bool relayed);
  th::libp2p::Multiaddr identifyPublicEndpoint(const th::Ctx& ctx);
  void handleRelayAddressUpdate(const th::libp2p::NetStreamPtr& s);
  void updateRelayCandidates(const th::libp2p::PeerId& p, const std::vector<th::libp2p::Multiaddr>& addrs);
  // True when a dial was started.
  bool scheduleDirectDial(const th::libp2p::PeerId& p);
  bool tryDirectDial(const th::libp2p::PeerId& p);
  bool directQUICConnected(const th::libp2p::PeerId& p);
  bool isPaired(const th::libp2p::PeerId& p);
  std::vector<th::libp2p::Multiaddr> candidatesOf(const th::libp2p::PeerId& p);

  // The stop work, once: unregister, remove the handlers, release, drop the node's reference.
  void release();
  // Stops and waits for the loop and every dial task (not from the loop itself).
  void shutdown();

  uint64_t notifiee = 0;
  std::function<void()> unprotect;
  std::once_flag released;
  std::mutex joinMu;
  std::thread loopThread;  // guarded by joinMu
  std::condition_variable tasksCv;
  int tasks = 0;  // dial tasks running; guarded by mu
};

}  // namespace velda
