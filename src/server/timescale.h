#pragma once
#include <chrono>
#include <cstdint>

// The time scale: with TARNHOLD_DEV=1, TARNHOLD_TIME_SCALE (a factor from 0.001 to 1, default
// 1) multiplies every fixed wait of background work and caches (worker periods, first-round
// delays, cache lifetimes, cooling-offs, stall and idle limits), so that a test of the real
// binary sees a rule of minutes play out in seconds. Read once at start; the server logs it
// when it is not 1.
//
// Write such a wait as scaled(30s) (or scaledNanos() on the replaceable clock's nanoseconds)
// where it is used; tests start the binary with test::timeScaled() (tests/support/timescale.h).
namespace th {

double timeScale();
// d times the time scale, at least 1 ms when d is positive.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);
int64_t scaledNanos(int64_t nanos);

// A factor from 0.001 to 1; anything else (or nothing) is 1.
double parseTimeScale(const char* value);
// Reads the environment again (tests only; call it after reloadStartFlags()).
void reloadTimeScale();

}  // namespace th
