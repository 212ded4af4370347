#pragma once
#include <memory>
#include <string>
#include <string_view>

// AES-256-GCM sealing of data that arrives in pieces (OpenSSL 3): the bytes are those of
// aesGcmSeal (base/crypto.h) over the pieces joined, without holding them joined.
namespace th {

class AesGcmSealer {
 public:
  // Throws std::invalid_argument for a key of other than 32 or a nonce of other than 12 bytes.
  AesGcmSealer(std::string_view key32, std::string_view nonce12, std::string_view aad = {});
  ~AesGcmSealer();
  AesGcmSealer(const AesGcmSealer&) = delete;
  AesGcmSealer& operator=(const AesGcmSealer&) = delete;
  // Appends the sealed form of `plain` to `out`.
  void update(std::string_view plain, std::string& out);
  // Appends the 16-byte tag to `out`; no update after it.
  void finish(std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace th
