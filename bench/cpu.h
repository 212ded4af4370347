#pragma once
#include <sys/resource.h>

// User and system CPU seconds of this process, for benchmarks that cannot include
// support/bench.h (its shell helper clashes with support/netns.h's).
namespace th::bench {

inline double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace th::bench
