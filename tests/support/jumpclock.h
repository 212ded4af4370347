#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/clock.h"

namespace th::test {

// The system clock, moved forward when the test says so. Unlike TestClock it keeps running,
// so that real connections keep their timers and pacing while rules that wait minutes are
// brought forward. Jump in steps the connections' idle time-outs survive.
class JumpClock : public Clock {
 public:
  int64_t nowNanos() override {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() + offset_;
  }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  void jump(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

}  // namespace th::test
