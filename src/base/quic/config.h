#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/quic/pool.h"

// The QUIC configuration a connection is made from. The peer-to-peer layers make one shared
// value at start (sharedConfig) and every connection keeps its own copy.
namespace th::quic {

struct Config {
  uint64_t maxIncomingStreams = 100;
  uint64_t maxIncomingUniStreams = 100;
  uint64_t initialStreamReceiveWindow = 512 * 1024;
  uint64_t maxStreamReceiveWindow = 6 * 1024 * 1024;
  uint64_t initialConnectionReceiveWindow = 768 * 1024;
  uint64_t maxConnectionReceiveWindow = 15 * 1024 * 1024;
  std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds keepAlivePeriod{0};  // 0: no keep-alive
  std::chrono::nanoseconds handshakeIdleTimeout = std::chrono::seconds(5);
  size_t initialPacketSize = 1280;
  bool disablePathMTUDiscovery = false;
  bool enableDatagrams = false;
  bool EnableTunnelOptimizations = false;
  // The congestion controller of the connection, among those ngtcp2 0.12 offers (the peer-to-
  // peer layers' choice is in sharedConfig).
  enum class Congestion { Reno, Cubic, Bbr, Bbr2 };
  Congestion congestion = Congestion::Reno;
  // What an endpoint accepts from the network: connections in all and per source address,
  // handshakes open at once, and the number of open handshakes from which a new client must
  // first prove its address by a Retry.
  size_t maxConnections = 1024;
  size_t maxConnectionsPerAddress = 128;
  size_t maxHalfOpen = 256;
  size_t retryAbove = 64;

  void SetTunnelOptimizations(bool on) { EnableTunnelOptimizations = on; }

  // Tunnel mode: datagrams and tunnel optimizations both on.
  bool tunnelMode() const { return enableDatagrams && EnableTunnelOptimizations; }
  // Ack-eliciting packets after which an ACK is sent at once.
  size_t ackThreshold() const { return tunnelMode() ? 4 : 2; }
  // The pool GSO batches take their buffers from.
  Pool& gsoPool() const { return EnableTunnelOptimizations ? tunnelPool() : largePool(); }
};

// The max_ack_delay announced in both modes, and the longest this QUIC library holds an ACK.
constexpr std::chrono::milliseconds kMaxAckDelay{26};
// The datagram frame size announced when datagrams are on.
constexpr uint64_t kMaxDatagramFrameSize = 16383;

// The shared configuration of the peer-to-peer layers: 1,000 and 1,000 incoming streams,
// stream windows 16 MiB rising to 64 MiB, connection windows 32 MiB rising to 128 MiB,
// idle time-out 60 s, keep-alive 15 s, datagrams and tunnel optimizations on, BBR.
const Config& sharedConfig();

}  // namespace th::quic
