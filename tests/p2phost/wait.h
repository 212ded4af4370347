#pragma once
#include <chrono>
#include <thread>

// Waits for a condition with a generous ceiling; true once it holds.
namespace th::test {

template <class F>
bool eventually(F f, std::chrono::seconds max = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

}  // namespace th::test
