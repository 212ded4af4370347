#pragma once
#include <string>

#include "base/libp2p/keys.h"
#include "base/libp2p/peerid.h"
#include "base/libp2p/tls.h"

// A fresh Ed25519 host key for tests of the QUIC layer.
namespace th::test {

struct TestHostKey {
  libp2p::PrivateKey key = libp2p::PrivateKey::generateEd25519();
  libp2p::PeerId peer() const { return libp2p::PeerId::fromPublicKey(key.publicKey()); }
  std::string id() const { return peer().bytes(); }
};

inline quic::TlsIdentity testIdentity(const TestHostKey& k) { return libp2p::tlsIdentity(k.key); }

}  // namespace th::test
