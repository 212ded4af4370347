#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/libp2p/host.h"
#include "veldacore/core/host.h"
#include "veldacore/core/identity.h"
#include "veldacore/core/pairing.h"

namespace velda {

// The one-request, one-reply protocol paired peers speak to each other.
inline constexpr const char* kManualProtocol = "/velda-core/manual/v1";
// A manual request is one JSON value within this many bytes.
inline constexpr size_t kManualRequestLimit = 65536;
// The longest text a "message" may carry.
inline constexpr size_t kManualMessageLimit = 4096;

// One paired peer as seen now.
struct PeerStatus {
  std::string ID;         // the peer id as stored
  bool Connected = false;
  std::string Transport;  // "direct QUIC", "relay" or "offline"
  std::string Remote;     // the remote address of the connection reported; empty when offline
  bool operator==(const PeerStatus&) const = default;
};

// The message of the manual protocol; "text" is left out when empty.
struct wireMessage {
  std::string Type;
  std::string Text;
};
std::string encodeWireMessage(const wireMessage& m);  // compact JSON, no newline

// The health of the node's relay reservation (filled by the relay keeper).
struct RelayHealth {};
struct holePunchState;
struct connectionReporter;

class Node {
 public:
  ~Node();

  th::libp2p::HostPtr Host;
  std::unique_ptr<PeerStore> Peers;

  // Stops the node's tasks and closes the host.
  void Close();
  // The node's own record: its dialable addresses (at most 32). Throws Error.
  PeerRecord PairingInfo();
  // The pairing code of PairingInfo(). Throws Error.
  std::string Code();
  // Stores, protects and dials the peer of a pairing code; returns its peer id text.
  std::string Pair(const th::Ctx& ctx, std::string_view code);
  // Forgets a paired peer and drops its connections. Throws Error (ErrPeerNotPaired).
  void Unpair(const std::string& peerID);
  // Connects to a paired peer at its record's addresses. Throws Error.
  void Dial(const th::Ctx& ctx, const std::string& peerID);
  // A stream of `protocol` to a paired peer, relayed connections allowed; a failure while
  // only relayed connections exist is retried once over a fresh connection. Throws Error.
  th::libp2p::NetStreamPtr OpenPeerStream(const th::Ctx& ctx, const std::string& peerID, const std::string& protocol);
  // Every paired peer, sorted by id.
  std::vector<PeerStatus> Status();

 private:
  friend std::shared_ptr<Node> NewNode(const th::Ctx&, const std::string&, const std::vector<std::string>&,
                                       const HostOptions&);
  Node() = default;
  void reconnect();
  void handleStream(const th::Ctx& ctx, const th::libp2p::NetStreamPtr& s);
  // Wake-ups of the hole-punching and reporting services (nothing until they run).
  void onPaired();
  void signalConnectionReporter();

  std::string stateDir;
  std::vector<std::string> extras;
  mutable std::shared_mutex extrasMu;
  mutable std::shared_mutex relayMu;
  std::vector<std::string> relayAddresses;  // guarded by relayMu
  RelayHealth relayHealth;                  // guarded by relayMu
  std::mutex hpMu;
  std::shared_ptr<holePunchState> hp;       // guarded by hpMu
  std::mutex crMu;
  std::shared_ptr<connectionReporter> cr;   // guarded by crMu

  th::Ctx life_;
  std::thread reconnect_;
  std::once_flag closed_;
};
using NodePtr = std::shared_ptr<Node>;

// Opens the identity and the peer store of `stateDir`, builds the host and starts the node's
// tasks; they end with `ctx` or Close(). Throws Error with the first failure.
NodePtr NewNode(const th::Ctx& ctx, const std::string& stateDir, const std::vector<std::string>& extras,
                const HostOptions& opts);

// The own addresses a pairing code carries, from what the host, the extras and the relay
// give (in that order): unusable and loopback/link-local ones left out, relay circuits
// first, then public, then private addresses, at most 32.
std::vector<std::string> choosePairingAddrs(const std::vector<std::string>& collected);

// One manual-protocol request read from a stream's bytes so far.
struct ManualRequest {
  enum State { NeedMore, Bad, Done } state = NeedMore;
  wireMessage msg;
};
// Reads a request as its bytes arrive, each byte looked at once: NeedMore while the first
// JSON value is incomplete and the limit not reached, Bad for anything that is not one
// object of a request within the limit.
class ManualRequestReader {
 public:
  ManualRequest feed(std::string_view more, bool ended);
  size_t room() const { return kManualRequestLimit - buf_.size(); }

 private:
  std::string buf_;
  size_t scanned_ = 0, start_ = std::string::npos, depth_ = 0;
  bool inString_ = false, escape_ = false;
};
// The whole of one stream's bytes at once (`ended`: nothing more comes).
ManualRequest decodeManualRequest(std::string_view bytes, bool ended);
// The reply line to a request from a paired peer; nullopt: close without a reply.
std::optional<std::string> manualReply(const wireMessage& m, const std::string& ownID);

}  // namespace velda
