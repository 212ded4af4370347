#include <gtest/gtest.h>

#include <string>

#include "support/curl.h"
#include "support/proc.h"

namespace th::test {
namespace {

// The loopback feed of network-folder files in the real binary: only this machine's own
// tools reach it, and only with a link of this run.
TEST(SmbInE2E, RefusesForwardedRequestsAndUnknownLinks) {
  ServerProc srv;
  Client c(srv.base());
  const std::string token(64, 'a');
  Response r = c.get("/smbin/" + token + ".mkv", {.headers = {{"X-Forwarded-For", "192.0.2.7"}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "local only\n");
  EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << r.header("Content-Type");
  for (std::string odd : {token + ".mkv", token, token.substr(1), token + "0", std::string("x.y.z"), std::string("")}) {
    r = c.get("/smbin/" + odd);
    EXPECT_EQ(r.status, 404) << odd;
    EXPECT_EQ(r.body, "gone\n") << odd;
  }
}

}  // namespace
}  // namespace th::test
