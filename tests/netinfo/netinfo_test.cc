#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/house.h"
#include "base/clock.h"
#include "base/json.h"
#include "household/netrole.h"
#include "remote/netinfo.h"
#include "server/denied.h"
#include "support/env.h"
#include "support/netns.h"
#include "support/tempdir.h"

using namespace th;

namespace {

struct NetInfo : ::testing::Test {
  test::DataDirFixture data;
  TestClock clk{1'800'000'000};
  void SetUp() override {
    data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":true})");
    setClock(&clk);
    deniedResetForTest();
    lanNetsResetForTest();
  }
  void TearDown() override {
    deniedResetForTest();
    setClock(nullptr);
  }
  size_t logCount(const std::string& text) {
    std::string log = data.readFile("tarnhold.log");
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) n++;
    return n;
  }
};

TEST_F(NetInfo, RefusedClientRetryingEverySecondLogsOncePerTenMinutes) {
  for (int i = 0; i < 1800; i++) {
    noteDenied("8.8.8.8", "/");
    clk.advance(std::chrono::seconds(1));
  }
  // Seconds 0, 600 and 1200.
  EXPECT_EQ(logCount("擋下連線：8.8.8.8（來自公開網路，/）"), 3u);
  EXPECT_EQ(logCount("擋下連線："), 3u);
}

TEST_F(NetInfo, RefusalReasons) {
  struct Case {
    const char* ip;
    bool lanOpen;
    const char* reason;
  } cases[] = {
      {"10.99.1.1", false, "家中網路直連已關閉（只允許 Tarnlume）"},
      {"::ffff:192.168.77.9", false, "家中網路直連已關閉（只允許 Tarnlume）"},
      {"10.99.1.1", true, "私人位址，但不在這台電腦的區網網段裡"},
      {"203.0.113.7", true, "來自公開網路"},
      {"::ffff:8.8.4.4", true, "來自公開網路"},
      {"100.100.1.1", true, "不是家中網路，也不是 Tarnlume"},
      {"fe80::1%eth0", true, "不是家中網路，也不是 Tarnlume"},
      {"2001:db8::1", true, "不是家中網路，也不是 Tarnlume"},
  };
  for (const Case& c : cases) {
    data.seedState(std::string(R"({"lanMig":true,"lang":"en","lanDirect":)") + (c.lanOpen ? "true" : "false") + "}");
    deniedResetForTest();
    noteDenied(c.ip, "/x");
    EXPECT_EQ(logCount(std::string("擋下連線：") + c.ip + "（" + c.reason + "，/x）"), 1u) << c.ip;
  }
}

TEST_F(NetInfo, LogLineHoldsForwardedAddressAsGiven) {
  const std::string big(10 * 1024, 'a');
  for (const std::string& ip : {std::string("<script>"), std::string("&amp;\"'"), big}) noteDenied(ip, "/");
  EXPECT_EQ(logCount("擋下連線：<script>（"), 1u);
  EXPECT_EQ(logCount("擋下連線：&amp;\"'（"), 1u);
  EXPECT_EQ(logCount("擋下連線：" + big + "（"), 1u);
}

TEST_F(NetInfo, FloodOfAddressesKeepsMemoryAndLogBounded) {
  auto flood = [&](int base) {
    for (int i = 0; i < 100'000; i++) {
      const int n = base + i;
      noteDenied("11." + std::to_string(n >> 16 & 255) + "." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255), "/");
    }
  };
  flood(0);
  EXPECT_EQ(deniedRemembered(), kDeniedCap);
  EXPECT_EQ(logCount("擋下連線："), kDeniedCap);
  // An address logged before the flood stays quiet for its ten minutes.
  noteDenied("11.0.0.0", "/");
  EXPECT_EQ(logCount("擋下連線："), kDeniedCap);
  // Ten minutes on, the old entries make room for the next wave, and no more than the cap.
  clk.advance(std::chrono::seconds(600));
  flood(200'000);
  EXPECT_EQ(deniedRemembered(), kDeniedCap);
  EXPECT_EQ(logCount("擋下連線："), 2 * kDeniedCap);
}

TEST_F(NetInfo, RefusedPageCases) {
  struct Case {
    const char* ip;
    bool lanOpen;
    const char* heading;
    const char* text;
  } cases[] = {
      {"192.168.9.9", true, "這個網路不能連到潭赫匯所", "請確認手機和這台電腦連在同一個 Wi-Fi"},
      {"192.168.9.9", false, "家中網路直連已關閉", "請用 Tarnhold App、連線小幫手或 Chrome 擴充功能連入。"},
      {"127.0.0.1", false, "家中網路直連已關閉", "連線小幫手"},
      {"127.0.0.1", true, "家中網路直連已關閉", "連線小幫手"},
      {"203.0.113.7", true, "潭赫匯所不開放公開網路", "為了安全，潭赫匯所不接受從公開網路直接連進來。在外面請用 Tarnhold App。"},
  };
  for (const Case& c : cases) {
    data.seedState(std::string(R"({"lanMig":true,"lang":"en","lanDirect":)") + (c.lanOpen ? "true" : "false") + "}");
    const std::string page = deniedPage(c.ip);
    EXPECT_NE(page.find(std::string("<h2>") + c.heading + "</h2>"), std::string::npos) << c.ip << page;
    EXPECT_NE(page.find(c.text), std::string::npos) << c.ip;
    EXPECT_NE(page.find(std::string("你的裝置位址：") + c.ip), std::string::npos) << c.ip;
    EXPECT_NE(page.find("<html lang=\"zh-Hant\">"), std::string::npos);
    EXPECT_NE(page.find("<title>潭赫匯所 Tarnhold</title>"), std::string::npos);
    EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string::npos);
    EXPECT_NE(page.find("Please connect from the same home network, or use the Tarnhold app. · "
                        "同じ家庭内ネットワークから接続するか、Tarnhold アプリを使ってください。"),
              std::string::npos);
  }
}

TEST_F(NetInfo, RefusedPageEscapesTheAddress) {
  const std::string page = deniedPage("<script>\"a&b'");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("你的裝置位址：&lt;script&gt;&quot;a&amp;b'"), std::string::npos);
  EXPECT_EQ(htmlEsc("<a href=\"x\">&amp;'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;");
}

TEST(NetIface, ContainerBridges) {
  for (const char* n : {"docker0", "vethab12", "virbr0", "vEthernet (WSL)", "br-1a2b", "lxcbr0", "cni0", "flannel.1",
                        "kube-ipvs0", "DOCKER_gwbridge"})
    EXPECT_TRUE(dockerIface(n)) << n;
  for (const char* n : {"eth0", "wlan0", "tailscale0", "bridge0", "enp3s0br-"}) EXPECT_FALSE(dockerIface(n)) << n;
}

TEST_F(NetInfo, TunnelKinds) {
  struct Case {
    const char* name;
    const char* ip;
    const char* note;
  } cases[] = {
      {"eth0", "10.100.0.7", "tarnlume"},          {"tailscale0", "10.100.255.3", "tarnlume"},
      {"Tailscale0", "192.168.1.2", "tailscale"},  {"zt3jn", "10.1.1.1", "zerotier"},
      {"my-ZeroTier", "10.1.1.1", "zerotier"},     {"wg0", "10.2.0.1", "vpn"},
      {"utun3", "10.2.0.1", "vpn"},                {"tun0", "10.2.0.1", "vpn"},
      {"tap1", "10.2.0.1", "vpn"},                 {"ppp0", "10.2.0.1", "vpn"},
      {"ipsec0", "10.2.0.1", "vpn"},               {"office-vpn", "10.2.0.1", "vpn"},
      {"WireGuard", "10.2.0.1", "vpn"},            {"eth1", "100.100.1.1", "tailscale"},
      {"eth1", "::ffff:100.64.0.1", "tailscale"},  {"eth1", "100.127.255.255", "tailscale"},
      {"eth1", "100.128.0.1", ""},                 {"eth1", "100.63.255.255", ""},
      {"eth1", "192.168.50.2", ""},                {"eth1", "10.100.1.1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tunnelNote(c.name, c.ip), c.note) << c.name << " " << c.ip;
  // The overlay prefixes follow the household's settings.
  data.seedState(R"({"lanMig":true,"lang":"en","ownerNet":"10.50.0.","guestNet":"10.50.9."})");
  EXPECT_EQ(tunnelNote("eth0", "10.50.0.4"), "tarnlume");
  EXPECT_EQ(tunnelNote("eth0", "10.50.9.4"), "tarnlume");
  EXPECT_EQ(tunnelNote("eth0", "10.100.0.7"), "");
}

Json addrsJson(const std::vector<netAddr>& v) {
  Json a = Json::array();
  for (const netAddr& e : v) a.push_back(e.json());
  return a;
}

TEST(NetIface, AddressListRules) {
  auto up = [](const char* name, const char* ip) { return IfAddr{.name = name, .up = true, .ip = ip}; };
  std::vector<IfAddr> in = {
      IfAddr{.name = "lo", .up = true, .loopback = true, .ip = "127.0.0.1"},
      up("eth1", "192.168.50.2"),       up("eth1", "100.100.1.1"),   up("eth1", "100.128.0.1"),
      up("eth1", "169.254.3.3"),        up("eth1", "fd00::1"),       up("eth1", "::ffff:192.168.51.4"),
      up("eth1", "203.0.113.7"),        up("tailscale0", "10.3.0.1"), up("zt0", "10.4.0.1"),
      up("wg0", "10.5.0.1"),            up("docker0", "172.17.0.1"), up("br-1a2b", "172.18.0.1"),
      up("eth2", "10.100.0.9"),         IfAddr{.name = "eth3", .up = false, .ip = "192.168.60.2"},
  };
  EXPECT_EQ(addrsJson(netAddrsFrom(in, "192.168.50.2", "10.100.0.", "10.100.255.")), parseJson(R"([
    {"ip":"192.168.50.2","iface":"eth1","kind":"lan","main":true},
    {"ip":"100.100.1.1","iface":"eth1","kind":"tunnel","note":"tailscale"},
    {"ip":"192.168.51.4","iface":"eth1","kind":"lan"},
    {"ip":"10.3.0.1","iface":"tailscale0","kind":"tunnel","note":"tailscale"},
    {"ip":"10.4.0.1","iface":"zt0","kind":"tunnel","note":"zerotier"},
    {"ip":"10.5.0.1","iface":"wg0","kind":"tunnel","note":"vpn"},
    {"ip":"10.100.0.9","iface":"eth2","kind":"tunnel","note":"tarnlume"}])"));
  // A LAN address no interface has (a container's set one) comes first as the NAS's.
  Json j = addrsJson(netAddrsFrom(in, "192.168.1.20", "10.100.0.", "10.100.255."));
  EXPECT_EQ(j[0], parseJson(R"({"ip":"192.168.1.20","iface":"NAS","kind":"lan","main":true})"));
  EXPECT_FALSE(j[1].contains("main"));
  EXPECT_EQ(addrsJson(netAddrsFrom({}, "", "10.100.0.", "10.100.255.")), Json::array());
}

TEST(NetConnect, HelperAddressesDependOnlyOnThePeerId) {
  // Worked value from an independent FNV-1a:
  //   h = 2166136261; for b in id: h = ((h ^ b) * 16777619) & 0xffffffff
  const std::string id = "12D3KooWGzBqfuQjVq1kQ6Xb3C7kT8mXn1yqA2pZ5vR7sJ4hL9cE";
  auto [mac, win] = connectURLs(id);
  EXPECT_EQ(mac, "http://th-eb68d720.localhost:40576");
  EXPECT_EQ(win, "http://127.0.0.117:40576");
  EXPECT_EQ(connectURLs(id), connectURLs(std::string(id)));
  EXPECT_NE(connectURLs(id + "x").first, mac);
}

TEST(NetConnect, NodeAddressesLoseTheirOwnIdUnlessRelayed) {
  const std::string me = "12D3KooWMe", relay = "/ip4/1.2.3.4/tcp/4001/p2p/12D3KooWRelay/p2p-circuit/p2p/12D3KooWMe";
  EXPECT_EQ(p2pAddrsShown({"/ip4/10.0.0.2/udp/4001/quic-v1/p2p/12D3KooWMe", relay, "/ip4/10.0.0.2/tcp/4001",
                           "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWOther"},
                          me),
            (std::vector<std::string>{"/ip4/10.0.0.2/udp/4001/quic-v1", relay, "/ip4/10.0.0.2/tcp/4001",
                                      "/ip4/10.0.0.2/tcp/4001/p2p/12D3KooWOther"}));
}

TEST_F(NetInfo, PublicClientSeenIsWarnedAboutForThirtyDays) {
  auto seen = [&](int64_t ago, const char* ip) {
    houseMutate([&](HouseAI& h) {
      h.PubAt = now() - ago;
      h.PubIP = ip;
    });
    Json out = Json::array();
    for (const Json& w : netWarnings())
      if (w.value("code", "") == "pubSeen") out.push_back(w);
    return out;
  };
  Json w = seen(29 * 86400, "203.0.113.9");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (Json{{"code", "pubSeen"}, {"ip", "203.0.113.9"}, {"at", now() - 29 * 86400}}));
  EXPECT_EQ(seen(31 * 86400, "203.0.113.9").size(), 0u);
  EXPECT_EQ(seen(60, "192.168.1.9").size(), 0u);
}

// The machine's own interfaces, made as veth pairs in the test's own namespace (the kernel
// here has no dummy links); the far ends carry no address.
TEST_F(NetInfo, OwnInterfacesGiveTheListAndPublicWarning) {
  std::string why;
  if (!test::isolatedNetns(&why, {"ip"})) GTEST_SKIP() << why;
  auto dummy = [](const std::string& name, const std::vector<std::string>& ips) {
    test::shellRun("ip link add " + name + " type veth peer name " + name + "p && ip link set " + name + " up");
    for (auto& ip : ips) test::shellRun("ip addr add " + ip + " dev " + name);
  };
  dummy("eth1", {"192.168.50.2/24", "100.100.1.1/32", "100.128.0.1/32", "203.0.113.7/24"});
  dummy("tailscale0", {"10.3.0.1/24"});
  dummy("docker0", {"172.17.0.1/16"});
  dummy("br-1a2b", {"172.18.0.1/16"});
  dummy("wg0", {"10.5.0.1/24"});
  dummy("zt0", {"10.4.0.1/24"});
  dummy("eth2", {"10.100.0.9/24"});
  lanNetsResetForTest();
  test::EnvVar lan("TARNHOLD_LAN_IP", "192.168.50.2");
  Json got = addrsJson(netAddrs());
  EXPECT_EQ(got, parseJson(R"([
    {"ip":"192.168.50.2","iface":"eth1","kind":"lan","main":true},
    {"ip":"100.100.1.1","iface":"eth1","kind":"tunnel","note":"tailscale"},
    {"ip":"10.3.0.1","iface":"tailscale0","kind":"tunnel","note":"tailscale"},
    {"ip":"10.5.0.1","iface":"wg0","kind":"tunnel","note":"vpn"},
    {"ip":"10.4.0.1","iface":"zt0","kind":"tunnel","note":"zerotier"},
    {"ip":"10.100.0.9","iface":"eth2","kind":"tunnel","note":"tarnlume"}])")) << got.dump();
  // 100.128.0.1 lies outside the shared range: public too.
  Json items = netWarnings();
  EXPECT_EQ(items, parseJson(R"([{"code":"pubIface","ip":"100.128.0.1"},{"code":"pubIface","ip":"203.0.113.7"}])"))
      << items.dump();
  Json view = netInfoView();
  EXPECT_EQ(view["home"], "http://192.168.50.2:" + std::to_string(view["port"].get<int>()));
  EXPECT_EQ(view["lanFixed"], true);
  EXPECT_FALSE(view.contains("peer"));
  {
    test::EnvVar docker("TARNHOLD_DOCKER", "1");
    test::EnvVar nas("TARNHOLD_LAN_IP", "192.168.1.20");
    Json v = netInfoView();
    EXPECT_FALSE(v.contains("mdns"));
    EXPECT_EQ(v["addrs"][0], parseJson(R"({"ip":"192.168.1.20","iface":"NAS","kind":"lan","main":true})"));
  }
}

}  // namespace
