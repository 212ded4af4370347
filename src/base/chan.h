#pragma once
#include <chrono>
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

// A counting semaphore of `size` slots: acquire blocks while every slot is taken.
class Semaphore {
 public:
  explicit Semaphore(int size) : size_(size) {}
  void acquire() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return taken_ < size_; });
    taken_++;
  }
  bool tryAcquire() {
    std::lock_guard l(mu_);
    if (taken_ >= size_) return false;
    taken_++;
    return true;
  }
  bool acquireFor(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, d, [&] { return taken_ < size_; })) return false;
    taken_++;
    return true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      if (taken_ > 0) taken_--;
    }
    cv_.notify_one();
  }
  int taken() {
    std::lock_guard l(mu_);
    return taken_;
  }
  int size() const { return size_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int size_;
  int taken_ = 0;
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
