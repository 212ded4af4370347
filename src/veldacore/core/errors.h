#pragma once
#include <stdexcept>
#include <string>

// Errors of the peer-to-peer library: lower-case English texts that wrap their cause. The
// library never writes the log; its callers decide what to report.
namespace velda {

// A fixed error that callers test for with `is`.
struct Sentinel {
  const char* text;
};
inline constexpr Sentinel ErrBrokenIdentity{"broken identity file"};
inline constexpr Sentinel ErrPeerNotPaired{"peer not paired"};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text, const Sentinel* wraps = nullptr) : std::runtime_error(text), wraps_(wraps) {}
  explicit Error(const Sentinel& s) : std::runtime_error(s.text), wraps_(&s) {}
  bool is(const Sentinel& s) const { return wraps_ == &s; }

 private:
  const Sentinel* wraps_;
};

}  // namespace velda
