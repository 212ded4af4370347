#pragma once
#include <sys/mman.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace th {

// At most `max` buffers of `size` bytes, each its own mapping, made when first needed and
// then reused for ever; take waits while all of them are out. For buffers that belong to a
// bounded set of slots rather than to the threads that use them: a freed buffer would stay
// in a thread's allocator arena, and a buffer mapped afresh for every use pays for faulting
// its pages in each time (only the pages a use touches become resident).
class BufferPool {
 public:
  BufferPool(size_t size, int max) : size_(size), max_(max) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  char* take() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !free_.empty() || made_ < max_; });
    if (!free_.empty()) {
      char* b = free_.back();
      free_.pop_back();
      return b;
    }
    void* m = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("upload buffer: out of memory");
    made_++;
    return static_cast<char*>(m);
  }
  void give(char* b) {
    {
      std::lock_guard l(mu_);
      free_.push_back(b);
    }
    cv_.notify_one();
  }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char*> free_;
  int made_ = 0;
};

}  // namespace th
