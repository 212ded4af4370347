#include "vault/secure.h"

#include <openssl/crypto.h>

#include <mutex>
#include <new>

#include "server/log.h"

namespace th {

void vSecureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // 64 KiB in blocks of at least 32 bytes: room for some two thousand keys at once.
    int r = CRYPTO_secure_malloc_init(64 * 1024, 32);
    if (r != 1) logf("保險箱：系統不允許鎖定記憶體，金鑰改放一般記憶體");
  });
}

void* secAlloc(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = CRYPTO_secure_malloc_initialized() ? OPENSSL_secure_malloc(bytes) : nullptr;
  if (!p) p = OPENSSL_malloc(bytes);  // arena full or not set up
  if (!p) throw std::bad_alloc();
  return p;
}

// OPENSSL_secure_clear_free zeroes the bytes and hands memory that is not the arena's back to
// the ordinary allocator.
void secFree(void* p, std::size_t bytes) { OPENSSL_secure_clear_free(p, bytes == 0 ? 1 : bytes); }

void secZero(SecStr& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace th
