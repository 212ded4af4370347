#pragma once
#include <string>

#include "support/proc.h"

namespace th::test {

// The environment that starts the real binary with every fixed wait of its background work
// and caches multiplied by `factor` (0.001 to 1): developer mode and TARNHOLD_TIME_SCALE. A
// rule of 60 s then takes 60 s × factor. The server reads it through scaled()
// (server/timescale.h). Leave the load of a busy machine room: a factor that brings a rule
// under a second or two makes a test that races the scheduler.
inline Env timeScaled(double factor) {
  return {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_TIME_SCALE", std::to_string(factor)}};
}

}  // namespace th::test
