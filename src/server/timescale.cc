/*
 * Turns the environment's time factor into shortened waits. The factor is parsed once, on first
 * use, into an atomic that scaled and scaledNanos read without a lock; outside dev mode it is 1
 * and waits pass through unchanged.
 */
#include "server/timescale.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "server/config.h"

namespace th {
namespace {

double readScale() { return devMode() ? parseTimeScale(std::getenv("TARNHOLD_TIME_SCALE")) : 1; }

std::atomic<double>& scaleStore() {
  static std::atomic<double> f{readScale()};
  return f;
}

}  // namespace

double parseTimeScale(const char* value) {
  if (!value || !*value) return 1;
  char* end = nullptr;
  errno = 0;
  double f = std::strtod(value, &end);
  // The range test is negated so that NaN, which fails both comparisons, also gives 1.
  if (errno || *end != '\0' || !(f >= 0.001 && f <= 1)) return 1;
  return f;
}

double timeScale() { return scaleStore().load(std::memory_order_relaxed); }
void reloadTimeScale() { scaleStore().store(readScale()); }

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  const double f = timeScale();
  if (f == 1 || d.count() <= 0) return d;
  return std::chrono::milliseconds(std::max<int64_t>(1, int64_t(double(d.count()) * f)));
}

int64_t scaledNanos(int64_t nanos) {
  const double f = timeScale();
  if (f == 1 || nanos <= 0) return nanos;
  // The floor is 1 ms in nanoseconds: at 0.001, 30 s becomes 30 ms.
  return std::max<int64_t>(1000000, int64_t(double(nanos) * f));
}

}  // namespace th
