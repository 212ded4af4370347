/*
 * Checks how a client address turns into a household role, and how the machine picks the addresses
 * it offers to others. Most tests seed a JSON state into a temporary data directory, set
 * TARNHOLD_* variables through scoped objects and then call the household functions, which read
 * both. The remaining ones pass interface lists, network lists or a routing table straight in, so
 * their results don't depend on the host. Where something is cached between calls, the test resets
 * it or moves a simulated clock past its lifetime.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "base/http/http.h"
#include "host/gateway.h"
#include "household/netrole.h"
#include "support/env.h"
#include "support/tempdir.h"

using namespace th;

namespace {

// The rows below fill this by position, so the field order matters. docker and forceLan reach the
// code as environment variables, the other three flags through the seeded state, where admin means
// that one device with that role exists.
struct Mode {
  const char* name;
  bool docker;
  bool lanDirect, lanOff, admin, forceLan;
};

// The flags are pasted in as bare JSON literals and devs as a ready-made array, so each piece must
// be valid JSON by itself.
std::string stateJSON(const Mode& m) {
  std::string devs = m.admin ? R"([{"id":"a1","name":"x","role":"admin","hash":"h"}])" : "[]";
  return std::string(R"({"lanMig":true,"lang":"en","lanDirect":)") + (m.lanDirect ? "true" : "false") +
         R"(,"lanOff":)" + (m.lanOff ? "true" : "false") + R"(,"devices":)" + devs + "}";
}

struct RoleCase {
  const char* ip;
  const char* want;
};

// One household and mode per row; this machine's LAN is 192.168.1.0/24 (developer LAN).
struct NetRoleModes : ::testing::TestWithParam<std::pair<Mode, std::vector<RoleCase>>> {
  // gtest builds a new fixture object for each row, so no row sees the state seeded by another.
  test::DataDirFixture data;
};

TEST_P(NetRoleModes, RolesOfAddresses) {
  const auto& [m, cases] = GetParam();
  test::EnvVar dev("TARNHOLD_DEV", "1");
  test::EnvVar devLan("TARNHOLD_DEV_LAN", "192.168.1.5");
  test::EnvVar docker("TARNHOLD_DOCKER", m.docker ? "1" : nullptr);
  test::EnvVar force("TARNHOLD_FORCE_LAN", m.forceLan ? "1" : nullptr);
  // The reset must follow the variables above and precede the first netRole call, so that the
  // networks are worked out from TARNHOLD_DEV_LAN and not taken from an earlier test. The reset at
  // the end keeps this made-up LAN from reaching the next test.
  lanNetsResetForTest();
  data.seedState(stateJSON(m));
  for (const RoleCase& c : cases) EXPECT_EQ(netRole(c.ip), c.want) << m.name << " " << c.ip;
  lanNetsResetForTest();
}

// Rows every mode shares: the overlay ranges, this machine, the tunnel, public and IPv6.
std::vector<RoleCase> common(std::vector<RoleCase> more) {
  std::vector<RoleCase> all = {{"10.100.255.7", "guest"}, {"10.100.0.7", "admin"},   {"127.0.0.1", "lan"},
                               {"127.8.9.1", "lan"},       {"::1", "lan"},           {"198.18.0.1", "lan"},
                               {"8.8.8.8", ""},            {"2001:db8::1", ""},      {"fe80::1", ""},
                               {"10.100.07.1", ""},        {"not-an-address", ""}};
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    AllModes, NetRoleModes,
    ::testing::Values(
        std::make_pair(Mode{"host, lanDirect off", false, false, true, true, false},
                       common({{"192.168.1.20", ""}, {"10.0.0.5", ""}})),
        std::make_pair(Mode{"host, lanDirect on", false, true, false, true, false},
                       common({{"192.168.1.20", "lan"}, {"::ffff:192.168.1.20", "lan"}, {"192.168.2.20", ""},
                               {"10.0.0.5", ""}})),
        std::make_pair(Mode{"container, lanOff, admin", true, false, true, true, false},
                       common({{"192.168.1.20", ""}, {"172.20.0.3", ""}})),
        std::make_pair(Mode{"container, lanOff, forced", true, false, true, true, true},
                       common({{"192.168.1.20", "lan"}, {"172.20.0.3", "lan"}})),
        std::make_pair(Mode{"container, lanOff, no admin yet", true, false, true, false, false},
                       common({{"192.168.1.20", "lan"}, {"10.0.0.5", "lan"}})),
        std::make_pair(Mode{"container, lan on", true, false, false, true, false},
                       common({{"192.168.1.20", "lan"}, {"172.32.0.1", ""}}))),
    [](const auto& info) { return "mode" + std::to_string(info.index); });

TEST(NetRole, OverlayPrefixesComeFromTheState) {
  test::DataDirFixture data;
  data.seedState(R"({"lanMig":true,"lang":"en","ownerNet":"10.7.0.","guestNet":"10.7.9."})");
  EXPECT_EQ(netRole("10.7.0.4"), "admin");
  EXPECT_EQ(netRole("10.7.9.4"), "guest");
  EXPECT_EQ(netRole("10.100.0.7"), "");
}

TEST(ClientIP, PeerForwardingAndDeveloperHeader) {
  test::DataDirFixture data;
  struct Case {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool dev;
    const char* want;
  } cases[] = {
      {"127.0.0.1:4000", {}, false, "127.0.0.1"},
      {"[::ffff:192.168.1.5]:51000", {}, false, "192.168.1.5"},
      {"[fe80::1]:51000", {}, false, "fe80::1"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "1.2.3.4, 192.168.1.9"}}, false, "192.168.1.9"},
      {"[::1]:4000", {{"X-Real-IP", " 10.100.0.3 "}}, false, "10.100.0.3"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "garbage"}, {"X-Real-IP", "192.168.1.9"}}, false, "192.168.1.9"},
      // Only a proxy on this machine may name the client.
      {"192.168.1.7:4000", {{"X-Forwarded-For", "10.100.0.3"}}, false, "192.168.1.7"},
      {"198.18.0.1:4000", {{"X-Real-IP", "10.100.0.3"}}, false, "198.18.0.1"},
      // A forwarded loopback or tunnel address is a forgery: it is ignored.
      {"127.0.0.1:4000", {{"X-Forwarded-For", "8.8.8.8, 127.0.0.1"}}, false, "127.0.0.1"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "198.18.0.1"}}, false, "127.0.0.1"},
      {"127.0.0.1:4000", {{"X-Forwarded-For", "::1"}, {"X-Real-IP", "8.8.8.8"}}, false, "8.8.8.8"},
      // Developer mode: X-Dev-IP wins over everything, and only there.
      {"127.0.0.1:4000", {{"X-Dev-IP", "8.8.8.8"}, {"X-Forwarded-For", "1.2.3.4"}}, true, "8.8.8.8"},
      {"127.0.0.1:4000", {{"X-Dev-IP", "8.8.8.8"}}, false, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    // Scoped to one pass of the loop, so a developer case can't leave the variable set for the
    // next one.
    test::EnvVar dev("TARNHOLD_DEV", c.dev ? "1" : nullptr);
    auto r = http::makeRequest("GET", "/", "", c.headers, c.peer);
    EXPECT_EQ(clientIP(*r), c.want) << c.peer << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
}

// The two answers exclude each other: a loopback address is not private. Mapped IPv4 addresses are
// judged by their IPv4 part, but fd00::1 is not private, and "localhost" is not resolved.
TEST(Addresses, LoopbackAndPrivate) {
  struct Case {
    const char* ip;
    bool loop, priv;
  } cases[] = {
      {"127.0.0.1", true, false},  {"127.255.0.9", true, false}, {"::1", true, false},
      {"::ffff:127.0.0.1", true, false}, {"10.1.2.3", false, true},  {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},   {"172.32.0.1", false, false}, {"192.168.0.1", false, true},
      {"::ffff:192.168.0.1", false, true}, {"fd00::1", false, false}, {"8.8.8.8", false, false},
      {"localhost", false, false},        {"", false, false},          {"192.168.1", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLoopback(c.ip), c.loop) << c.ip;
    EXPECT_EQ(isPrivate(c.ip), c.priv) << c.ip;
  }
}

TEST(Interfaces, VirtualAndWiredNames) {
  for (const char* n : {"docker0", "br-1a2b", "wg0", "tailscale0", "kube-bridge", "virbr0", "vEthernet (WSL)",
                        "lxcbr0", "utun3", "ZeroTier One"})
    EXPECT_TRUE(virtualIfName(n)) << n;
  for (const char* n : {"eth0", "enp3s0", "wlan0", "乙太網路", "Wi-Fi"}) EXPECT_FALSE(virtualIfName(n)) << n;

  std::vector<IfAddr> addrs = {
      {"lo", true, true, "127.0.0.1", {255, 0, 0, 0}},
      {"eth0", true, false, "192.168.1.5", {255, 255, 255, 0}},
      {"eth0", true, false, "fe80::1", std::vector<uint8_t>(16, 0xff)},
      {"eth1", false, false, "192.168.7.5", {255, 255, 255, 0}},
      {"ztxyz", true, false, "10.100.0.9", {255, 255, 255, 0}},
      {"ztxyz", true, false, "10.100.255.9", {255, 255, 255, 0}},
      {"wlan0", true, false, "8.8.4.4", {255, 255, 255, 0}},
      {"乙太網路", true, false, "10.0.0.2", {255, 0, 0, 0}},
      {"docker0", true, false, "172.17.0.1", {255, 255, 0, 0}},
  };
  auto nets = lanNetsFrom(addrs, "10.100.0.", "10.100.255.");
  ASSERT_EQ(nets.size(), 3u);
  EXPECT_EQ(nets[0].ip, (std::array<uint8_t, 4>{192, 168, 1, 5}));
  EXPECT_TRUE(nets[0].gw && nets[0].wired);
  EXPECT_EQ(nets[1].ip, (std::array<uint8_t, 4>{10, 0, 0, 2}));
  EXPECT_TRUE(nets[1].gw && nets[1].wired);
  EXPECT_EQ(nets[2].ip, (std::array<uint8_t, 4>{172, 17, 0, 1}));
  EXPECT_FALSE(nets[2].gw || nets[2].wired);

  EXPECT_TRUE(ipInNets("10.200.3.4", nets));
  EXPECT_TRUE(ipInNets("192.168.1.250", nets));
  EXPECT_FALSE(ipInNets("192.168.2.1", nets));
  // A 16-byte mask counts by its last four bytes.
  std::vector<LanNet> v6mask = {{{192, 168, 9, 1}, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0}}};
  EXPECT_TRUE(ipInNets("192.168.9.77", v6mask));
  EXPECT_FALSE(ipInNets("192.168.8.77", v6mask));
}

TEST(LanIP, GatewayRuleComesBeforeThePreference) {
  std::vector<LanNet> nets = {
      {{192, 168, 122, 1}, {255, 255, 255, 0}, false, false},  // virbr0
      {{192, 168, 1, 5}, {255, 255, 255, 0}, true, false},     // wlan0
  };
  EXPECT_EQ(pickLanIP(nets, ""), "192.168.1.5");
  EXPECT_EQ(pickLanIP(nets, "not an address"), "192.168.1.5");
  EXPECT_EQ(pickLanIP(nets, "192.168.122.254"), "192.168.122.1");
  EXPECT_EQ(pickLanIP(nets, "10.9.9.9"), "192.168.1.5");
  nets.push_back({{10, 0, 0, 2}, {255, 0, 0, 0}, true, true});  // eth0: real and wired
  EXPECT_EQ(pickLanIP(nets, ""), "10.0.0.2");
  EXPECT_EQ(pickLanIP({}, ""), "");

  test::DataDirFixture data;
  test::EnvVar lan("TARNHOLD_LAN_IP", "192.168.50.2");
  EXPECT_EQ(lanIP(), "192.168.50.2");
}

// The kernel prints each address as hex in little-endian byte order, so 0101A8C0 is read backwards
// as C0.A8.01.01, which is 192.168.1.1. The first row is the route to the local network; the
// default route is the one whose destination is all zeros. A table without such a row gives an
// empty string.
TEST(Gateway, DefaultRouteOfTheKernelTable) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  EXPECT_EQ(gatewayFromRoutes(table), "192.168.1.1");
  EXPECT_EQ(gatewayFromRoutes("Iface\tDestination\n"), "");
}

TEST(Bases, LanOnlyWithLanDirect) {
  test::DataDirFixture data;
  test::EnvVar lan("TARNHOLD_LAN_IP", "192.168.1.5");
  test::EnvVar dev("TARNHOLD_DEV", "1");
  test::EnvVar devIP("TARNHOLD_DEV_IP", "10.100.0.2");
  data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":true})");
  Bases b = getBases();
  EXPECT_EQ(b.Lan, "http://192.168.1.5:8867/");
  EXPECT_EQ(b.Tarnlume, "http://10.100.0.2:8867/");
  // TARNHOLD_LAN_IP is still set, so the empty LAN base below comes from lanDirect alone, and the
  // new state applies at the next call.
  data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":false})");
  EXPECT_EQ(getBases().Lan, "");
}

// The overlay address comes from an interface list read at most every 5 s: an address added
// shows once that time is over, while a changed overlay prefix applies at once. Runs inside
// the test's own network namespace, where the address is added to loopback.
TEST(Tarnlume, AddressChangesShowAfterTheInterfaceListExpires) {
  // Comes before anything else because the commands below change addresses on lo, which would
  // otherwise be the machine's own interface.
  if (!std::getenv("TH_IN_NETNS")) GTEST_SKIP() << "needs its own network namespace";
  test::DataDirFixture data;
  data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":true})");
  TestClock clk{1'800'000'000};
  setClock(&clk);
  // Declared after clk, so it is destroyed first and the global clock is unset while clk still
  // exists. It also runs when an ASSERT leaves the test early, taking the address off lo again.
  struct Undo {
    ~Undo() {
      std::system("ip addr del 10.100.0.7/32 dev lo 2>/dev/null");
      setClock(nullptr);
    }
  } undo;
  // This call fills the interface list, which starts the 5 s. Without it the next check would read
  // a fresh list and already find the address.
  EXPECT_EQ(tarnlumeIP(), "");
  ASSERT_EQ(std::system("ip addr add 10.100.0.7/32 dev lo"), 0);
  EXPECT_EQ(tarnlumeIP(), "");
  clk.advance(std::chrono::milliseconds(4900));
  EXPECT_EQ(getBases().Tarnlume, "");
  // 4900 ms plus 200 ms makes 5100 ms since the list was read, so the next call reads it again.
  clk.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(tarnlumeIP(), "10.100.0.7");
  EXPECT_EQ(getBases().Tarnlume, "http://10.100.0.7:8867/");
  data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":true,"ownerNet":"10.77.0."})");
  EXPECT_EQ(tarnlumeIP(), "");
  data.seedState(R"({"lanMig":true,"lang":"en","lanDirect":true})");
  EXPECT_EQ(tarnlumeIP(), "10.100.0.7");
  ASSERT_EQ(std::system("ip addr del 10.100.0.7/32 dev lo"), 0);
  EXPECT_EQ(tarnlumeIP(), "10.100.0.7");
  // The list was last read at 5.1 s, and the calls since then didn't renew it. At exactly 5 s of
  // age it already counts as expired.
  clk.advance(std::chrono::seconds(5));
  EXPECT_EQ(tarnlumeIP(), "");
}

}  // namespace
