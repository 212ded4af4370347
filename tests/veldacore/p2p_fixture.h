#pragma once
#include <string>
#include <vector>

#include "base/libp2p/multiaddr.h"
#include "veldacore/core/pairing.h"

// Peers with fresh Ed25519 keys and QUIC or relay addresses for records and stores.
namespace th::test {

struct TestPeer {
  libp2p::PrivateKey key = libp2p::PrivateKey::generateEd25519();
  libp2p::PeerId id = libp2p::PeerId::fromPublicKey(key.publicKey());
  std::string text = id.toString();

  // "/ip4/10.0.0.<n>/udp/4001/quic-v1/p2p/<id>"
  std::string quic(int n) const { return "/ip4/10.0.0." + std::to_string(n) + "/udp/4001/quic-v1/p2p/" + text; }
  velda::PeerRecord record(int addrs = 1) const {
    velda::PeerRecord r{1, text, {}};
    for (int i = 0; i < addrs; i++) r.Addrs.push_back(quic(i + 1));
    return r;
  }
};

}  // namespace th::test
