#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/libp2p/keys.h"
#include "base/libp2p/upgrade.h"

// The Noise XX handshake as libp2p uses it ("/noise": X25519, ChaCha20-Poly1305, SHA-256; a
// handshake payload carrying the identity key and its signature of the static key), and the
// secured stream of 2-byte length-framed messages it leaves behind.
namespace th::libp2p {

inline constexpr std::string_view kNoiseSignaturePrefix = "noise-libp2p-static-key:";
// The longest Noise message (without its 2-byte length).
constexpr size_t kMaxNoiseMessage = 65535;

SecurityTransport noiseSecurity(const PrivateKey& key);

// The handshake payload: decoded and checked against the static key it signs. Throws Error.
struct NoisePayload {
  PublicKey identityKey;
  std::string identitySig;
};
NoisePayload decodeNoisePayload(std::string_view bytes, std::string_view remoteStatic);

}  // namespace th::libp2p
