#pragma once
#include <cstdio>

// A benchmark's goals: each line that has a goal prints it, and `goal` remembers the ones that
// did not hold, so the run can end with a non-zero status that `make bench` reports.
namespace th::bench {

inline int& missedGoals() {
  static int n = 0;
  return n;
}

// Notes the outcome of one printed goal; a miss is said on a line of its own.
inline bool goal(bool held, const char* what) {
  if (!held) {
    missedGoals()++;
    std::printf("  goal missed: %s\n", what);
    std::fflush(stdout);
  }
  return held;
}

// The status a benchmark's main returns: 1 when any goal was missed.
inline int goalStatus() {
  if (missedGoals()) std::printf("%d goal(s) missed\n", missedGoals());
  return missedGoals() ? 1 : 0;
}

}  // namespace th::bench
