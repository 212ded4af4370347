#pragma once
#include <cstddef>
#include <string>

// Streaming digests (OpenSSL 3).
namespace th {

// SHA-256 of data handed over in pieces; hex() ends it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void add(const char* p, size_t n);
  std::string hex();  // lower-case

 private:
  void* ctx_;
};

}  // namespace th
