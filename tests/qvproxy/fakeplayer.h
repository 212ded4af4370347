#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "support/smartnet.h"

// The companion player (tests/support/fake_tarnlume.py): its web interface over HTTPS (by default
// on 127.0.0.1:18443) and its management API over HTTP (127.0.0.1:18081), each test in a network
// namespace of its own so the default ports are free.
namespace th::test {

class FakePlayer {
 public:
  explicit FakePlayer(const std::string& dir, std::vector<std::string> extra = {})
      : p_(argv(dir, std::move(extra)), 30000) {}
  std::string web() const { return p_.hello()["web"].get<std::string>(); }
  std::string mgmt() const { return p_.hello()["mgmt"].get<std::string>(); }
  // Switches an answer of the management API and waits for it to take.
  void set(const Json& s) {
    p_.send(s);
    p_.until([](const Json& j) { return j.contains("set"); }, 10000);
  }
  // The management calls seen since the last look.
  std::vector<Json> calls(int waitMs = 0) {
    std::vector<Json> out;
    for (Json& j : p_.drain(waitMs))
      if (j.contains("api")) out.push_back(std::move(j));
    return out;
  }

 private:
  static std::vector<std::string> argv(const std::string& dir, std::vector<std::string> extra) {
    std::vector<std::string> a = {"python3", supportFile("fake_tarnlume.py"), dir};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  LineProc p_;
};

}  // namespace th::test
