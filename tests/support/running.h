#pragma once
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"

namespace th::test {

// Runs a loop (a worker, p2pRun) on a thread of its own until the test ends it; what it
// threw is kept in `error`.
class Running {
 public:
  explicit Running(std::function<void(const Ctx&)> fn) : ctx_(Context::withCancel(Context::background())) {
    t_ = std::thread([this, fn = std::move(fn)] {
      try {
        fn(ctx_);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
  }
  ~Running() { stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  void stop() {
    ctx_->cancel();
    if (t_.joinable()) t_.join();
  }
  std::string error;

 private:
  Ctx ctx_;
  std::thread t_;
};

}  // namespace th::test
