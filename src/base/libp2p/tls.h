#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/libp2p/keys.h"
#include "base/libp2p/peerid.h"
#include "base/quic/endpoint.h"

// The libp2p TLS handshake's certificate: a self-signed certificate on a fresh ECDSA P-256
// key that carries the host's public key and its signature in the libp2p public-key
// extension. Shared by the QUIC transport and by TLS over relayed streams.
namespace th::libp2p {

inline constexpr const char* kPublicKeyExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";

// The host identity that signs our certificates.
struct HostKey {
  std::string publicKey;                                 // the PublicKey protobuf
  std::function<std::string(std::string_view)> sign;    // a signature by the private host key
};

HostKey hostKey(const PrivateKey& key);

// A peer's identity as proven by its certificate.
struct PeerIdentity {
  std::string id;    // peer id bytes (the multihash)
  std::string text;  // its text form
};

// Checks `signature` over `message` by the key in the PublicKey protobuf `publicKey` and
// returns the key's peer id; throws with the cause ("unknown key type 7", "signature does not
// verify").
using KeyVerifier =
    std::function<PeerIdentity(std::string_view publicKey, std::string_view message, std::string_view signature)>;

// The verifier for every key type the key codec knows.
PeerIdentity verifyHostKey(std::string_view publicKey, std::string_view message, std::string_view signature);

// The SignedKey structure of the extension (DER: a sequence of two octet strings).
struct SignedKey {
  std::string publicKey, signature;
};
std::string encodeSignedKey(const SignedKey& k);
std::optional<SignedKey> decodeSignedKey(std::string_view der);

// A new certificate and key for `host`, valid from an hour ago for ten years (`nowUnix` on
// the replaceable clock when 0).
struct Certificate {
  std::string certDer, keyDer;
};
Certificate makeCertificate(const HostKey& host, int64_t nowUnix = 0);

// Checks a received chain (exactly one certificate, in its validity period at `nowUnix`, a
// valid self-signature, no unknown critical extension, the extension present and its
// signature valid) and returns the peer it proves; with a non-empty `expected` id the peer
// must be that one. Errors read "peer certificate: …".
PeerIdentity verifyCertificate(const std::vector<std::string>& chain, const std::string& expected,
                               const KeyVerifier& verifier, int64_t nowUnix = 0);

// The TLS side of a QUIC endpoint for `host`; the connection's peer identity is the peer id's
// bytes.
quic::TlsIdentity tlsIdentity(const HostKey& host, KeyVerifier verifier = verifyHostKey);
quic::TlsIdentity tlsIdentity(const PrivateKey& key);

}  // namespace th::libp2p
