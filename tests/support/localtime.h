#pragma once
#include <cstdint>
#include <ctime>

namespace th::test {

// A wall-clock time of this machine's zone as Unix seconds.
inline int64_t localUnix(int y, int mo, int d, int h, int mi) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

}  // namespace th::test
