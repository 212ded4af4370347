#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/smartnet.h"

// The hap-controller test peer: tests/smarthome/js/hap_driver.js run with the system's node
// and the repo's node_modules, spoken to in JSON lines (the requests are listed in the script).
namespace th::test {

class HapDriver {
 public:
  // What is missing for the driver to run (node, the hap-controller package, the script);
  // empty when nothing is.
  static std::string missing();
  // Starts it, through `prefix` when given (nsenter into a namespace of the test), and waits
  // at most `readyMs` for its first line. It is killed with the object.
  explicit HapDriver(std::vector<std::string> prefix = {}, int readyMs = 20000);

  // Sends one request and returns the reply, "error" and "code" included when it failed.
  // Throws when no reply comes within the deadline (the driver's standard error attached).
  Json send(Json request, int timeoutMs = 60000);
  // The same, and throws on a reply that holds "error".
  Json call(Json request, int timeoutMs = 60000);
  std::string errors() const { return proc_->errors(); }

 private:
  std::unique_ptr<LineProc> proc_;
};

}  // namespace th::test

// Skips the test when the driver cannot run here, naming why; with CI set it fails instead.
#define TH_NEED_HAP_DRIVER()                                                                \
  do {                                                                                      \
    if (std::string thHapWhy = ::th::test::HapDriver::missing(); !thHapWhy.empty()) {       \
      const char* thCi = std::getenv("CI");                                                 \
      if (thCi && *thCi) FAIL() << "the hap-controller peer is required when CI is set: " << thHapWhy; \
      GTEST_SKIP() << thHapWhy;                                                             \
    }                                                                                       \
  } while (0)
