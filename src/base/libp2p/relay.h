#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/libp2p/envelope.h"
#include "base/libp2p/multiaddr.h"
#include "base/libp2p/peerid.h"
#include "base/quic/endpoint.h"

// Circuit relay v2, the client's side: the hop and stop messages, reserving a slot on a relay,
// connecting through it, and answering the relay when a peer connects to us through it.
namespace th::libp2p {

inline constexpr const char* kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr const char* kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// The longest hop or stop message read.
constexpr size_t kMaxRelayMessage = 4096;

namespace relaystatus {
constexpr uint32_t OK = 100, RESERVATION_REFUSED = 200, RESOURCE_LIMIT_EXCEEDED = 201, PERMISSION_DENIED = 202,
                   CONNECTION_FAILED = 203, NO_RESERVATION = 204, MALFORMED_MESSAGE = 400,
                   UNEXPECTED_MESSAGE = 401;
}
// "OK", "RESERVATION_REFUSED", …; "status <n>" for another number.
std::string relayStatusName(uint32_t s);

struct RelayPeerInfo {
  std::string id;  // peer id bytes
  std::vector<Multiaddr> addrs;
};
struct RelayLimit {
  uint32_t duration = 0;  // seconds; 0 for none
  uint64_t data = 0;      // bytes; 0 for none
  bool limits() const { return duration > 0 || data > 0; }
};
struct RelayReservationInfo {
  uint64_t expire = 0;  // Unix seconds
  std::vector<Multiaddr> addrs;
  std::string voucher;  // an envelope; empty when none came
};

struct HopMessage {
  enum Type : uint32_t { RESERVE = 0, CONNECT = 1, STATUS = 2 };
  uint32_t type = RESERVE;
  std::optional<RelayPeerInfo> peer;
  std::optional<RelayReservationInfo> reservation;
  std::optional<RelayLimit> limit;
  std::optional<uint32_t> status;
  std::string encode() const;
  // Throws Error for a malformed message or an unknown type.
  static HopMessage decode(std::string_view body);
};

struct StopMessage {
  enum Type : uint32_t { CONNECT = 0, STATUS = 1 };
  uint32_t type = CONNECT;
  std::optional<RelayPeerInfo> peer;
  std::optional<RelayLimit> limit;
  std::optional<uint32_t> status;
  std::string encode() const;
  static StopMessage decode(std::string_view body);
};

// Reads one length-delimited message from a stream without reading past it. Throws Error.
std::string readDelimitedMessage(const Ctx& ctx, quic::Stream& s, size_t limit);

// A reservation made with a relay.
struct Reservation {
  int64_t expiration = 0;         // Unix seconds
  std::vector<Multiaddr> addrs;   // the relay's addresses to reach us by (ending in /p2p-circuit)
  std::optional<Voucher> voucher;
  std::optional<RelayLimit> limit;
};

// Runs RESERVE on `hop` (a stream to the relay already speaking the hop protocol). Throws
// Error ("reservation failed: RESERVATION_REFUSED", …).
Reservation reserveOnStream(const Ctx& ctx, quic::Stream& hop, const PeerId& relay, const PeerId& self);

// Runs CONNECT to `dest` on `hop`; on success the stream carries the relayed bytes and the
// relay's limit (if any) is returned. Throws Error naming the relay's status.
std::optional<RelayLimit> connectOnStream(const Ctx& ctx, quic::Stream& hop, const PeerId& dest);

// The relay's side of a stop stream: reads its CONNECT and answers OK. Throws Error (after
// answering with a status) for a message that is not a CONNECT with a peer.
struct StopRequest {
  PeerId peer;
  std::optional<RelayLimit> limit;
};
StopRequest acceptStop(const Ctx& ctx, quic::Stream& stop);

// "/…/p2p/<relay>/p2p-circuit/p2p/<dest>": the relay's address and id, the destination.
struct CircuitAddr {
  Multiaddr relayAddr;  // the transport part before /p2p/<relay> (may be empty)
  PeerId relay;
  std::optional<PeerId> dest;
};
std::optional<CircuitAddr> parseCircuitAddr(const Multiaddr& a);
bool isRelayAddr(const Multiaddr& a);  // holds a /p2p-circuit component

}  // namespace th::libp2p
