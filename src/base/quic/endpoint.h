#pragma once
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/quic/config.h"

// QUIC endpoints: one UDP socket per listen address serves accepted and dialled connections
// alike, one event loop per endpoint drives every connection on it, and callers use blocking
// calls on their own threads (handlers never run on the loop).
namespace th::quic {

// A failure of the QUIC layer; `what()` is a lower-case English text.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A datagram longer than the connection takes at the moment of the call; `maxPayload` is that
// maximum (read it, never the text).
struct DatagramTooLarge : Error {
  explicit DatagramTooLarge(size_t max) : Error("DATAGRAM frame too large"), maxPayload(max) {}
  size_t maxPayload;
};

// Datagrams waiting to be sent before a sender is held, and received ones kept for a slow
// reader before new ones are dropped.
constexpr size_t kDatagramSendQueue = 16384;
constexpr size_t kDatagramReceiveQueue = 32768;
// The bytes of received datagrams a connection keeps for its reader; arrivals beyond drop.
constexpr size_t kDatagramReceiveBytes = 4 << 20;

struct DatagramCounters {
  uint64_t queued = 0;            // taken by sendDatagram
  uint64_t sent = 0;              // written into a packet (once each, never again)
  uint64_t droppedOnArrival = 0;  // arrived while the receive queue was full or refused
  uint64_t droppedAtWrite = 0;    // no longer fitting when their turn came (the path shrank)
  uint64_t received = 0;          // arrived and queued for a reader
};

// The TLS side of an endpoint: our certificate, its private key and the check of a peer's.
struct TlsIdentity {
  std::string certDer;  // our certificate (DER)
  std::string keyDer;   // its private key (PKCS#8 DER)
  std::string alpn = "libp2p";
  // Checks the peer's certificate chain (DER, as received) and returns the peer's identity
  // (opaque bytes); `expected` is the identity a dialler asked for, empty on accept. Throws
  // an Error whose text names the cause.
  std::function<std::string(const std::vector<std::string>& chain, const std::string& expected)> verify;
};

// What the peer announced in its transport parameters.
struct PeerParams {
  uint64_t initialMaxStreamsBidi = 0, initialMaxStreamsUni = 0;
  uint64_t initialMaxStreamDataBidiLocal = 0, initialMaxStreamDataBidiRemote = 0, initialMaxStreamDataUni = 0;
  uint64_t initialMaxData = 0;
  uint64_t maxIdleTimeoutNanos = 0, maxAckDelayNanos = 0, maxDatagramFrameSize = 0;
};

class Connection;

class Stream {
 public:
  virtual ~Stream() = default;
  virtual int64_t id() const = 0;
  // Reads up to `n` bytes, waiting for at least one; 0 at the end of the stream. Throws Error
  // after a reset, when the connection closed, or when `ctx` ended.
  virtual size_t read(const Ctx& ctx, void* buf, size_t n) = 0;
  // Queues all of `data`, waiting while the stream's send buffer is full.
  virtual void write(const Ctx& ctx, std::string_view data) = 0;
  // Ends our side after what was written (FIN).
  virtual void closeWrite() = 0;
  // Abandons our side (RESET_STREAM) / asks the peer to stop (STOP_SENDING).
  virtual void reset(uint64_t code) = 0;
  virtual void stopSending(uint64_t code) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection {
 public:
  virtual ~Connection() = default;
  // Opens a bidirectional stream, waiting for stream credit from the peer.
  virtual StreamPtr openStream(const Ctx& ctx) = 0;
  // The next stream the peer opened.
  virtual StreamPtr acceptStream(const Ctx& ctx) = 0;
  // Closes with an application error code; waiting calls fail with the close error.
  virtual void close(uint64_t code = 0, const std::string& reason = "") = 0;
  // Waits until the connection is closed; false when `ctx` ended first.
  virtual bool waitClosed(const Ctx& ctx) = 0;
  // Why it closed; nullopt while open.
  virtual std::optional<std::string> closeError() = 0;
  virtual std::string peerIdentity() = 0;  // what TlsIdentity::verify returned
  virtual PeerParams peerParams() = 0;
  virtual sockaddr_storage remoteAddr() = 0;
  virtual bool isServer() const = 0;
  virtual bool tunnelMode() const = 0;
  // Packets this connection received, and coalesced buffers it took whole.
  virtual uint64_t packetsReceived() = 0;
  virtual uint64_t groBuffersReceived() = 0;
  virtual uint64_t packetsDropped() = 0;
  // Our address on the path (the endpoint's port; the address may be the wildcard).
  virtual sockaddr_storage localAddr() = 0;

  // Unreliable datagrams (RFC 9221). sendDatagram copies `payload` onto the send queue and
  // returns; it throws Error("datagram support disabled") when the peer announced no
  // max_datagram_frame_size, DatagramTooLarge above maxDatagramPayload(), and the close error
  // once the connection closed. While kDatagramSendQueue wait, it waits (without a time-out)
  // until one was sent or the connection closed.
  virtual void sendDatagram(std::string_view payload) = 0;
  // The oldest received datagram, waiting for one. Throws Error("datagram support disabled")
  // when this connection's configuration has datagrams off, the context's error when `ctx`
  // ended, the close error once closed.
  virtual std::string receiveDatagram(const Ctx& ctx) = 0;
  // The largest payload sendDatagram takes now: the peer's max_datagram_frame_size less the
  // frame's type and length, and the path's current UDP payload size less the short header,
  // packet number, AEAD tag and frame header (37 bytes with connection IDs of up to 13
  // bytes). 0 when the peer takes no datagrams.
  virtual size_t maxDatagramPayload() = 0;
  // Whether arriving datagrams are kept for receiveDatagram (off from the start, so that none
  // is kept before the connection's owner asks). Off, they are dropped on arrival (and
  // counted), and what waits is freed: a connection nobody reads datagrams from holds none.
  virtual void acceptDatagrams(bool on) = 0;
  // The path's current maximum UDP payload (grows with path MTU discovery).
  virtual size_t pathMaxUdpPayload() = 0;
  virtual DatagramCounters datagramCounters() = 0;
};
using ConnPtr = std::shared_ptr<Connection>;

struct EndpointStats {
  uint64_t halfOpen = 0;          // accepted connections whose handshake is still running
  uint64_t accepted = 0;          // accepted connections held now, half-open ones included
  uint64_t retriesSent = 0;       // Initials answered with a Retry instead of a connection
  uint64_t initialsDropped = 0;   // Initials dropped by the connection caps or a bad token
  uint64_t receiveCalls = 0, datagrams = 0, packets = 0;
  uint64_t sharedGRO = 0, copiedGRO = 0;
  uint64_t sendCalls = 0, packetsSent = 0;
  bool rxGRO = false, txGSO = false;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Binds a UDP socket on host:port (port 0: any free one), takes it over and starts the loop.
  static std::shared_ptr<Endpoint> listen(const std::string& host, uint16_t port, const Config& cfg,
                                          TlsIdentity tls);
  // Dials from the listening socket; `expected` goes to the certificate check.
  virtual ConnPtr dial(const Ctx& ctx, const std::string& host, uint16_t port, const std::string& expected = "") = 0;
  virtual ConnPtr accept(const Ctx& ctx) = 0;
  // Sends one bare UDP datagram from the endpoint's socket, outside any connection (opens a
  // NAT's mapping towards a peer that is about to dial us). Throws Error for a bad address.
  virtual void sendProbe(const std::string& host, uint16_t port, std::string_view data) = 0;
  // Closes every connection and the socket.
  virtual void close() = 0;
  // Stops at once without telling any peer, as a host that vanished from the network; the
  // connections here end with "endpoint closed".
  virtual void abandon() = 0;
  virtual uint16_t port() = 0;
  virtual int socketFd() = 0;  // for inspection only
  virtual EndpointStats stats() = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Parses a numeric IPv4/IPv6 address and port.
std::optional<sockaddr_storage> socketAddress(const std::string& host, uint16_t port, socklen_t* len = nullptr);

}  // namespace th::quic
