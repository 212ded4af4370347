#include "veldacore/core/host.h"

#include <arpa/inet.h>

#include <set>

#include "base/libp2p/noise.h"
#include "base/libp2p/transport.h"
#include "base/text.h"
#include "veldacore/core/errors.h"

namespace velda {

using namespace th::libp2p;

namespace {

std::optional<th::libp2p::PeerId> decodeId(const std::string& text) {
  if (text.empty()) return std::nullopt;
  try {
    return th::libp2p::PeerId::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

th::libp2p::HostPtr NewHost(const th::Ctx& ctx, const th::libp2p::PrivateKey& key, const HostOptions& opts) {
  // 1. The context and the port.
  if (!ctx) throw Error("context is nil");
  if (opts.UDPPort < 0 || opts.UDPPort > 65535) throw Error(th::sprintf("invalid UDP port %d", opts.UDPPort));
  // 2. The listen address: IPv4 only, written without a ":".
  std::string ip = opts.ListenIP.empty() ? "0.0.0.0" : opts.ListenIP;
  in_addr a4{};
  if (ip.find(':') != std::string::npos || inet_pton(AF_INET, ip.c_str(), &a4) != 1)
    throw Error("listen IP must be IPv4: " + th::quoteGo(ip));
  char canon[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a4, canon, sizeof(canon));
  // 3. The listen addresses.
  std::vector<Multiaddr> listen{Multiaddr::parse("/ip4/" + std::string(canon) + "/udp/" +
                                                 std::to_string(opts.UDPPort) + "/quic-v1")};
  if (opts.ExtraTransport) listen.push_back(Multiaddr::parse("/webrtc"));

  // 4. The options, in their order.
  HostConfig cfg;
  cfg.key = key;
  // Streams peers open are bounded in all and per peer; paired peers and relays (protected)
  // are counted apart from strangers.
  // A peer not yet paired may still open a hundred streams at once (a relayed session).
  ResourceLimits limits;
  limits.inboundStreams = 512;
  limits.inboundStreamsPerPeer = 128;
  auto rcmgr = std::make_shared<LimitedResourceManager>(limits);
  // The QUIC v1 transport, its connections carrying datagrams.
  cfg.transports.push_back(NewTransport(key, nullptr, "", nullptr, rcmgr, {WithDatagrams()}));
  // The extra transport with Noise, or Noise alone when asked for.
  if (opts.ExtraTransport) cfg.transports.push_back(opts.ExtraTransport);
  bool noise = opts.ExtraTransport || opts.EnableNoise;
  if (noise) cfg.security.push_back(noiseSecurity(key));
  cfg.resourceManager = rcmgr;
  cfg.listenAddrs = listen;
  cfg.userAgent = "velda-core";
  cfg.security.push_back(tlsSecurity(key));
  // yamux ("/yamux/1.0.0") is the one multiplexer of upgraded connections; metrics are off
  // (the stack keeps none).
  applyNodeOptions(cfg.node, {EnableQUICDatagrams()});
  // The AutoNAT service for other peers (we answer, we ask nobody).
  cfg.autoNATService = true;
  // Hole punching (the stack's own, its default options).
  cfg.holePunching = true;
  cfg.dialTimeout = std::chrono::seconds(15);
  cfg.relayClient = true;
  // UDP dials are never held back: no black-hole detector is built.
  // NAT port mapping (UPnP IGD, NAT-PMP), found in the background.
  cfg.natPortMap = true;
  try {
    return Host::create(std::move(cfg));
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

void protectConfiguredPeer(const th::libp2p::HostPtr& h, const std::string& peer, bool on) {
  if (!h) return;
  auto id = decodeId(peer);
  if (!id) return;
  if (on) h->connManager().protect(*id, kTagConfiguredNeighbor);
  else h->connManager().unprotect(*id, kTagConfiguredNeighbor);
}

std::function<void()> protectRelayPeers(const th::libp2p::HostPtr& h, const std::vector<std::string>& peers,
                                        const std::string& tag) {
  if (!h || tag.empty()) return [] {};
  std::vector<th::libp2p::PeerId> done;
  std::set<th::libp2p::PeerId> seen;
  for (auto& p : peers) {
    auto id = decodeId(p);
    if (!id || !seen.insert(*id).second) continue;
    h->connManager().protect(*id, tag);
    done.push_back(*id);
  }
  std::weak_ptr<th::libp2p::Host> w = h;
  return [w, done, tag] {
    if (auto h = w.lock())
      for (auto& id : done) h->connManager().unprotect(id, tag);
  };
}

void clearPeerBackoff(const th::libp2p::HostPtr& h, const std::string& peer) {
  if (!h) return;
  auto id = decodeId(peer);
  if (!id) return;
  h->Network().backoff().clear(*id);
}

}  // namespace velda

#include "veldacore/core/pairing.h"

namespace velda {

void trackAddresses(const th::libp2p::HostPtr& h, const PeerRecord& record) {
  if (!h) return;
  auto id = decodeId(record.PeerID);
  if (!id) return;
  for (auto& text : record.Addrs) {
    try {
      auto [transport, pid] = Multiaddr::parse(text).splitPeerId();
      if (pid) h->peerstore().addAddr(*id, transport, kPermanentAddrTTL);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace velda
