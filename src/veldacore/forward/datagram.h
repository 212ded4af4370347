#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/libp2p/conn.h"
#include "veldacore/forward/udp.h"

// UDP flows in datagram mode: on a direct QUIC connection that carries datagrams, each UDP
// datagram of a flow travels as one QUIC datagram "VCU", 0x01, the flow id (8 bytes,
// big-endian, never 0), then the payload; the flow's stream stays open and silent as its
// lifeline. One receiver per connection hands the datagrams to their flows.
//
// A datagram must fit the connection: at most MaxDatagramSize (1280) less the 12-byte header,
// so 1,268 payload bytes, and also what the path takes when it is sent (1,151 payload bytes
// always cross; more once path MTU discovery raised the path). A payload that does not fit is
// dropped, never carried on the stream instead: UDP services with datagrams above 1,151 bytes
// work over a relay but may lose those datagrams over a direct connection.
namespace velda {

inline constexpr size_t kDatagramHeader = 12;
inline constexpr size_t kDatagramQueue = 256;
// The smallest maximum datagram size a connection must report to qualify.
inline constexpr size_t kMinDatagramSize = 44;

struct forwardedDatagram {
  uint64_t flowID = 0;
  std::string_view payload;  // a view into the datagram
};
// A received datagram's flow id and payload; nullopt for one of 12 bytes or less, another
// magic or version, or flow id 0.
std::optional<forwardedDatagram> parseDatagram(std::string_view d);

// The connection when it is open, direct (not relayed) and carries datagrams of more than 44
// bytes; null otherwise.
th::libp2p::ConnPtr nativeDatagramConn(const th::libp2p::ConnPtr& c);
// A non-zero flow id from the system's cryptographic source. Throws Error when it fails.
uint64_t randomFlowID();
// Sends one payload of the flow. Throws Error ("invalid UDP payload length", "UDP payload
// exceeds QUIC datagram MTU: %d > %d") or the connection's send error.
void sendNativeDatagram(th::libp2p::DatagramCapableConn& c, uint64_t flowID, std::string_view payload);

// The one reader of a connection's datagrams, for all flows registered on it.
class datagramReceiver {
 public:
  th::libp2p::ConnPtr conn;
  th::Ctx ctx;   // the receiver's own, a child of the registry's; cancel() ends it
  th::Ctx done;  // ended once the receiver has ended
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<packetQueue>> flows;  // guarded by mu

  // Reads until `ctx` ends or the connection closes, offering each payload to its flow
  // without waiting; then cancels the own context, runs `onExit` and ends `done`.
  void readLoop(const th::Ctx& ctx, const std::function<void()>& onExit);
};

// A flow registered on a connection.
struct datagramFlow {
  th::libp2p::ConnPtr conn;
  std::shared_ptr<packetQueue> queue;  // the flow's received payloads, 256 at most
  th::Ctx receiverDone;                // ends with the connection's receiver
  std::function<void()> withdraw;      // removes the flow id; only the first call counts
};

}  // namespace velda
