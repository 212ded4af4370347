/*
 * Parses, checks and writes libp2p key messages, and signs and verifies with OpenSSL. Incoming
 * bytes go through decodeKeyMessage() and are kept only after OpenSSL has built a key from them.
 * The key objects store raw bytes alone; sign() and verify() build a fresh OpenSSL key on each
 * call, so copies share no handle.
 */
#include "base/libp2p/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "base/codec.h"
#include "base/crypto.h"

namespace th::libp2p {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The two fields of the key messages, strictly in the deterministic form libp2p requires.
std::pair<KeyType, std::string_view> decodeKeyMessage(std::string_view in, const char* what) {
  auto fail = [&](const std::string& why) { throw Error(std::string(what) + ": " + why); };
  // 0x08 and 0x12 are the protobuf tags of field 1 as a varint and field 2 as bytes. A 32-byte key
  // thus reads 08, type, 12, 20 (hex), then the data: 36 bytes in all. Fields in another order are
  // refused.
  if (in.empty() || (uint8_t)in[0] != 0x08) fail("missing key type");
  auto t = uvarintRead(in.substr(1));
  if (!t.ok()) fail(std::string("key type: ") + varintErrorText(t.err));
  // This bound is what makes the cast to KeyType below valid.
  if (t.value > 3) fail("unknown key type " + std::to_string(t.value));
  in.remove_prefix(1 + t.len);
  if (in.empty() || (uint8_t)in[0] != 0x12) fail("missing key data");
  auto n = uvarintRead(in.substr(1));
  if (!n.ok()) fail(std::string("key data length: ") + varintErrorText(n.err));
  in.remove_prefix(1 + n.len);
  if (n.value > in.size()) fail("key data cut short");
  // The data must end exactly where the message does, so extra fields cannot be appended to a key.
  if (n.value < in.size()) fail("unexpected bytes after key data");
  return {(KeyType)t.value, in};
}

std::string encodeKeyMessage(KeyType t, std::string_view data) {
  std::string out;
  // Six bytes cover two tags, a one-byte type and a length varint of up to three bytes, enough for
  // data below 2 MiB. Longer data would only cause another allocation.
  out.reserve(data.size() + 6);
  out += '\x08';
  uvarintAppend(out, (uint64_t)t);
  out += '\x12';
  uvarintAppend(out, data.size());
  out.append(data);
  return out;
}

// Builds the key from an encoded curve point and returns null if any step fails.
Pkey secp256k1Key(std::string_view point) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // The parameter constructor takes a non-const char pointer, hence the local array; the length 0
  // passed below makes OpenSSL measure the string itself.
  char group[] = "secp256k1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* p = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &p, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  // Ownership is taken before the check, so a rejected key is still freed.
  Pkey key(p);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, p, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

Pkey derKey(std::string_view der, int baseId) {
  const uint8_t* p = u8(der);
  Pkey key(d2i_PUBKEY(nullptr, &p, (long)der.size()));
  // d2i_PUBKEY moves p past what it parsed, so p short of the end means trailing bytes. The id
  // comparison stops, for example, an EC key from passing under the RSA type.
  if (!key || p != u8(der) + der.size() || EVP_PKEY_get_base_id(key.get()) != baseId) return nullptr;
  return key;
}

// Returns null for data that does not fit the type. Ed25519 and secp256k1 keys come as raw bytes,
// RSA and ECDSA keys as DER.
Pkey openssl(KeyType type, std::string_view raw) {
  switch (type) {
    case KeyType::Ed25519:
      if (raw.size() != 32) return nullptr;
      return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, u8(raw), raw.size()));
    case KeyType::Secp256k1:
      // A compressed point takes 33 bytes (prefix and x), an uncompressed one 65 (prefix, x and
      // y).
      if (raw.size() != 33 && raw.size() != 65) return nullptr;
      return secp256k1Key(raw);
    case KeyType::RSA:
      return derKey(raw, EVP_PKEY_RSA);
    case KeyType::ECDSA:
      return derKey(raw, EVP_PKEY_EC);
  }
  return nullptr;
}

std::string ed25519Public(EVP_PKEY* k) {
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<uint8_t*>(pub.data()), &n) != 1 || n != 32)
    throw Error("ed25519: cannot derive the public key");
  return pub;
}

}  // namespace

const char* keyTypeName(KeyType t) {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::ECDSA: return "ECDSA";
  }
  return "unknown";
}

PublicKey PublicKey::fromRaw(KeyType type, std::string_view data) {
  // The OpenSSL key built here is dropped at once; it serves only to prove that the bytes are
  // valid.
  if (!openssl(type, data)) throw Error(std::string("public key: invalid ") + keyTypeName(type) + " key data");
  PublicKey k;
  k.type_ = type;
  k.raw_ = std::string(data);
  return k;
}

PublicKey PublicKey::unmarshal(std::string_view protobuf) {
  auto [type, data] = decodeKeyMessage(protobuf, "public key");
  return fromRaw(type, data);
}

std::string PublicKey::marshal() const { return encodeKeyMessage(type_, raw_); }

// Any failure, including one inside OpenSSL, gives false and not an exception.
bool PublicKey::verify(std::string_view msg, std::string_view sig) const {
  Pkey key = openssl(type_, raw_);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 hashes internally and OpenSSL requires a null digest for it; the other types sign a
  // SHA-256 digest.
  const EVP_MD* md = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), u8(sig), sig.size(), u8(msg), msg.size()) == 1;
}

PrivateKey PrivateKey::generateEd25519() { return ed25519FromSeed(randomBytes(32)); }

PrivateKey PrivateKey::ed25519FromSeed(std::string_view seed) {
  if (seed.size() != 32) throw Error("ed25519: the seed must be 32 bytes");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed), seed.size()));
  if (!k) throw Error("ed25519: invalid seed");
  PrivateKey p;
  p.seed_ = std::string(seed);
  p.pub_.type_ = KeyType::Ed25519;
  p.pub_.raw_ = ed25519Public(k.get());
  return p;
}

PrivateKey PrivateKey::unmarshal(std::string_view protobuf) {
  auto [type, data] = decodeKeyMessage(protobuf, "private key");
  if (type != KeyType::Ed25519)
    throw Error(std::string("private key: unsupported key type ") + keyTypeName(type));
  // With 64 bytes the layout is seed (0 to 31) and public key (32 to 63). With 96 the public key
  // is repeated at 64 to 95, and both copies must match.
  if (data.size() != 64 && data.size() != 96)
    throw Error("private key: ed25519 key data must be 64 bytes, got " + std::to_string(data.size()));
  if (data.size() == 96 && data.substr(32, 32) != data.substr(64, 32))
    throw Error("private key: the two public keys differ");
  PrivateKey p = ed25519FromSeed(data.substr(0, 32));
  // The public key is derived from the seed and compared, so a stored pair that does not belong
  // together is refused.
  if (p.pub_.raw_ != data.substr(32, 32)) throw Error("private key: the public key does not belong to the seed");
  return p;
}

// Writes the 64-byte layout, also for a key that was read from the 96-byte one.
std::string PrivateKey::marshal() const { return encodeKeyMessage(KeyType::Ed25519, seed_ + pub_.raw()); }

// Signs the whole message in one call, as Ed25519 in OpenSSL requires, and gives a 64-byte
// signature.
std::string PrivateKey::sign(std::string_view msg) const {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, u8(seed_), seed_.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  size_t n = sig.size();
  if (!k || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(sig.data()), &n, u8(msg), msg.size()) != 1)
    throw Error("ed25519: signing failed");
  return sig;
}

}  // namespace th::libp2p
