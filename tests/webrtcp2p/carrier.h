#pragma once
// The connection a signalling stream arrives on, as the browser transport sees it: only its
// remote peer matters.
#include "base/libp2p/conn.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/swarm.h"

namespace th::test {

struct CarrierConn : libp2p::CapableConn {
  explicit CarrierConn(libp2p::PeerId p) : peer(std::move(p)) {}
  libp2p::StreamPtr openStream(const Ctx&) override { throw libp2p::Error("not here"); }
  libp2p::StreamPtr acceptStream(const Ctx&) override { throw libp2p::Error("not here"); }
  void close() override {}
  bool isClosed() override { return false; }
  bool waitClosed(const Ctx&) override { return false; }
  std::optional<std::string> closeError() override { return std::nullopt; }
  libp2p::PeerId localPeer() override { return peer; }
  libp2p::PeerId remotePeer() override { return peer; }
  libp2p::Multiaddr localMultiaddr() override { return {}; }
  libp2p::Multiaddr remoteMultiaddr() override { return {}; }
  libp2p::ConnStats stat() override { return {}; }
  libp2p::PeerId peer;
};

inline libp2p::PeerId newPeer() {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519().publicKey());
}

// `s` as a signalling stream `peer` opened.
inline libp2p::NetStreamPtr signalingStream(libp2p::StreamPtr s, const libp2p::PeerId& peer) {
  return std::make_shared<libp2p::NetStream>(
      std::move(s), std::make_shared<libp2p::Conn>(std::make_shared<CarrierConn>(peer)), "/webrtc-signaling/0.0.1");
}

}  // namespace th::test
