#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/libp2p/keys.h"
#include "base/libp2p/peerid.h"
#include "base/libp2p/yamux.h"
#include "base/quic/endpoint.h"

// The upgrade of a raw byte stream (a relayed connection) into a secured, multiplexed one:
// multistream-select of a security protocol, its handshake, multistream-select of the
// multiplexer on the secured stream, then a yamux session.
namespace th::libp2p {

inline constexpr const char* kTlsProtocol = "/tls/1.0.0";
inline constexpr const char* kNoiseProtocol = "/noise";

// A secured byte stream and the peer it was proven to be.
struct SecureConn {
  quic::StreamPtr stream;
  PeerId remote;
  std::optional<PublicKey> remoteKey;
  std::string protocol;  // the security protocol id
};

// One security handshake, both roles. `expected` (outbound) is the peer the dialler wants;
// a handshake proving another peer fails.
struct SecurityTransport {
  std::string id;
  std::function<SecureConn(const Ctx&, quic::StreamPtr raw, const PeerId& expected)> outbound;
  std::function<SecureConn(const Ctx&, quic::StreamPtr raw)> inbound;
};

// libp2p TLS 1.3 over a byte stream: the certificate of the QUIC handshake, ALPN "libp2p".
SecurityTransport tlsSecurity(const PrivateKey& key);

// Security handshakes in the order they are proposed, and the multiplexer's settings.
struct Upgrader {
  std::vector<SecurityTransport> security;
  YamuxConfig yamux;
};

struct UpgradedConn {
  YamuxPtr mux;
  PeerId remote;
  std::optional<PublicKey> remoteKey;
  std::string security;
};

// Throws Error naming the step that failed; `raw` is reset then.
UpgradedConn upgradeOutbound(const Ctx& ctx, const Upgrader& u, quic::StreamPtr raw, const PeerId& expected);
UpgradedConn upgradeInbound(const Ctx& ctx, const Upgrader& u, quic::StreamPtr raw);

}  // namespace th::libp2p
