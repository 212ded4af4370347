#pragma once
#include <sys/types.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"

// The js-libp2p test peer: tests/p2p/js/driver.mjs run with the system's node and the
// packages of the repo's node_modules, spoken to in JSON lines.
namespace th::test {

// The source folder: $TH_SRC, else the one this was built from.
std::string sourceDir();
// The system's node ("node" when it is in neither /usr/bin nor /usr/local/bin).
std::string nodePath();

class JsPeer {
 public:
  // Starts `node driver.mjs <mode> <args...>` and reads its first line (a node mode's peer
  // id and listen addresses, the codec mode's ready line). Throws when it does not come.
  explicit JsPeer(const std::string& mode, const std::vector<std::string>& args = {}, int timeoutMs = 60000);
  ~JsPeer();  // kills the driver and everything it started
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  const Json& hello() const { return hello_; }
  // Sends one request and returns its reply; throws on a time-out, on the driver's end and
  // on a reply holding "error".
  Json call(const Json& request, int timeoutMs = 60000);
  // The "result" member of call().
  Json result(const Json& request, int timeoutMs = 60000) { return call(request, timeoutMs)["result"]; }
  // The next line the driver writes, within the deadline.
  Json readLine(int timeoutMs);
  std::string errors() const;  // what the driver wrote on standard error

  // True when node and the driver's packages are present.
  static bool available() { return missing().empty(); }
  // What is missing for the driver to run, empty when nothing is.
  static std::string missing();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_, errFile_;
  Json hello_;
};

}  // namespace th::test

// Skips the test when the js peer cannot run here, naming why. With CI set in the
// environment a missing js peer fails the test instead, so that a run in which every js test
// skipped cannot pass.
#define TH_NEED_JS_PEER()                                                              \
  do {                                                                                 \
    if (std::string thJsWhy = ::th::test::JsPeer::missing(); !thJsWhy.empty()) {       \
      const char* thCi = std::getenv("CI");                                            \
      if (thCi && *thCi) FAIL() << "the js peer is required when CI is set: " << thJsWhy; \
      GTEST_SKIP() << thJsWhy;                                                         \
    }                                                                                  \
  } while (0)
