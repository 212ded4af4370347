#include "base/quic/config.h"

namespace th::quic {

const Config& sharedConfig() {
  static const Config c = [] {
    Config c;
    c.maxIncomingStreams = 1000;
    c.maxIncomingUniStreams = 1000;
    c.initialStreamReceiveWindow = 16u << 20;
    c.maxStreamReceiveWindow = 64u << 20;
    c.initialConnectionReceiveWindow = 32u << 20;
    c.maxConnectionReceiveWindow = 128u << 20;
    c.maxIdleTimeout = std::chrono::seconds(60);
    c.keepAlivePeriod = std::chrono::seconds(15);
    c.enableDatagrams = true;
    c.SetTunnelOptimizations(true);
    // BBR keeps a tunnel's rate under random loss (bench/p2p-quic (c); README).
    c.congestion = Config::Congestion::Bbr;
    return c;
  }();
  return c;
}

}  // namespace th::quic
