#include <openssl/evp.h>

#include <cstdlib>
#include <string_view>

#include "base/ed25519stream.h"

// Input: one byte that picks where the message is cut, the 32-byte key, the 64-byte signature and
// the message. The streaming verifier, fed the message in two pieces, answers as OpenSSL's
// one-shot verification does.
namespace {

bool oneShot(const uint8_t* key, const uint8_t* sig, const uint8_t* msg, size_t n) {
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32);
  if (!k) return false;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestVerifyInit(c, nullptr, nullptr, nullptr, k) == 1 && EVP_DigestVerify(c, sig, 64, msg, n) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 97) return 0;
  const uint8_t *key = data + 1, *sig = data + 33, *msg = data + 97;
  const size_t n = size - 97, cut = n ? data[0] % (n + 1) : 0;
  th::Ed25519Stream v(std::string_view(reinterpret_cast<const char*>(key), 32),
                      std::string_view(reinterpret_cast<const char*>(sig), 64));
  v.update(std::string_view(reinterpret_cast<const char*>(msg), cut));
  v.update(std::string_view(reinterpret_cast<const char*>(msg) + cut, n - cut));
  if (v.final() != oneShot(key, sig, msg, n)) std::abort();
  return 0;
}
