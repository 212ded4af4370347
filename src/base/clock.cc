/*
 * Reads time and sleeps through one atomic pointer, which starts at the system clock and can be
 * swapped while threads run. The test clock holds its time as a number under a mutex: a sleeper
 * records its wake-up time and waits, and a change of the number wakes all sleepers to compare
 * again.
 */
#include "base/clock.h"

#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace th {
namespace {

class SystemClock : public Clock {
 public:
  int64_t nowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

SystemClock systemClock;
// Not owned: a clock installed here must outlive its use, until setClock puts another in its
// place.
std::atomic<Clock*> current{&systemClock};

}  // namespace

Clock& clock() { return *current.load(std::memory_order_acquire); }
void setClock(Clock* c) { current.store(c ? c : &systemClock, std::memory_order_release); }
bool systemClockInstalled() { return current.load(std::memory_order_acquire) == &systemClock; }

std::chrono::milliseconds waitSlice(int64_t untilNanos, std::chrono::milliseconds poll) {
  // With 1,500,000 ns left, the rounding below gives 1 + 1 = 2 ms.
  int64_t left = untilNanos - clock().nowNanos();
  if (left <= 0) return std::chrono::milliseconds(0);
  // Rounded up, so that the loop does not wake just before its time and spin.
  auto ms = std::chrono::milliseconds(left / 1000000 + (left % 1000000 ? 1 : 0));
  // Capped at an hour, which keeps a deadline far away from overflowing a timed wait.
  ms = std::min<std::chrono::milliseconds>(ms, std::chrono::hours(1));
  return systemClockInstalled() ? ms : std::min(ms, poll);
}

int64_t now() { return clock().nowNanos() / 1000000000; }
int64_t nowMs() { return clock().nowNanos() / 1000000; }
void sleepFor(std::chrono::nanoseconds d) { clock().sleepFor(d); }

struct TestClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  int64_t nanos;
  std::multiset<int64_t> deadlines;  // of the threads asleep
};

TestClock::TestClock(int64_t s) : impl_(new Impl{{}, {}, s * 1000000000, {}}) {}
int64_t TestClock::nowNanos() {
  std::lock_guard l(impl_->mu);
  return impl_->nanos;
}
void TestClock::sleepFor(std::chrono::nanoseconds d) {
  std::unique_lock l(impl_->mu);
  int64_t until = impl_->nanos + d.count();
  // The iterator is kept because several sleepers may share a deadline, and erasing by value would
  // remove them all.
  auto at = impl_->deadlines.insert(until);
  impl_->cv.wait(l, [&] { return impl_->nanos >= until; });
  impl_->deadlines.erase(at);
}
int TestClock::sleepers() {
  std::lock_guard l(impl_->mu);
  // upper_bound skips deadlines equal to the current time, since those sleepers are already free
  // to go.
  return int(std::distance(impl_->deadlines.upper_bound(impl_->nanos), impl_->deadlines.end()));
}
void TestClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard l(impl_->mu);
    impl_->nanos += d.count();
  }
  impl_->cv.notify_all();
}
void TestClock::set(int64_t s) {
  {
    std::lock_guard l(impl_->mu);
    // Time may also move back here; sleepers keep the absolute deadline they computed at the
    // start.
    impl_->nanos = s * 1000000000;
  }
  impl_->cv.notify_all();
}

}  // namespace th
