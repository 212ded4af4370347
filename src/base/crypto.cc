/*
 * Wraps OpenSSL calls for hashing, key derivation, encryption, X25519 and random bytes, taking
 * byte views and mostly returning strings. Several public functions are thin fronts over a helper
 * in an unnamed namespace, so both directions of AES-CBC and of ChaCha20-Poly1305 share one body
 * each. Sealing, hashing and key derivation throw when the library fails, while opening, CBC and
 * the X25519 exchange can answer nullopt. Cipher and key handles sit in unique_ptr, so an early
 * return or a throw frees them. Sha256Stream alone carries state from call to call: any number of
 * add calls, then one hex.
 */
#include "base/crypto.h"
#include "base/digest.h"
#include "base/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace th {
namespace {

// The buffer fits the longest digest OpenSSL has, and n receives the real length, such as 16 for
// MD5 or 32 for SHA-256. The string is built with that length because a digest may contain zero
// bytes.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) throw std::runtime_error("digest failed");
  return std::string((char*)out, n);
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Background tasks are never joined at exit, so libcrypto must not tear its locks and
// generators down in an exit handler while one of them still draws random bytes (it crashed
// there). The memory is the process's either way.
const bool kNoCryptoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes need no call. A failure ends the process instead of throwing, so no caller can
  // catch it and go on with the zeros that out was filled with. RAND_bytes counts in int, so n has
  // to fit in one.
  if (n && RAND_bytes((unsigned char*)out.data(), (int)n) != 1) std::abort();
  return out;
}

uint32_t randomUniform(uint32_t bound) {
  // A bound of 0 would divide by zero in the next step, and a bound of 1 leaves one possible
  // result.
  if (bound <= 1) return 0;
  // Taking v % bound over the whole range would favour small results, so limit is cut down to a
  // multiple of bound. For bound 10, UINT32_MAX % 10 is 5 and limit is 4294967290; the draws from
  // there up are thrown away, and each remainder has equally many values left.
  uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t v;
    std::string b = randomBytes(4);
    memcpy(&v, b.data(), 4);
    // The limit is above half the range for every bound, so fewer than two draws are needed on
    // average.
    if (v < limit) return v % bound;
  }
}

std::string md5(std::string_view d) { return digest(EVP_md5(), d); }
std::string sha1(std::string_view d) { return digest(EVP_sha1(), d); }
std::string sha256(std::string_view d) { return digest(EVP_sha256(), d); }

std::string sha256Hex(std::string_view d) {
  static const char* hx = "0123456789abcdef";
  std::string b = sha256(d), out;
  // The bytes are read as unsigned: a negative char would shift to a negative index into hx. The
  // high half comes first, so 0x3a gives "3a".
  for (unsigned char c : b) {
    out += hx[c >> 4];
    out += hx[c & 15];
  }
  return out;
}

// The context is ready for add as soon as it is constructed. The header holds it as void*, which
// keeps OpenSSL's types out of it, hence the casts in each method.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::add(const char* p, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n); }
// Finishing closes the context, so neither add nor a second hex may follow. Without any add the
// result is the digest of empty input.
std::string Sha256Stream::hex() {
  static const char* hx = "0123456789abcdef";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &n);
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hx[d[i] >> 4];
    out += hx[d[i] & 15];
  }
  return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), (int)key.size(), (const unsigned char*)data.data(), data.size(), out, &n))
    throw std::runtime_error("hmac failed");
  return std::string((char*)out, n);
}

// The key is derived straight into the caller's memory, so no copy of it is left in a string here.
// The out pointer must have room for keyLen bytes, and the lengths are passed to OpenSSL as int.
void pbkdf2Sha256(std::string_view pw, std::string_view salt, int iter, unsigned char* out, size_t keyLen) {
  if (!PKCS5_PBKDF2_HMAC(pw.data(), (int)pw.size(), (const unsigned char*)salt.data(), (int)salt.size(), iter,
                         EVP_sha256(), (int)keyLen, out))
    throw std::runtime_error("pbkdf2 failed");
}

std::string pbkdf2Sha256(std::string_view pw, std::string_view salt, int iter, size_t keyLen) {
  std::string out(keyLen, '\0');
  pbkdf2Sha256(pw, salt, iter, (unsigned char*)out.data(), keyLen);
  return out;
}

bool ctEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must agree first. This
  // early return does reveal whether the lengths match; the contents are compared in a time that
  // does not depend on where they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// GCM ciphertext is as long as the plaintext, so 100 bytes of plain give 116: the ciphertext at 0
// and the tag at 100. A nonce must not be used twice under the same key, since GCM loses both
// secrecy and authentication then; the caller has to see to that.
std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("aes-gcm: bad key or nonce size");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  if (!EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, (const unsigned char*)key.data(),
                          (const unsigned char*)nonce.data()))
    throw std::runtime_error("aes-gcm init");
  // A null output pointer marks the input as associated data, which is authenticated but not
  // encrypted. It has to go in before any plaintext.
  if (!aad.empty() && !EVP_EncryptUpdate(c.get(), nullptr, &n, (const unsigned char*)aad.data(), (int)aad.size()))
    throw std::runtime_error("aes-gcm aad");
  if (!EVP_EncryptUpdate(c.get(), (unsigned char*)out.data(), &n, (const unsigned char*)plain.data(),
                         (int)plain.size()))
    throw std::runtime_error("aes-gcm update");
  // This writes no more ciphertext in GCM mode, but it completes the tag, which can be fetched
  // only afterwards.
  if (!EVP_EncryptFinal_ex(c.get(), (unsigned char*)out.data() + n, &m)) throw std::runtime_error("aes-gcm final");
  if (!EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plain.size()))
    throw std::runtime_error("aes-gcm tag");
  return out;
}

std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                      std::string_view aad) {
  // Wrong sizes are answered with nullopt here, where aesGcmSeal throws. The check for 16 bytes
  // also keeps the subtraction below from wrapping round.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  size_t len = sealed.size() - 16;
  std::string out(len, '\0');
  int n = 0, m = 0;
  if (!EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, (const unsigned char*)key.data(),
                          (const unsigned char*)nonce.data()))
    return std::nullopt;
  if (!aad.empty() && !EVP_DecryptUpdate(c.get(), nullptr, &n, (const unsigned char*)aad.data(), (int)aad.size()))
    return std::nullopt;
  if (!EVP_DecryptUpdate(c.get(), (unsigned char*)out.data(), &n, (const unsigned char*)sealed.data(), (int)len))
    return std::nullopt;
  // The expected tag must be in place before the final call, which does the comparison. The cast
  // drops const for the interface's sake.
  if (!EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, (void*)(sealed.data() + len))) return std::nullopt;
  // Until this succeeds, out holds plaintext that nothing has authenticated. On a mismatch it is
  // discarded, and the caller cannot tell a wrong key from altered data.
  if (EVP_DecryptFinal_ex(c.get(), (unsigned char*)out.data() + n, &m) != 1) return std::nullopt;
  return out;
}

std::string sha384(std::string_view d) { return digest(EVP_sha384(), d); }
std::string sha512(std::string_view d) { return digest(EVP_sha512(), d); }

namespace {

// Runs either direction through the EVP_Cipher calls, with enc choosing which. CBC does not
// authenticate: a wrong key or changed data still decrypts to something, and nullopt reports bad
// sizes or a library failure.
std::optional<std::string> aesCbc(bool enc, std::string_view key, std::string_view iv, std::string_view data) {
  const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                             : key.size() == 24 ? EVP_aes_192_cbc()
                             : key.size() == 32 ? EVP_aes_256_cbc()
                                                : nullptr;
  // The upper limit is there because OpenSSL takes the length as an int. Empty data passes and
  // gives an empty result.
  if (!cipher || iv.size() != 16 || data.size() % 16 != 0 || data.size() > (size_t)INT32_MAX) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || !EVP_CipherInit_ex(c.get(), cipher, nullptr, (const unsigned char*)key.data(),
                               (const unsigned char*)iv.data(), enc ? 1 : 0))
    return std::nullopt;
  // With padding left on, encrypting 32 bytes would produce 48 and run past out, and decrypting
  // would try to strip padding from the last block.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  std::string out(data.size(), '\0');
  int n = 0, m = 0;
  if (!EVP_CipherUpdate(c.get(), (unsigned char*)out.data(), &n, (const unsigned char*)data.data(), (int)data.size()))
    return std::nullopt;
  if (!EVP_CipherFinal_ex(c.get(), (unsigned char*)out.data() + n, &m)) return std::nullopt;
  // With whole blocks and no padding, n + m comes to data.size() again.
  out.resize((size_t)(n + m));
  return out;
}

}  // namespace

std::optional<std::string> aesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aesCbc(true, key, iv, data);
}
std::optional<std::string> aesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view data) {
  return aesCbc(false, key, iv, data);
}


// Runs both HKDF steps, extract and expand, in one derive call. HKDF yields at most 255 digests,
// here 255 * 64 = 16320 bytes, so a larger len ends in the throw.
std::string hkdfSha512(std::string_view ikm, std::string_view salt, std::string_view info, size_t len) {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                          EVP_PKEY_CTX_free);
  std::string out(len, '\0');
  size_t n = len;
  auto u = [](std::string_view v) { return (const unsigned char*)v.data(); };
  // The chain stops at the first failure and fixes the order: init before the setters, the setters
  // before derive. On entry to derive n is the room in out, on return the bytes written, so n !=
  // len catches a short result.
  if (!c || EVP_PKEY_derive_init(c.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(c.get(), EVP_sha512()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(c.get(), u(salt), (int)salt.size()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(c.get(), u(ikm), (int)ikm.size()) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(c.get(), u(info), (int)info.size()) <= 0 ||
      EVP_PKEY_derive(c.get(), (unsigned char*)out.data(), &n) <= 0 || n != len)
    throw std::runtime_error("hkdf failed");
  return out;
}

namespace {
// Failures have two meanings here. Wrong key or nonce sizes and library errors throw in both
// directions, unlike in aesGcmOpen; nullopt is kept for sealed input that is too short or does not
// authenticate.
std::optional<std::string> chachaPoly(bool seal, std::string_view key, std::string_view nonce, std::string_view in,
                                      std::string_view aad) {
  if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("chacha20-poly1305: bad key or nonce size");
  if (!seal && in.size() < 16) return std::nullopt;
  // The length of the text without its tag: sealing 100 bytes has body 100 and out 116, opening
  // 116 bytes has body 100 and out 100.
  size_t body = seal ? in.size() : in.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  auto u = [](std::string_view v) { return (const unsigned char*)v.data(); };
  std::string out(body + (seal ? 16 : 0), '\0');
  int len = 0;
  if (!c || EVP_CipherInit_ex(c.get(), EVP_chacha20_poly1305(), nullptr, u(key), u(nonce), seal ? 1 : 0) != 1)
    throw std::runtime_error("chacha20-poly1305 failed");
  if (!aad.empty() && EVP_CipherUpdate(c.get(), nullptr, &len, u(aad), (int)aad.size()) != 1)
    throw std::runtime_error("chacha20-poly1305 failed");
  // An empty body is skipped, and the tag then covers just the associated data.
  if (body && EVP_CipherUpdate(c.get(), (unsigned char*)out.data(), &len, u(in), (int)body) != 1)
    throw std::runtime_error("chacha20-poly1305 failed");
  if (!seal &&
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(in.data() + body)) != 1)
    throw std::runtime_error("chacha20-poly1305 failed");
  // When opening, a failure here means the tag did not match, which is an expected outcome. When
  // sealing there is nothing to compare, so it is a library error.
  if (EVP_CipherFinal_ex(c.get(), (unsigned char*)out.data() + body, &len) != 1) {
    if (!seal) return std::nullopt;
    throw std::runtime_error("chacha20-poly1305 failed");
  }
  if (seal && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + body) != 1)
    throw std::runtime_error("chacha20-poly1305 failed");
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Reads both halves out of a key that the caller keeps owning. The lengths go in as room and come
// back as bytes written, so both must still be 32 afterwards.
X25519Pair x25519Of(EVP_PKEY* k) {
  X25519Pair p{std::string(32, '\0'), std::string(32, '\0')};
  size_t n = 32, m = 32;
  if (EVP_PKEY_get_raw_private_key(k, (unsigned char*)p.priv.data(), &n) != 1 ||
      EVP_PKEY_get_raw_public_key(k, (unsigned char*)p.pub.data(), &m) != 1 || n != 32 || m != 32)
    throw std::runtime_error("x25519 failed");
  return p;
}
}  // namespace

std::string chachaPolySeal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad) {
  // The dereference relies on chachaPoly returning nullopt only when seal is false; a new nullopt
  // path there would break this.
  return *chachaPoly(true, key, nonce, plain, aad);
}

std::optional<std::string> chachaPolyOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                          std::string_view aad) {
  return chachaPoly(false, key, nonce, sealed, aad);
}

X25519Pair x25519Generate() {
  PkeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
  if (!k) throw std::runtime_error("x25519 failed");
  return x25519Of(k.get());
}

X25519Pair x25519FromPrivate(std::string_view priv) {
  if (priv.size() != 32) throw std::invalid_argument("x25519: private key must be 32 bytes");
  // OpenSSL works out the public half from the private bytes, so the same input gives the same
  // pair each time.
  PkeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, (const unsigned char*)priv.data(), 32),
            EVP_PKEY_free);
  if (!k) throw std::runtime_error("x25519 failed");
  return x25519Of(k.get());
}

// Both sides reach the same bytes: a's private key with b's public key gives what b's private key
// with a's public key gives. Bad lengths, unusable keys and a failed exchange all come back as
// nullopt.
std::optional<std::string> x25519Shared(std::string_view priv, std::string_view peer) {
  if (priv.size() != 32 || peer.size() != 32) return std::nullopt;
  PkeyPtr me(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, (const unsigned char*)priv.data(), 32),
             EVP_PKEY_free);
  PkeyPtr them(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, (const unsigned char*)peer.data(), 32),
               EVP_PKEY_free);
  if (!me || !them) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> c(EVP_PKEY_CTX_new(me.get(), nullptr), EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  size_t n = 32;
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), them.get()) != 1 ||
      EVP_PKEY_derive(c.get(), (unsigned char*)out.data(), &n) != 1 || n != 32)
    return std::nullopt;  // OpenSSL refuses an all-zero shared secret
  return out;
}

}  // namespace th
