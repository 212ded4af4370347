#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/json.h"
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

// The health of the node's relay reservation. Times are Unix nanoseconds on the replaceable
// clock, 0 for none.
struct RelayHealth {
  bool Connected = false;          // connected to the relay peer now (RelayStatus only)
  bool ReservationActive = false;  // a reservation holds
  int64_t ReservationExpires = 0;  // end of the current or last reservation
  int64_t LastReservedAt = 0;      // when a new reservation was last recorded
  std::string LastError;           // of the last failed attempt; empty after a success
  th::libp2p::ConnPtr conn;        // the connection of the recorded reservation
};
// The JSON keys "connected", "reservation_active", "reservation_expires", "last_reserved_at"
// (RFC 3339 times) and "last_error" (left out when empty).
th::Json relayHealthJson(const RelayHealth& h);

// One relay reservation as its keeper holds it.
struct relayReservationState {
  th::libp2p::ConnPtr conn;  // the connection to the relay the reservation was made on
  int64_t expires = 0;       // Unix nanoseconds
  int64_t renewAt = 0;       // Unix nanoseconds
  void reset() {
    conn.reset();
    expires = renewAt = 0;
  }
};
// The reserve operation (the stack's circuit relay v2 reservation), replaceable in tests.
using ReserveFn = std::function<th::libp2p::Reservation(const th::Ctx&, const th::libp2p::HostPtr&,
                                                        const th::libp2p::AddrInfo&)>;
// What a relay keeper has done so far. Times are Unix nanoseconds on the replaceable clock.
struct RelayKeeperCounts {
  uint64_t posts = 0;       // wake-ups its notifiee posted
  uint64_t passes = 0;      // keep passes run
  int64_t debounceDue = 0;  // when the armed debounce runs a pass; 0: none armed
  int64_t nextTick = 0;     // its next periodic pass
};
struct relayKeeper;
struct relayHolePunch;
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

  // Holds a reservation with the relay at `relayAddr` for as long as `ctx` lasts: the first
  // one made here, then kept by a task that renews it and makes a new one when the
  // connection to the relay changes. Throws Error when the first attempt fails.
  void UseRelay(const th::Ctx& ctx, const std::string& relayAddr);
  // How the relay at `relayAddr` serves the node now.
  RelayHealth RelayStatus(const std::string& relayAddr);
  // The newest relay keeper's counts; all zero before one started.
  RelayKeeperCounts relayKeeperCounts();

  // Reports to the relay at `relayAddr` which paired peers are direct and which relayed,
  // until `ctx` ends (null: never by itself) or the returned function is called (harmless
  // twice). Throws Error: a bad relay address, "connection reporter already started".
  std::function<void()> StartConnectionReporter(const th::Ctx& ctx, const std::string& relayAddr);
  // When the running reporter's next periodic report is due (Unix nanoseconds on the
  // replaceable clock), 0 without a reporter.
  int64_t connectionReporterNextTick();

  // Asks a paired peer for its current record and keeps its addresses in the peerstore for
  // 10 minutes. Throws Error.
  void RefreshPeerAddresses(const th::Ctx& ctx, const std::string& peerID);
  // One pass of the refresh loop: every paired peer reported as connected, one after another.
  void refreshConnectedPeers(const th::Ctx& ctx);
  // When the refresh loop's next pass is due (Unix nanoseconds on the replaceable clock).
  int64_t addressRefreshNextTick() const { return refreshDue_; }

  // Direct connections for paired peers reached only through the relay at `relayAddr`, with
  // the public endpoint from the identification server at `identAddr` (empty: none asked).
  // Runs until `ctx` ends or the returned stop function is called. Throws Error.
  std::function<void()> StartRelayHolePunch(const th::Ctx& ctx, const std::string& relayAddr,
                                            const std::string& identAddr);
  // The running hole punching, null when none runs.
  std::shared_ptr<relayHolePunch> holePunching();
  // A new pairing of `peerID` (called by Pair): one wake-up for the hole punching when it
  // runs, never waiting; a pending one makes it nothing.
  void onPaired(const std::string& peerID);

  // One reservation attempt (the keeper's step). Throws Error; every failure resets `state`.
  void ensureRelayReservationWithReserve(const th::Ctx& ctx, const th::libp2p::PeerId& relay,
                                         const std::vector<th::libp2p::Multiaddr>& relayAddrs,
                                         relayReservationState& state, const std::string& relayAddr,
                                         const ReserveFn& reserve);
  // Copies an attempt's outcome (`error` empty: success) into the node's relay health.
  void recordRelayHealth(const relayReservationState& state, const std::string& error);

 private:
  friend std::shared_ptr<Node> NewNode(const th::Ctx&, const std::string&, const std::vector<std::string>&,
                                       const HostOptions&);
  Node() = default;
  void reconnect();
  // Closes the peer's connections and forgets its addresses in the peerstore.
  void dropPeer(const std::string& peerID);
  // Taken around a paired peer's removal from the store and around a dial's look-up of it
  // with the addresses it adds, so that an unpairing never leaves addresses behind.
  std::mutex pairMu_;
  // True for a peer unpaired within the last kUnpairedHold and not paired again since: the
  // connections our dials make to it close at once and its addresses are not stored.
  bool justUnpaired(const th::libp2p::PeerId& p);
  uint64_t unpairedNotifiee_ = 0;
  void handleStream(const th::Ctx& ctx, const th::libp2p::NetStreamPtr& s);
  friend struct relayHolePunch;
  // Wake-up of the reporting service (nothing until it runs).
  void signalConnectionReporter();
  friend struct connectionReporter;
  // The connectivity protocol: the own record to a paired peer.
  void handlePeerAddress(const th::libp2p::NetStreamPtr& s);
  void refreshAddressLoop();
  std::thread refresh_;
  std::atomic<int64_t> refreshDue_{0};

  std::string stateDir;
  std::vector<std::string> extras;
  mutable std::shared_mutex extrasMu;
  mutable std::shared_mutex relayMu;
  std::vector<std::string> relayAddresses;  // guarded by relayMu
  RelayHealth relayHealth;                  // guarded by relayMu
  std::mutex hpMu;
  std::shared_ptr<relayHolePunch> hp;       // guarded by hpMu
  std::mutex crMu;
  std::shared_ptr<connectionReporter> cr;   // guarded by crMu

  void keepRelay(const th::Ctx& ctx, th::libp2p::PeerId relay, std::vector<th::libp2p::Multiaddr> addrs,
                 std::string relayAddr, std::shared_ptr<relayReservationState> state,
                 std::shared_ptr<relayKeeper> keeper, uint64_t notifiee, std::function<void()> release,
                 uint64_t lifeHook);

  th::Ctx life_;
  std::thread reconnect_;
  std::mutex keepersMu;
  std::vector<std::thread> keepers_;  // guarded by keepersMu
  std::shared_ptr<relayKeeper> keeper_;  // the newest; guarded by keepersMu
  bool keepersClosed_ = false;        // guarded by keepersMu; set once Close() took the keepers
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
// The relay of a relay address: its id and its transport addresses. Throws Error.
struct RelayAddr {
  th::libp2p::PeerId id;
  std::vector<th::libp2p::Multiaddr> addrs;
};
RelayAddr parseRelayAddr(const Node& node, const std::string& text);
RelayAddr parseRelayAddr(const th::libp2p::PeerId& self, const std::string& text);
// Among the open connections that are not relayed, the one opened last (the first of equals).
th::libp2p::ConnPtr newestRelayConnection(const std::vector<th::libp2p::ConnPtr>& conns);
// How long after a reservation with `remaining` left it is renewed: 80 % of it, at most
// 300 s, and with more than 120 s left at least 60 s before its end; `remaining` itself when
// that is not positive.
std::chrono::nanoseconds relayRenewalDelay(std::chrono::nanoseconds remaining);

// The reply line to a request from a paired peer; nullopt: close without a reply.
std::optional<std::string> manualReply(const wireMessage& m, const std::string& ownID);

}  // namespace velda
