#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "qvproxy/fakeplayer.h"
#include "support/curl.h"
#include "support/household.h"
#include "support/proc.h"
#include "support/wait.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// The real binary in container mode beside the fake player on its default ports, with the
// owner's device signed in.
struct QVProxyE2E : test::Household {
  std::unique_ptr<test::FakePlayer> player = std::make_unique<test::FakePlayer>(tmp.path());
  int qvPort = 0;

  void SetUp() override {
    qvPort = test::freePort();
    test::ServerProc::Options o;
    o.env = {{"TARNHOLD_DOCKER", "1"}, {"TARNHOLD_QV_PORT", std::to_string(qvPort)}};
    start(nullptr, o);
    ASSERT_TRUE(test::eventually([&] { return test::Client(proxyBase()).get("/").status == 403; }));
  }
  std::string proxyBase() const { return "https://127.0.0.1:" + std::to_string(qvPort); }
  // Opens the player from the Manage page: a ticket link, followed by a browser of its own.
  std::unique_ptr<test::Client> openBrowser() {
    Json r = post(own, "/rapi/admin/tarnlume/open", Json::object());
    std::string url = r.value("url", "");
    EXPECT_EQ(url.rfind("https://127.0.0.1:" + std::to_string(qvPort) + "/__th/enter?t=", 0), 0u) << r.dump();
    auto b = std::make_unique<test::Client>(proxyBase());
    test::Response e = b->get(url);
    EXPECT_EQ(e.status, 302) << e.error;
    EXPECT_EQ(e.header("Location"), "/");
    EXPECT_FALSE(b->cookie("thp").empty());
    EXPECT_EQ(b->get(url).status, 403);  // a ticket works once
    return b;
  }
};

TEST_F(QVProxyE2E, RewritesThroughThePlayer) {
  Json st = get(own, "/rapi/admin/tarnlume");
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["auth"], (Json{{"state", "signed_in"}, {"username", "owner"}}));
  EXPECT_EQ(st["port"], qvPort);

  auto b = openBrowser();
  b->setCookie("th", "dOwner.s-owner");
  b->setCookie("a", "1");
  Json echo = parseJson(b->get("/echo?q=1").body);
  EXPECT_EQ(echo["cookie"], "a=1");
  EXPECT_EQ(echo["host"], "127.0.0.1:18443");
  EXPECT_EQ(echo["path"], "/echo?q=1");

  test::Response red = b->get("/redirect");
  EXPECT_EQ(red.status, 302);
  EXPECT_EQ(red.header("Location"), "/login");
  EXPECT_EQ(b->get("/cookie").header("Set-Cookie"), "sid=1; Path=/");

  for (const char* path : {"/big?n=5000000", "/chunked?n=3000000"}) {
    test::Response big = b->get(path);
    EXPECT_EQ(big.status, 200) << path;
    EXPECT_EQ(big.body.size(), std::string(path).find("big") != std::string::npos ? 5000000u : 3000000u) << path;
    EXPECT_EQ(big.body.substr(256, 4), std::string("\x00\x01\x02\x03", 4));
  }

  // Without a session nothing reaches the player.
  test::Client stranger(proxyBase());
  EXPECT_EQ(stranger.get("/echo").status, 403);
  stranger.setCookie("thp", "x");
  test::Response refused = stranger.get("/echo");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("請從潭赫匯所開啟"), std::string::npos);

  // The player stopped: the refusal page says so.
  player.reset();
  test::Response down = b->get("/echo");
  EXPECT_EQ(down.status, 502);
  EXPECT_NE(down.body.find("Tarnlume 沒有在執行"), std::string::npos);
  EXPECT_EQ(post(own, "/rapi/admin/tarnlume/open", Json::object())["error"], "E:qvNotRunning:");
}

TEST_F(QVProxyE2E, CertificateIsMadeOnceAndKept) {
  for (const char* f : {"qv-proxy.crt", "qv-proxy.key"}) {
    struct stat st {};
    ASSERT_EQ(stat(srv->dataFile(f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  test::Client c(proxyBase());
  c.wantCert = true;
  std::string first = test::certFingerprint(c.get("/").certPem);
  ASSERT_FALSE(first.empty());
  srv->stop();
  srv->start();
  ASSERT_TRUE(test::eventually([&] { return test::Client(proxyBase()).get("/").status == 403; }));
  test::Client c2(proxyBase());
  c2.wantCert = true;
  EXPECT_EQ(test::certFingerprint(c2.get("/").certPem), first);
  EXPECT_EQ(srv->log().find("PRIVATE KEY"), std::string::npos);
}

// Outside container mode: no proxy port and no ticket, while the status still answers.
struct QVProxyE2EHost : test::Household {};

TEST_F(QVProxyE2EHost, OutsideContainerModeThereIsNoProxy) {
  int port = test::freePort();
  test::ServerProc::Options o;
  o.env = {{"TARNHOLD_QV_PORT", std::to_string(port)}};
  start(nullptr, o);
  EXPECT_EQ(post(own, "/rapi/admin/tarnlume/open", Json::object())["error"], "E:badAction:");
  EXPECT_EQ(get(own, "/rapi/admin/tarnlume")["running"], false);
  EXPECT_EQ(test::Client("https://127.0.0.1:" + std::to_string(port)).get("/").status, 0);  // nothing listens
  EXPECT_FALSE(fs::exists(srv->dataFile("qv-proxy.crt")));
}

}  // namespace
