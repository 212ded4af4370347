#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// Remembers when each key was last noted, so that a repeated event is logged once per
// window. Holds at most `cap` keys: past that the table starts over. Safe from any thread.
namespace th {

class OncePer {
 public:
  OncePer(int64_t windowSeconds, size_t cap) : window_(windowSeconds), cap_(cap) {}
  // True when the key was not noted in the last window at time t; then notes it.
  bool due(const std::string& key, int64_t t) {
    std::lock_guard lk(mu_);
    auto it = at_.find(key);
    if (it != at_.end() && t - it->second < window_) return false;
    if (at_.size() >= cap_) at_.clear();
    at_[key] = t;
    return true;
  }
  void reset() {
    std::lock_guard lk(mu_);
    at_.clear();
  }

 private:
  const int64_t window_;
  const size_t cap_;
  std::mutex mu_;  // guards at_
  std::map<std::string, int64_t> at_;
};

}  // namespace th
