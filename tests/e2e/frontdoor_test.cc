/*
 * Sends hand-made requests to the server and checks how the answer changes with where the client
 * seems to be: on this machine, behind a proxy, at another address, or on the public internet.
 * Host, X-Forwarded-For, X-TH-Prefix and X-Dev-IP play these parts. Each test plants its state
 * through startServer() and then compares status, headers and body, and two of them also search
 * the log for repeated lines. One test needs root in its own network namespace and skips
 * elsewhere.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/curl.h"
#include "support/proc.h"

namespace th::test {
namespace {

// A seeded household (one admin device, LAN access off) behind the real binary in
// developer mode, so that X-Dev-IP can stand for a client from elsewhere.
struct FrontDoorE2E : ::testing::Test {
  // Declared before srv, so it is destroyed after it: the server is gone before its data directory
  // is.
  TempDir dir;
  std::unique_ptr<ServerProc> srv;

  // The state file is written and closed before ServerProc is constructed, so the server finds it
  // at its start. `args` lets a test choose other listen options.
  void startServer(std::vector<std::string> args = {"serve"}) {
    std::filesystem::create_directories(dir.file("data"));
    std::ofstream(dir.file("data/state.json"))
        << R"({"lanMig":true,"lang":"en","lanDirect":false,"devices":[{"id":"d-admin","name":"Phone",)"
           R"("role":"admin","hash":"0000","created":1,"lastSeen":1,"ip":"127.0.0.1"}]})";
    ServerProc::Options o;
    o.args = std::move(args);
    o.dataDir = dir.file("data");
    o.env = {{"TARNHOLD_DEV", "1"}};
    srv = std::make_unique<ServerProc>(o);
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(srv->port()); }
};

RequestOpts with(std::vector<std::pair<std::string, std::string>> h) {
  RequestOpts o;
  o.headers = std::move(h);
  return o;
}

TEST_F(FrontDoorE2E, HealthHostsAndWriteGuard) {
  startServer();
  Client c(srv->base());
  // The host and the address used here are both turned away elsewhere in these tests, yet /health
  // answers 200 to all three methods, with no write header needed.
  for (const char* m : {"GET", "POST", "DELETE"}) {
    Response r = c.request(m, "/health", "", with({{"Host", "evil.example"}, {"X-Dev-IP", "8.8.8.8"}}));
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.body, "ok") << m;
    EXPECT_FALSE(r.header("X-Tarnhold-Version").empty()) << m;
  }
  // The list mixes pages, scripts, the API and an unknown path, so the headers have to be on error
  // answers too.
  for (const char* path : {"/health", "/", "/icon.png", "/nope", "/rapi/me", "/ext/s3.js"}) {
    Response r = c.get(path);
    EXPECT_EQ(r.header("X-Tarnhold"), "nas") << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << path;
  }

  Response bad = c.get("/", with({{"Host", "evil.example"}}));
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, R"({"error":"bad host"})");
  std::string lh = "localhost:" + std::to_string(srv->port());
  EXPECT_EQ(c.get("/icon.png", with({{"Host", lh}})).status, 200);
  // Through a proxy the request is no longer this machine's own: localhost is refused.
  EXPECT_EQ(c.get("/icon.png", with({{"Host", lh}, {"X-Forwarded-For", "10.100.0.9"}})).body,
            R"({"error":"bad host"})");
  // The same proxy header with a numeric host passes, so it is the pairing with localhost that is
  // refused. The port in Host need not be the server's own.
  EXPECT_EQ(c.get("/icon.png", with({{"Host", "10.1.2.3:80"}, {"X-Forwarded-For", "10.100.0.9"}})).status, 200);

  // Carries no X-TH header, unlike the posts in demo_test.cc, and gets a 403 with a different text
  // from the bad host one.
  Response post = c.post("/rapi/me", "{}");
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, R"({"error":"bad request"})");
}

TEST_F(FrontDoorE2E, SetupPrefixAndSplitPage) {
  startServer();
  Client c(srv->base());
  Response r = c.get("/setup");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/");
  // Here the test plays the proxy: it connects from this machine and names the prefix. The
  // redirect must keep it, or the browser would leave the proxied path.
  r = c.get("/tarnhold/setup", with({{"X-TH-Prefix", "/tarnhold"}}));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/tarnhold/");

  // The page without a prefix is the reference; an equal body would mean that nothing was
  // rewritten.
  std::string plain = c.get("/").body;
  Response pre = c.get("/tarnhold/", with({{"X-TH-Prefix", "/tarnhold"}, {"Host", "nas.example"}}));
  EXPECT_EQ(pre.status, 200);
  EXPECT_NE(pre.body, plain);
  // Minified scripts may quote with either mark.
  for (std::string s : {"\"/tarnhold/icon.png", "\"/tarnhold/qrcode.js", "\"/tarnhold/app/texts.js", "'/tarnhold/rapi",
                        "href=\"/tarnhold/\"", "xu('/tarnhold/')"}) {
    std::string dq = s;
    // Turns '/tarnhold/rapi into "/tarnhold/rapi, and finding either form is enough. Strings
    // without a single quote stay as they are.
    std::replace(dq.begin(), dq.end(), '\'', '"');
    EXPECT_TRUE(pre.body.find(s) != std::string::npos || pre.body.find(dq) != std::string::npos) << s;
  }
  // Finding the prefixed form does not rule out a second, unprefixed one, so that is checked on
  // its own.
  EXPECT_EQ(pre.body.find("\"/icon.png"), std::string::npos);
  EXPECT_EQ(c.get("/tarnhold/qrcode.js", with({{"X-TH-Prefix", "/tarnhold"}})).header("Content-Type"),
            "application/javascript; charset=utf-8");
  EXPECT_EQ(c.get("/tarnhold/app/texts.js", with({{"X-TH-Prefix", "/tarnhold"}})).header("Content-Type"),
            "application/javascript; charset=utf-8");

  std::string ext = c.get("/ext.html").body;
  // The page is split into s0 and s1. s2 is the first number past the end and must be a 404, not
  // an empty script.
  for (const char* s : {"/ext/s0.js", "/ext/s1.js"}) EXPECT_NE(ext.find(s), std::string::npos) << s;
  EXPECT_EQ(c.get("/ext/s1.js").status, 200);
  Response past = c.get("/ext/s2.js");
  EXPECT_EQ(past.status, 404);
  EXPECT_EQ(past.body, R"({"error":"not found"})");
}

TEST_F(FrontDoorE2E, PrefixFromAnotherPeerChangesNothing) {
  // Needs an address of our own inside the test's network namespace.
  const char* ns = std::getenv("TH_IN_NETNS");
  if (!ns || std::string(ns) != "1" || geteuid() != 0) GTEST_SKIP() << "needs root in a private network namespace";
  // Adding an address that is already there fails, so the second half accepts it if it is listed;
  // the command gives 0 in both cases.
  ASSERT_EQ(std::system("ip addr add 10.100.0.5/32 dev lo 2>/dev/null || ip addr show dev lo | grep -q 10.100.0.5"),
            0);
  startServer({"serve", "-listen", "all"});
  Client c(srv->base());
  // Binds the client's end of the connection, so the server sees a peer other than 127.0.0.1.
  c.localAddress = "10.100.0.5";  // the owner range: a client with a role
  std::string plain = c.get("/").body;
  // The header that rewrote the page for a loopback client leaves the body unchanged here. Nor is
  // the prefix cut from the path: the 404 below names it in full.
  Response r = c.get("/", with({{"X-TH-Prefix", "/tarnhold"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, plain);
  r = c.get("/tarnhold/", with({{"X-TH-Prefix", "/tarnhold"}}));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"not found: /tarnhold/"})");
}

TEST_F(FrontDoorE2E, ClientWithoutARole) {
  startServer();
  Client c(srv->base());
  // Sent with every request of this client, including those for the icon and the licenses further
  // down.
  c.defaultHeaders = {{"X-Dev-IP", "8.8.8.8"}};
  Response page = c.get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("8.8.8.8"), std::string::npos);
  EXPECT_EQ(page.body.find("/qrcode.js"), std::string::npos);  // not the application
  EXPECT_NE(page.body.find("<h2>潭赫匯所不開放公開網路</h2>"), std::string::npos);
  // A browser asking any path gets the page; other requests only the error.
  Response other = c.get("/somewhere", with({{"Accept", "text/html,*/*"}}));
  EXPECT_EQ(other.status, 200);
  EXPECT_NE(other.body.find("<h2>潭赫匯所不開放公開網路</h2>"), std::string::npos);
  // The same path as above without the Accept header, so that header alone makes the difference
  // between page and error.
  EXPECT_EQ(c.get("/somewhere").body, R"({"error":"E:notTarnlume:"})");
  // A forged address shows escaped.
  Client f(srv->base());
  f.defaultHeaders = {{"X-Dev-IP", "<i>&\"x"}};
  Response forged = f.get("/");
  EXPECT_NE(forged.body.find("你的裝置位址：&lt;i&gt;&amp;&quot;x"), std::string::npos) << forged.body;

  Response me = c.get("/rapi/me");
  EXPECT_EQ(me.status, 403);
  EXPECT_EQ(me.body, R"({"error":"E:notTarnlume:"})");
  Response icon = c.get("/icon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  // A PNG file starts with a byte that is not a letter, followed by these three.
  EXPECT_EQ(icon.body.substr(1, 3), "PNG");
  // One line for the address however often it asks.
  for (int i = 0; i < 10; i++) c.get("/");
  EXPECT_EQ(c.get("/health").status, 200);
  std::string log = srv->log();
  // The line names "/" because that was the first request. The second search leaves the path out,
  // so a further line for /somewhere or /rapi/me would be caught too.
  size_t first = log.find("擋下連線：8.8.8.8（來自公開網路，/）");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("擋下連線：8.8.8.8（", first + 1), std::string::npos) << log;
  // The credits of the embedded data sets travel with the program.
  Response lic = c.get("/licenses.txt");
  EXPECT_EQ(lic.status, 200);
  EXPECT_EQ(lic.header("Content-Type"), "text/plain; charset=utf-8");
  for (const char* s : {"GeoNames (geonames.org)", "CC BY 4.0", "twgeojson", "CC0 1.0", "libjpeg-turbo"})
    EXPECT_NE(lic.body.find(s), std::string::npos) << s;
}

TEST_F(FrontDoorE2E, UnknownAddressLoggedOnce) {
  startServer();
  Client c(srv->base());
  // ASSERT ends the test at the first wrong answer instead of reporting up to a thousand. The
  // answers never change; it is the log line that must not repeat.
  for (int i = 0; i < 1000; i++) {
    Response r = c.get("/no/such/page");
    ASSERT_EQ(r.status, 404);
    ASSERT_EQ(r.body, R"({"error":"not found: /no/such/page"})");
  }
  EXPECT_EQ(c.get("/health").status, 200);
  std::string log = srv->log();
  size_t first = log.find("找不到這個網址：GET /no/such/page");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("找不到這個網址：GET /no/such/page", first + 1), std::string::npos);
}

}  // namespace
}  // namespace th::test
