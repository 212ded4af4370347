#pragma once
#include <chrono>
#include <cstdint>

// One replaceable clock for every rule that waits or compares times. Tests install a
// TestClock in-process and move it forward instead of sleeping.
namespace th {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t nowNanos() = 0;                         // Unix time in nanoseconds
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;  // returns early only on the test clock
};

Clock& clock();
void setClock(Clock* c);  // nullptr restores the system clock

int64_t now();     // Unix seconds
int64_t nowMs();   // Unix milliseconds
void sleepFor(std::chrono::nanoseconds d);

// A clock that only moves when told to; sleepers wake when their deadline is passed.
class TestClock : public Clock {
 public:
  explicit TestClock(int64_t unixSeconds);
  int64_t nowNanos() override;
  void sleepFor(std::chrono::nanoseconds d) override;
  void advance(std::chrono::nanoseconds d);
  void set(int64_t unixSeconds);
  // Threads asleep on this clock whose wake-up time has not come yet (one that advance
  // has woken no longer counts, even before it runs).
  int sleepers();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace th
