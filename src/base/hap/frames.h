#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The encrypted session after pair-verify: frames of a 2-byte little-endian length (at most
// 1,024), that many bytes of ChaCha20-Poly1305 ciphertext and a 16-byte tag, the length bytes
// as associated data, and a nonce of 4 zero bytes and a 64-bit little-endian counter that
// counts the frames of one direction.
namespace th::hap {

constexpr size_t kMaxFrame = 1024;

struct FrameError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class FrameWriter {
 public:
  explicit FrameWriter(std::string key32) : key_(std::move(key32)) {}
  // The frames that carry `plain`, split at kMaxFrame (none for nothing).
  std::string seal(std::string_view plain);

 private:
  std::string key_;
  uint64_t count_ = 0;
};

class FrameReader {
 public:
  explicit FrameReader(std::string key32) : key_(std::move(key32)) {}
  // Takes received bytes and returns the plaintext of the frames they complete. Throws
  // FrameError for a length over kMaxFrame or a tag that does not match;
  // the connection must then be closed.
  std::string feed(std::string_view bytes);
  size_t pending() const { return buf_.size(); }

 private:
  std::string key_, buf_;
  uint64_t count_ = 0;
};

// The session keys and the 12-byte nonce of a counter (or of a label like "PV-Msg02").
std::string counterNonce(uint64_t n);
std::string labelNonce(std::string_view label8);

}  // namespace th::hap
