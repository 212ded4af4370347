#pragma once
#include <chrono>
#include <thread>

#include "base/context.h"

// Waiting in tests: a context with a generous deadline, and polling a condition.
namespace th::test {

inline Ctx within(std::chrono::nanoseconds d = std::chrono::seconds(20)) {
  return Context::withTimeout(Context::background(), d);
}

// Polls `pred` every few milliseconds until it holds; false when `limit` passed first.
template <class P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace th::test
