/*
 * Wraps one OpenSSL cipher context that lives as long as the sealer. The constructor feeds it key,
 * nonce and associated data, update encrypts each piece onto the end of the caller's string, and
 * finish closes the cipher and adds the tag, so the calls must come in that order.
 */
#include "base/gcmstream.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace th {

struct AesGcmSealer::Impl {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Impl() { EVP_CIPHER_CTX_free(c); }
};

AesGcmSealer::AesGcmSealer(std::string_view key, std::string_view nonce, std::string_view aad)
    : impl_(std::make_unique<Impl>()) {
  // OpenSSL gets bare pointers and reads 32 and 12 bytes from them, so a shorter view would be
  // read past its end.
  if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("aes-gcm: bad key or nonce size");
  int n = 0;
  if (!impl_->c || !EVP_EncryptInit_ex(impl_->c, EVP_aes_256_gcm(), nullptr, (const unsigned char*)key.data(),
                                       (const unsigned char*)nonce.data()))
    throw std::runtime_error("aes-gcm init");
  // A null output marks the bytes as authenticated only; GCM takes them before the first
  // plaintext.
  if (!aad.empty() && !EVP_EncryptUpdate(impl_->c, nullptr, &n, (const unsigned char*)aad.data(), (int)aad.size()))
    throw std::runtime_error("aes-gcm aad");
}

AesGcmSealer::~AesGcmSealer() = default;

void AesGcmSealer::update(std::string_view plain, std::string& out) {
  constexpr size_t kStep = 1 << 30;  // EVP counts in int
  while (!plain.empty()) {
    std::string_view piece = plain.substr(0, kStep);
    size_t at = out.size();
    out.resize(at + piece.size());
    int n = 0;
    if (!EVP_EncryptUpdate(impl_->c, (unsigned char*)out.data() + at, &n, (const unsigned char*)piece.data(),
                           (int)piece.size()))
      throw std::runtime_error("aes-gcm update");
    out.resize(at + size_t(n));
    plain.remove_prefix(piece.size());
  }
}

void AesGcmSealer::finish(std::string& out) {
  unsigned char tail[16];
  int m = 0;
  if (!EVP_EncryptFinal_ex(impl_->c, tail, &m)) throw std::runtime_error("aes-gcm final");
  out.append((const char*)tail, size_t(m));
  char tag[16];
  // The tag can be fetched only after the final call.
  if (!EVP_CIPHER_CTX_ctrl(impl_->c, EVP_CTRL_GCM_GET_TAG, 16, tag)) throw std::runtime_error("aes-gcm tag");
  out.append(tag, 16);
}

}  // namespace th
