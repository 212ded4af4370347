#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "base/libp2p/error.h"

// libp2p keys: the `PublicKey` and `PrivateKey` protobuf messages (key type, key data), Ed25519
// through OpenSSL, and the public keys of the other types decoded far enough to check them,
// derive their peer ids and verify their signatures.
namespace th::libp2p {

enum class KeyType : int { RSA = 0, Ed25519 = 1, Secp256k1 = 2, ECDSA = 3 };
const char* keyTypeName(KeyType t);  // "RSA", "Ed25519", "Secp256k1", "ECDSA"

class PublicKey {
 public:
  // Decodes the protobuf message (fields in tag order, both present, minimal varints, no
  // other field) and checks the key data. Throws Error.
  static PublicKey unmarshal(std::string_view protobuf);
  // The key data of its type: 32 raw bytes for Ed25519, a compressed point for secp256k1, DER
  // (SubjectPublicKeyInfo) for RSA and ECDSA. Throws Error when it is not a key of that type.
  static PublicKey fromRaw(KeyType type, std::string_view data);

  KeyType type() const { return type_; }
  const std::string& raw() const { return raw_; }
  std::string marshal() const;  // the protobuf message
  // Checks a signature over `msg` (Ed25519 as is; the other types over its SHA-256).
  bool verify(std::string_view msg, std::string_view sig) const;

  bool operator==(const PublicKey& o) const { return type_ == o.type_ && raw_ == o.raw_; }

 private:
  friend class PrivateKey;
  KeyType type_ = KeyType::Ed25519;
  std::string raw_;
};

// An Ed25519 private key (the only private key type this system makes or loads).
class PrivateKey {
 public:
  static PrivateKey generateEd25519();  // from the secure random source
  static PrivateKey ed25519FromSeed(std::string_view seed32);
  // Decodes the protobuf message: type Ed25519 with 64 bytes (seed, public key) or the
  // older 96 bytes (seed, public key, public key again); the public half must match the
  // seed. Other key types are refused. Throws Error.
  static PrivateKey unmarshal(std::string_view protobuf);

  std::string marshal() const;  // type Ed25519, 64 bytes of seed and public key
  const std::string& seed() const { return seed_; }
  const PublicKey& publicKey() const { return pub_; }
  std::string sign(std::string_view msg) const;  // 64-byte Ed25519 signature

  bool operator==(const PrivateKey& o) const { return seed_ == o.seed_; }

 private:
  std::string seed_;
  PublicKey pub_;
};

}  // namespace th::libp2p
