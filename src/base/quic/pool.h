#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// Packet buffers and their three pools. A buffer knows the pool it came from and goes back
// there when its last reference is released; handing it to another pool is a programming
// error. The pools are safe for use from every thread.
namespace th::quic {

constexpr size_t kSmallBufferSize = 1452;
constexpr size_t kLargeBufferSize = 65536;
constexpr size_t kPoolKeepBytes = 4 << 20;

class Pool;

struct Buffer {
  uint8_t* data;
  size_t cap;
  std::atomic<int> refs{0};
  Pool* pool;
};

class Pool {
 public:
  Pool(const char* name, size_t size) : name_(name), size_(size) {}
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Buffer* get();         // a buffer holding one reference
  void put(Buffer* b);   // asserts the buffer is of this pool
  size_t bufferSize() const { return size_; }
  const char* name() const { return name_; }
  int64_t lent() const { return lent_.load(); }  // buffers out of the pool right now
  uint64_t handedOut() const { return handedOut_.load(); }  // get() calls so far
  // The free buffers kept for reuse: about kPoolKeepBytes' worth, at least 64; the rest of a
  // burst goes back to the allocator.
  size_t maxFree() const { return std::max<size_t>(64, kPoolKeepBytes / size_); }
  size_t freeCount() {
    std::lock_guard l(mu_);
    return free_.size();
  }

 private:
  const char* name_;
  size_t size_;
  std::mutex mu_;
  std::vector<Buffer*> free_;
  std::atomic<int64_t> lent_{0};
  std::atomic<uint64_t> handedOut_{0};
};

Pool& smallPool();
Pool& largePool();
Pool& tunnelPool();

// Adds n references / drops one; the last drop returns the buffer to its pool.
inline void retain(Buffer* b, int n = 1) { b->refs.fetch_add(n, std::memory_order_relaxed); }
void release(Buffer* b);

// A buffer of the small pool for up to 1,452 bytes, else of the large pool.
Buffer* bufferFor(size_t len);

}  // namespace th::quic
