#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "support/count.h"
#include "support/curl.h"
#include "support/netns.h"
#include "support/proc.h"
#include "support/timescale.h"

// Home-network recognition against the real binary. The test's own namespace (scripts/netns-run)
// is the server's machine: a veth end with 10.77.0.2/24 and a default route via 10.77.0.1, whose
// peer sits in a second namespace made here with a MAC the test chooses. Another MAC is another
// network; no route is no gateway. Nothing leaves the two namespaces.
namespace th::test {
namespace {

constexpr const char* kMac1 = "02:00:00:77:00:01";
constexpr const char* kMac2 = "02:00:00:77:00:02";

class Router {
 public:
  Router() {
    std::thread([this] {
      if (::unshare(CLONE_NEWNET) == 0) fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (fd_ < 0) throw std::runtime_error("cannot make the router's namespace");
    ns_ = sprintf("/proc/%d/fd/%d", getpid(), fd_);
    shellRun("ip link add thhome0 type veth peer name eth0 netns " + ns_);
    peer("ip link set lo up && ip link set eth0 address " + std::string(kMac1) +
         " && ip addr add 10.77.0.1/24 dev eth0 && ip link set eth0 up");
    shellRun("ip addr add 10.77.0.2/24 dev thhome0 && ip link set thhome0 up && ip route add default via 10.77.0.1");
  }
  ~Router() {
    std::system("ip link del thhome0 >/dev/null 2>&1");
    ::close(fd_);
  }
  void peer(const std::string& cmd) const { shellRun("nsenter --net=" + ns_ + " sh -c '" + cmd + "'"); }
  // Another router in the same place: a new MAC, and this machine forgets the old one.
  void swapTo(const char* mac) const {
    peer("ip link set eth0 down && ip link set eth0 address " + std::string(mac) + " && ip link set eth0 up");
    shellRun("ip neigh flush dev thhome0");
  }
  void unplug() const { shellRun("ip route del default"); }
  void plug() const { shellRun("ip route replace default via 10.77.0.1"); }

 private:
  int fd_ = -1;
  std::string ns_;
};

class HomeNetE2E : public ::testing::Test {
 protected:
  std::unique_ptr<Router> router;
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> c;

  void SetUp() override {
    std::string why;
    if (!isolatedNetns(&why, {"ip", "nsenter", "ss"})) GTEST_SKIP() << why;
    router = std::make_unique<Router>();
  }
  void start(const Json& state, Env env = {}) {
    std::filesystem::create_directories(data);
    std::ofstream(data + "/state.json") << state.dump();
    // The 30 s re-sync and the 20 s caches at a tenth.
    for (auto& kv : timeScaled(0.1)) env.push_back(kv);
    srv = std::make_unique<ServerProc>(ServerProc::Options{.env = env, .dataDir = data});
    c = std::make_unique<Client>(srv->base());
  }
  Response post(const Json& body) {
    return c->postJSON("/local/homenet", body.dump(), RequestOpts{{{"X-TH", "1"}}});
  }
  Json home() { return parseJson(c->get("/local/status").body)["home"]; }
  Json stored() { return parseJson(readFile(data + "/state.json")); }
  bool lanListening() {
    return shellRun("ss -Hltn").find("10.77.0.2:" + std::to_string(srv->port())) != std::string::npos;
  }
  bool waitCount(const std::string& needle, size_t n) {
    for (int i = 0; i < 300; i++) {
      if (countOf(srv->output(), needle) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(HomeNetE2E, LanDirectFollowsTheRouterAndTheAdministrator) {
  const std::string away = "不在家裡的網路：暫停家中網路直連，只能透過 Tarnlume 連入";
  const std::string back = "回到家裡的網路：恢復家中網路直連";
  start(Json{{"lanMig", true}, {"lanDirect", true}, {"lang", "en"}});
  std::string lanAddr = "10.77.0.2:" + std::to_string(srv->port());

  // The first network seen becomes home.
  ASSERT_TRUE(srv->waitFor("家中網路直連：監聽 " + lanAddr, 20000)) << srv->output();
  EXPECT_EQ(countOf(srv->output(), "記住家裡的網路（路由器 " + std::string(kMac1) + "）"), 1u) << srv->output();
  EXPECT_EQ(stored()["homeNets"], Json::array({std::string("mac:") + kMac1}));
  EXPECT_EQ(home(), Json({{"homeAny", false}, {"homeCount", 1}, {"atHome", true}, {"hasGateway", true},
                          {"router", kMac1}}));
  EXPECT_TRUE(lanListening());
  EXPECT_EQ(srv->output().find(back), std::string::npos) << "the first answer is not a change";

  // Another router: away within a re-sync period, and the LAN listener closes.
  router->swapTo(kMac2);
  ASSERT_TRUE(waitCount(away, 1)) << srv->output();
  ASSERT_TRUE(srv->waitFor("停止監聽 10.77.0.2", 20000)) << srv->output();
  EXPECT_FALSE(lanListening());
  EXPECT_EQ(home()["atHome"], false);

  // "add" opens it again before it answers.
  Response r = post({{"act", "add"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(lanListening());
  EXPECT_EQ(parseJson(r.body)["homeCount"], 2);
  EXPECT_EQ(parseJson(r.body)["atHome"], true);
  EXPECT_EQ(countOf(srv->output(), back), 1u);

  r = post({{"act", "only"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body)["homeCount"], 1);
  EXPECT_EQ(stored()["homeNets"], Json::array({std::string("mac:") + kMac2}));

  // A wrong action saves nothing; "any" without `on` is off.
  std::string before = readFile(data + "/state.json");
  r = post({{"act", "remove"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parseJson(r.body)["error"], "E:badAction:");
  EXPECT_EQ(readFile(data + "/state.json"), before);
  ASSERT_EQ(post({{"act", "any"}, {"on", true}}).status, 200);
  EXPECT_EQ(stored()["homeAny"], true);
  r = post({{"act", "any"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body)["homeAny"], false);
  EXPECT_FALSE(stored().contains("homeAny"));

  // Back on the first router, which "only" forgot: away again.
  router->swapTo(kMac1);
  ASSERT_TRUE(waitCount(away, 2)) << srv->output();

  // No default route: no gateway.
  router->unplug();
  r = post({{"act", "add"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parseJson(r.body)["error"], "E:noGateway:");
  Json h = home();
  EXPECT_EQ(h["hasGateway"], false);
  EXPECT_EQ(h["router"], "");
  EXPECT_EQ(stored()["homeNets"], Json::array({std::string("mac:") + kMac2}));

  // The remembered router again: home again, and the listener follows.
  router->plug();
  router->swapTo(kMac2);
  ASSERT_TRUE(waitCount(back, 2)) << srv->output();
  ASSERT_TRUE(waitCount("家中網路直連：監聽 " + lanAddr, 3)) << srv->output();
  EXPECT_TRUE(lanListening());
}

}  // namespace
}  // namespace th::test
