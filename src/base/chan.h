#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

// Small concurrency primitives for long-lived background tasks.
namespace th {

// A one-slot wake-up: wake() never blocks and is dropped when a wake-up is already
// pending, so a receiver learns that at least one event happened, never how many.
class WakeChan {
 public:
  void wake() {
    {
      std::lock_guard l(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Waits for a pending wake-up (or the timeout) and consumes it. True when woken.
  bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock l(mu_);
    if (timeout) {
      if (!cv_.wait_for(l, *timeout, [&] { return pending_; })) return false;
    } else {
      cv_.wait(l, [&] { return pending_; });
    }
    pending_ = false;
    return true;
  }
  // As wait(timeout), but also returns (false, nothing consumed) once `stop` is set; whoever
  // sets it calls notify(). For a context's end, which must not leave a wake-up behind.
  bool wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return pending_ || stop.load(); }) || !pending_) return false;
    pending_ = false;
    return true;
  }
  // Wakes a waiter without a wake-up, so that it looks at its stop flag.
  void notify() {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  }
  bool tryTake() {
    std::lock_guard l(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A counting semaphore of `size` slots: acquire blocks while every slot is taken. Waiters
// get released slots in the order they came.
class Semaphore {
 public:
  explicit Semaphore(int size) : size_(size) {}
  void acquire() {
    std::unique_lock l(mu_);
    uint64_t me = next_++;
    queue_.push_back(me);
    cv_.wait(l, [&] { return taken_ < size_ && queue_.front() == me; });
    take(me);
  }
  bool tryAcquire() {
    std::lock_guard l(mu_);
    if (taken_ >= size_ || !queue_.empty()) return false;
    taken_++;
    return true;
  }
  bool acquireFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    uint64_t me = next_++;
    queue_.push_back(me);
    if (!cv_.wait_for(l, d, [&] { return taken_ < size_ && queue_.front() == me; })) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), me));
      cv_.notify_all();  // the next in line may be free to go now
      return false;
    }
    take(me);
    return true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      if (taken_ > 0) taken_--;
    }
    cv_.notify_all();
  }
  int taken() {
    std::lock_guard l(mu_);
    return taken_;
  }
  int size() const { return size_; }

 private:
  void take(uint64_t) {
    queue_.pop_front();
    taken_++;
    if (taken_ < size_ && !queue_.empty()) cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int size_;
  int taken_ = 0;
  uint64_t next_ = 0;
  std::deque<uint64_t> queue_;
};

// Holds a slot of a Semaphore for a scope.
class SlotGuard {
 public:
  explicit SlotGuard(Semaphore& s) : s_(&s) { s_->acquire(); }
  ~SlotGuard() {
    if (s_) s_->release();
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  Semaphore* s_;
};

// A bounded queue; push drops (returns false) when full.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t cap) : cap_(cap) {}
  bool tryPush(T v) {
    {
      std::lock_guard l(mu_);
      if (q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  T pop() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  size_t size() {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
};

// A signal that is closed once and never reopened.
class Latch {
 public:
  void close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_; });
  }
  // Waits at most `d`; true when closed.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, d, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// A value computed by its first caller; later callers wait for and share that result.
template <class T>
class OnceValue {
 public:
  explicit OnceValue(std::function<T()> f) : f_(std::move(f)) {}
  const T& get() {
    std::call_once(once_, [&] { v_ = f_(); });
    return v_;
  }

 private:
  std::function<T()> f_;
  std::once_flag once_;
  T v_{};
};

// Starts a named long-lived background task (detached).
void goTask(const char* name, std::function<void()> fn);

}  // namespace th
