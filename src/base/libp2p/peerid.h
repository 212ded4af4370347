#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/libp2p/keys.h"

// Peer ids: the multihash of a public key's protobuf (identity when it is at most 42 bytes,
// else SHA-256). Text forms: base58btc of the multihash ("12D3KooW…", "Qm…"), and a CIDv1 of
// codec libp2p-key in a multibase ("bafz…"), read but never written.
namespace th::libp2p {

class PeerId {
 public:
  static PeerId fromPublicKey(const PublicKey& key);
  // A multihash: identity of a valid public-key protobuf, or SHA-256 of 32 bytes. Throws Error.
  static PeerId fromBytes(std::string_view multihash);
  // Either text form. Throws Error.
  static PeerId parse(std::string_view text);

  const std::string& bytes() const { return mh_; }
  std::string toString() const;  // base58btc
  std::string toCid() const;     // CIDv1, libp2p-key, base32 ("b…")
  // The public key carried inside an identity multihash; nullopt for a SHA-256 id.
  std::optional<PublicKey> publicKey() const;
  bool matches(const PublicKey& key) const { return fromPublicKey(key) == *this; }

  bool operator==(const PeerId& o) const { return mh_ == o.mh_; }
  bool operator<(const PeerId& o) const { return mh_ < o.mh_; }

 private:
  std::string mh_;
};

// Multibase texts (prefix character, then the base): decodes b B z f F k K m M u U; throws
// Error for another prefix or a bad body.
std::string multibaseDecode(std::string_view text);
std::string multibaseBase64Url(std::string_view bytes);  // "u" + unpadded URL-safe base64

}  // namespace th::libp2p

template <>
struct std::hash<th::libp2p::PeerId> {
  size_t operator()(const th::libp2p::PeerId& p) const { return std::hash<std::string>()(p.bytes()); }
};
