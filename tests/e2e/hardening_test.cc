#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/timescale.h"

// The real binary against hostile or unlucky clients: bodies that nest, lie about their
// size or stall, a web page that sends the proxy's prefix header, too many connections
// from one address, and a household that must survive a state recovery.
namespace th::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

RequestOpts with(std::vector<std::pair<std::string, std::string>> h) {
  RequestOpts o;
  o.headers = std::move(h);
  o.headers.push_back({"X-TH", "1"});
  return o;
}

Json household(const std::string& site = "Home") {
  const std::string salt = "0123456789abcdef";
  Json pin = {{"salt", bytesToB64(salt)}, {"hash", bytesToB64(pbkdf2Sha256("135792", salt, 1000, 32))},
              {"iter", 1000}, {"set", 1}, {"digits", true}};
  return {{"siteName", site},
          {"pins", {{"@owner", pin}}},
          {"lanMig", true},
          {"lang", "en"},
          {"lanDirect", false},
          {"devices", Json::array({{{"id", "dA"}, {"name", "Phone"}, {"role", "admin"}, {"hash", hashSecret("s-dA")}}})}};
}

struct HardenE2E : ::testing::Test {
  TempDir tmp;
  std::string data = tmp.file("data");
  std::unique_ptr<ServerProc> srv;

  void start(const Json* state = nullptr, Env env = {}) {
    fs::create_directories(data);
    if (state) std::ofstream(data + "/state.json") << state->dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = std::move(env);
    srv = std::make_unique<ServerProc>(o);
  }
  std::unique_ptr<Client> admin() {
    auto c = std::make_unique<Client>(srv->base());
    c->setCookie("th", "dA.s-dA");
    EXPECT_EQ(c->post("/rapi/pin/unlock", R"({"code":"135792"})", with({{"Content-Type", "application/json"}})).status, 200);
    return c;
  }
  Json stateOnDisk() { return parseJson(readFile(data + "/state.json")); }
  bool healthy() { return httpGet(srv->base() + "/health", 20000).status == 200; }
};

TEST_F(HardenE2E, NestedBodiesAreRefusedAndTheServerLives) {
  start();
  Client c(srv->base());
  const std::string nested = std::string(100000, '[') + std::string(100000, ']');
  for (const char* path : {"/rapi/claim", "/rapi/join", "/rapi/firstrun"}) {
    Response r = c.post(path, nested, with({{"Content-Type", "application/json"}}));
    EXPECT_GE(r.status, 400) << path << " " << r.body;
    EXPECT_LT(r.status, 500) << path << " " << r.body;
    ASSERT_TRUE(healthy()) << path;
  }
}

TEST_F(HardenE2E, ThePrefixHeaderNeverMakesARequestLocal) {
  start();
  Client c(srv->base());
  const auto proxied = [&](std::string extraHost = "evil.example") {
    return with({{"X-TH-Prefix", "/tarnhold"}, {"Host", extraHost}, {"Content-Type", "application/json"}});
  };
  EXPECT_EQ(c.get("/tarnhold/local/status", proxied()).status, 403);
  EXPECT_EQ(c.post("/tarnhold/local/pair", "{}", proxied()).status, 403);
  EXPECT_EQ(c.post("/tarnhold/local/quit", "{}", proxied()).status, 403);
  Response first = c.post("/tarnhold/rapi/firstrun", R"({"name":"Mine","user":"x"})", proxied());
  EXPECT_GE(first.status, 400) << first.body;
  EXPECT_TRUE(srv->running());
  Json disk = stateOnDisk();
  EXPECT_TRUE(disk["devices"].is_null() || disk["devices"].empty()) << "no device was made";

  // Without the header, from this machine, the same calls keep working; [::1] is a host too.
  EXPECT_EQ(c.get("/local/status", with({})).status, 200);
  EXPECT_EQ(c.get("/", with({{"Host", "[::1]:" + std::to_string(srv->port())}})).status, 200);
  EXPECT_EQ(c.get("/", with({{"Host", "[::1]x"}})).status, 403);
}

TEST_F(HardenE2E, BadBodiesChangeNothing) {
  Json st = household();
  start(&st);
  auto a = admin();
  ASSERT_EQ(a->post("/rapi/admin/ai", R"({"on":false})", with({{"Content-Type", "application/json"}})).status, 200);
  const std::string before = readFile(data + "/state.json");

  Response bad = a->post("/rapi/admin/ai", R"({"on":true,,})", with({{"Content-Type", "application/json"}}));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"E:badAction:"})");
  // A body cut short before its declared length.
  {
    RawConn raw("127.0.0.1", srv->port());
    raw.send("POST /rapi/admin/ai HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TH: 1\r\nCookie: th=dA.s-dA\r\n"
             "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"on\":true}");
    ::shutdown(raw.fd(), SHUT_WR);
    EXPECT_TRUE(raw.waitClosed(20000));
  }
  Response name = a->post("/rapi/admin/sitename", R"({"name":"a\u0000b"})", with({{"Content-Type", "application/json"}}));
  EXPECT_EQ(name.body, R"({"error":"E:badName:"})");
  // Over the limit: 413 and the connection closes; the handler never ran.
  Response big = a->post("/rapi/admin/ai", R"({"on":true,"pad":")" + std::string(12 << 20, 'x') + "\"}",
                         with({{"Content-Type", "application/json"}}));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, R"({"error":"E:tooBig:"})");
  EXPECT_EQ(readFile(data + "/state.json"), before);
  EXPECT_TRUE(healthy());
}

TEST_F(HardenE2E, ABigBodyToAnAlbumRouteIsDrainedUnread) {
  Json st = household();
  start(&st);
  std::string body = "{\"name\":\"p\",\"albums\":[";
  while (body.size() < 60'000'000) body += "{\"id\":\"a\",\"title\":\"t\",\"items\":[\"x\",\"y\"]},";
  body += "{}]}";
  auto a = admin();
  a->timeoutMs = 120000;
  Response r = a->post("/rapi/app/albums", body, with({{"Content-Type", "application/json"}}));
  EXPECT_EQ(r.body, R"({"error":"E:badAction:"})");
  long peak = peakRssKiB(srv->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 400 * 1024) << peak << " KiB";
  EXPECT_EQ(a->get("/health").status, 200);
}

TEST_F(HardenE2E, AStalledBodyEndsWhileOthersAreServed) {
  Json st = household();
  // The 60 s stall limit at a twentieth: 3 s.
  start(&st, timeScaled(0.05));
  auto a = admin();
  RawConn raw("127.0.0.1", srv->port());
  auto t0 = Clock::now();
  ASSERT_TRUE(raw.send("POST /rapi/admin/ai HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TH: 1\r\nCookie: th=dA.s-dA\r\n"
                       "Content-Length: 1000\r\n\r\n{"));
  Client other(srv->base());
  Response h = other.get("/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_LT(h.totalSeconds, 5);
  EXPECT_TRUE(raw.waitClosed(90000));
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GE(took, 2.75);
  EXPECT_LE(took, 15);
}

TEST_F(HardenE2E, ConnectionsAreCappedPerAddress) {
  start();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 128; i++) {
    held.push_back(std::make_unique<RawConn>("127.0.0.1", srv->port()));
    ASSERT_TRUE(held.back()->send("GET /health HTTP/1.1\r\n")) << i;  // headers never end
  }
  // Connections are counted as they are accepted, in order: the next one is over the cap.
  RawConn over("127.0.0.1", srv->port());
  ASSERT_TRUE(over.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto t0 = Clock::now();
  EXPECT_EQ(over.recv(20000), "");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 9) << "closed by the cap, not a timeout";

  Client elsewhere(srv->base());
  elsewhere.localAddress = "127.0.0.2";
  EXPECT_EQ(elsewhere.get("/health").status, 200);
  held.clear();
  Client again(srv->base());
  bool served = false;
  for (int i = 0; i < 200 && !served; i++) {
    served = again.get("/health").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(srv->waitFor("連線太多", 20000));
}

TEST_F(HardenE2E, ARecoveredHouseholdSurvivesTwoStarts) {
  const std::string good = household("Recovered").dump();
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "state.json missing" : "state.json truncated");
    fs::remove_all(data);
    fs::create_directories(data);
    std::ofstream(data + "/state.json.bak") << good;
    if (!missing) std::ofstream(data + "/state.json") << good.substr(0, good.size() / 2);
    start();
    ASSERT_TRUE(srv->waitFor("改用上一份備份", 20000));
    srv->stop();
    srv->start();
    auto a = admin();
    ASSERT_EQ(a->post("/rapi/admin/ai", R"({"on":true})", with({{"Content-Type", "application/json"}})).status, 200);
    Json disk = stateOnDisk();
    EXPECT_EQ(disk.value("siteName", ""), "Recovered");
    EXPECT_EQ(disk["devices"].size(), 1u);
    EXPECT_EQ(parseJson(readFile(data + "/state.json.bak")).value("siteName", ""), "Recovered");
    srv.reset();
  }
}

TEST(HardenData, ANewDataFolderIsTheOwnersAlone) {
  TempDir tmp;
  const std::string fresh = tmp.file("new/data");
  RunResult r = runBin({"version"}, {{"TARNHOLD_DATA", fresh}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::chmod(fresh.c_str(), 0750), 0);
  runBin({"version"}, {{"TARNHOLD_DATA", fresh}});
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

}  // namespace
}  // namespace th::test
