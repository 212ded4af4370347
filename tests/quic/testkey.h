#pragma once
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/libp2p/tls.h"

// An Ed25519 host key for tests of the QUIC layer, and a verifier for Ed25519 keys.
namespace th::test {

struct TestHostKey {
  std::shared_ptr<EVP_PKEY> key;
  std::string raw;  // 32-byte public key

  TestHostKey() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &k);
    EVP_PKEY_CTX_free(c);
    key.reset(k, EVP_PKEY_free);
    raw.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &n);
  }
  static std::string proto(const std::string& raw) { return std::string("\x08\x01\x12\x20", 4) + raw; }
  static std::string peerId(const std::string& proto) { return std::string(1, '\0') + char(proto.size()) + proto; }
  std::string id() const { return peerId(proto(raw)); }

  libp2p::HostKey host() const {
    auto k = key;
    return {proto(raw), [k](std::string_view msg) {
              std::string sig(64, '\0');
              size_t n = 64;
              EVP_MD_CTX* m = EVP_MD_CTX_new();
              EVP_DigestSignInit(m, nullptr, nullptr, nullptr, k.get());
              EVP_DigestSign(m, reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
              EVP_MD_CTX_free(m);
              return sig;
            }};
  }
};

inline libp2p::PeerIdentity verifyEd25519(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() < 2 || pub[0] != 0x08) throw std::runtime_error("malformed public key");
  if (pub[1] != 0x01) throw std::runtime_error("unknown key type " + std::to_string(int(pub[1])));
  if (pub.size() != 36) throw std::runtime_error("malformed public key");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(pub.data() + 4), 32);
  EVP_MD_CTX* m = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(m, nullptr, nullptr, nullptr, k);
  int ok = EVP_DigestVerify(m, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(m);
  EVP_PKEY_free(k);
  if (ok != 1) throw std::runtime_error("signature does not verify");
  std::string id = TestHostKey::peerId(std::string(pub));
  return {id, "peer-" + std::to_string(id.size())};
}

inline quic::TlsIdentity testIdentity(const TestHostKey& k) { return libp2p::tlsIdentity(k.host(), verifyEd25519); }

}  // namespace th::test
