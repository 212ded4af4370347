#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/libp2p/peerid.h"

// Multiaddrs in text ("/ip4/1.2.3.4/udp/4001/quic-v1/p2p/12D3KooW…") and binary form for the
// protocols ip4, ip6, ip6zone, dns, dns4, dns6, dnsaddr, tcp, udp, quic, quic-v1,
// webtransport, certhash, webrtc, webrtc-direct, ws, wss, tls, sni, noise, p2p (also read as
// "ipfs") and p2p-circuit. Every failure throws Error naming the component.
namespace th::libp2p {

// Protocol codes of the multicodec table.
namespace proto {
constexpr uint32_t ip4 = 4, tcp = 6, udp = 273, ip6 = 41, ip6zone = 42, dns = 53, dns4 = 54,
                   dns6 = 55, dnsaddr = 56, tls = 448, sni = 449, noise = 454, quic = 460,
                   quicV1 = 461, webtransport = 465, certhash = 466, ws = 477, wss = 478,
                   webrtcDirect = 280, webrtc = 281, p2pCircuit = 290, p2p = 421;
}

struct Component {
  uint32_t code = 0;
  std::string value;  // the binary value (without its length prefix); empty for flags
  const char* name() const;
  std::string valueText() const;  // the text form of the value; "" for flags
  bool operator==(const Component&) const = default;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty address
  static Multiaddr parse(std::string_view text);
  static Multiaddr fromBytes(std::string_view bytes);
  // Components as another address held them (no checks).
  static Multiaddr fromComponents(std::vector<Component> parts) {
    Multiaddr m;
    m.parts_ = std::move(parts);
    return m;
  }

  std::string bytes() const;
  std::string toString() const;  // "/" for the empty address
  const std::vector<Component>& components() const { return parts_; }
  bool empty() const { return parts_.empty(); }

  // A trailing /p2p component split off: the transport part and the peer id; the address
  // itself and nullopt when it does not end in one.
  std::pair<Multiaddr, std::optional<PeerId>> splitPeerId() const;
  std::optional<PeerId> peerId() const { return splitPeerId().second; }
  Multiaddr encapsulate(const Multiaddr& tail) const;

  // The first component of a protocol, if any.
  const Component* find(uint32_t code) const;
  std::optional<std::string> ip4() const;    // dotted quad
  std::optional<uint16_t> udpPort() const;

  bool operator==(const Multiaddr&) const = default;

 private:
  std::vector<Component> parts_;
};

}  // namespace th::libp2p
