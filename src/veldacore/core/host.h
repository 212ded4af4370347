#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/libp2p/host.h"

namespace velda {

// The protection tags of the host's connection manager.
inline constexpr const char* kTagConfiguredNeighbor = "velda-configured-neighbor";
inline constexpr const char* kTagRelayTransport = "velda-relay-transport";
inline constexpr const char* kTagRelayHolePunch = "velda-relay-holepunch";

// An extra transport for the peer stack (the browser transport): it listens on "/webrtc".
using ExtraTransportPtr = std::shared_ptr<th::libp2p::Transport>;

struct HostOptions {
  std::string ListenIP;  // IPv4; empty means "0.0.0.0"
  int UDPPort = 0;       // 0 lets the system choose
  ExtraTransportPtr ExtraTransport;  // none: QUIC only
  bool EnableNoise = false;
};

// Builds the peer host: QUIC v1 with datagrams on ListenIP:UDPPort (and the extra transport
// on "/webrtc"), TLS (and Noise when asked) with yamux for relayed connections, identify, ping,
// the circuit relay v2 client, a 15 s dial time-out. Throws Error.
th::libp2p::HostPtr NewHost(const th::Ctx& ctx, const th::libp2p::PrivateKey& key, const HostOptions& opts);

// Protects (on) or releases (off) a paired peer; nothing without a host or an id.
void protectConfiguredPeer(const th::libp2p::HostPtr& h, const std::string& peer, bool on);
// Protects each distinct non-empty peer with `tag` at once; the returned function releases
// exactly those. Nothing (and a function that does nothing) without a host or a tag.
std::function<void()> protectRelayPeers(const th::libp2p::HostPtr& h, const std::vector<std::string>& peers,
                                        const std::string& tag);
// Clears the swarm's dial backoff of the peer; nothing without a host or an id.
void clearPeerBackoff(const th::libp2p::HostPtr& h, const std::string& peer);

}  // namespace velda

namespace velda {
struct PeerRecord;
// Adds the transport part of each record address that parses and ends in /p2p to the
// peerstore for the record's peer, with the permanent time to live. Nothing without a host
// or a decodable id.
void trackAddresses(const th::libp2p::HostPtr& h, const PeerRecord& record);
}  // namespace velda
