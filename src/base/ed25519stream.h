#pragma once
#include <string_view>

// Pure Ed25519 verification (RFC 8032) of a message handed over in pieces, so that a large file is
// checked while it is read and never held whole. It answers exactly as OpenSSL's one-shot
// EVP_DigestVerify does for the same key, signature and message: S must be below the group order,
// the key must decode to a curve point (OpenSSL's decoding: a y at or above 2^255 - 19 is taken
// modulo it, and x = 0 takes either sign bit), and the encoding of [S]B - [k]A must equal R byte for
// byte. The inputs are public: the work is not constant in time.
namespace th {

class Ed25519Stream {
 public:
  // A key of other than 32 bytes or a signature of other than 64 makes final() false.
  Ed25519Stream(std::string_view publicKey, std::string_view signature);
  ~Ed25519Stream();
  Ed25519Stream(const Ed25519Stream&) = delete;
  Ed25519Stream& operator=(const Ed25519Stream&) = delete;

  void update(std::string_view piece);
  // Whether the signature checks out for everything updated so far; call it once.
  bool final();

 private:
  void* hash_ = nullptr;  // the SHA-512 of R || A || M so far; null once the answer is known false
  unsigned char key_[32] = {}, sig_[64] = {};
};

}  // namespace th
