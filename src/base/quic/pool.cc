/*
 * Lends out reference-counted packet buffers and keeps returned ones for reuse: get() sets the
 * count to one, and release() passes the buffer to its own pool's put() when the last reference
 * goes.
 */
#include "base/quic/pool.h"

#include <cassert>
#include <cstdlib>

namespace th::quic {

Pool::~Pool() {
  for (Buffer* b : free_) {
    std::free(b->data);
    delete b;
  }
}

Buffer* Pool::get() {
  Buffer* b = nullptr;
  {
    std::lock_guard l(mu_);
    if (!free_.empty()) {
      b = free_.back();
      free_.pop_back();
    }
  }
  // Allocation stays outside the lock. Contents are not cleared, neither new nor reused.
  if (!b) {
    b = new Buffer{static_cast<uint8_t*>(std::malloc(size_)), size_, {0}, this};
  }
  b->refs.store(1, std::memory_order_relaxed);
  lent_.fetch_add(1, std::memory_order_relaxed);
  handedOut_.fetch_add(1, std::memory_order_relaxed);
  return b;
}

void Pool::put(Buffer* b) {
  assert(b->pool == this && b->cap == size_ && "buffer returned to a pool it does not come from");
  lent_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard l(mu_);
  // The small pool keeps up to 4194304 / 1452 = 2888 buffers, a 65536-byte pool 64.
  if (free_.size() < maxFree()) {
    free_.push_back(b);
    return;
  }
  std::free(b->data);
  delete b;
}

Pool& smallPool() {
  static Pool p("small", kSmallBufferSize);
  return p;
}
Pool& largePool() {
  static Pool p("large", kLargeBufferSize);
  return p;
}
Pool& tunnelPool() {
  static Pool p("tunnel", kLargeBufferSize);
  return p;
}

void release(Buffer* b) {
  // acq_rel makes the other holders' earlier writes visible to the thread that recycles the
  // buffer.
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) b->pool->put(b);
}

Buffer* bufferFor(size_t len) { return len > kSmallBufferSize ? largePool().get() : smallPool().get(); }

}  // namespace th::quic
