#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "support/smartnet.h"

// The cloud model provider's Messages API on 127.0.0.1 over HTTPS (tests/support/fake_messages.py),
// with its CA made in `dir` at start.
namespace th::test {

class FakeMessages {
 public:
  FakeMessages(const std::string& dir, const std::string& key)
      : p_({"python3", supportFile("fake_messages.py"), dir, key}, 30000) {}
  std::string base() const { return p_.hello()["base"].get<std::string>(); }
  std::string ca() const { return p_.hello()["ca"].get<std::string>(); }
  // Sends a settings line and waits for its answer.
  void set(const Json& s) {
    p_.send(s);
    p_.until([](const Json& j) { return j.contains("set"); }, 10000);
  }
  // The replies to give next, in order.
  void next(const std::vector<Json>& replies) { set(Json{{"next", replies}}); }
  // The requests recorded since the last call, waiting `waitMs` for more to arrive.
  std::vector<Json> requests(int waitMs = 0) {
    std::vector<Json> out;
    for (Json& j : p_.drain(waitMs))
      if (j.contains("path")) out.push_back(std::move(j));
    return out;
  }
  // Waits for the next request to be recorded; null on time-out.
  Json nextRequest(int timeoutMs) {
    return p_.until([](const Json& j) { return j.contains("path"); }, timeoutMs);
  }

 private:
  LineProc p_;
};

// A reply of the fake: an API error in the provider's form.
inline Json fakeError(int status, const std::string& type, const std::string& message = "") {
  return Json{{"mode", "error"}, {"status", status}, {"type", type}, {"message", message}};
}

}  // namespace th::test
