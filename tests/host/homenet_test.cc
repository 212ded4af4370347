/*
 * Tests the home-network checks, the parsers for gateway tables, the watchdog and the thread dump.
 * The parser tests feed made-up routing and neighbour tables to functions that work on text, while
 * the fixtures supply a data directory and read results back from tarnhold.log, state.json and the
 * hang- files. Module state and settings outlive a test, so the fixtures reset them. The watchdog
 * tests use a fake clock and hold a second thread on a latch: the job must be running before the
 * clock moves, and the latch must close before the join.
 */
#include "host/homenet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/task.h"
#include "host/gateway.h"
#include "host/watchdog.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/count.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace th::test {

// The job the watchdog test leaves hanging; outside any anonymous namespace so that the dump
// can name it.
[[gnu::noinline]] int watchdogHungJob(Latch& go, std::atomic<bool>& started) {
  started = true;
  // Blocks until the test closes the latch, which keeps this function on the thread's stack while
  // the dump is taken.
  go.wait();
  return 42;
}

namespace {

// Goes before the lines of each case because the parser drops the first line unread; without it a
// case would lose its first route.
const char* const kRouteHead = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// The gateway is hex with its lowest byte first, so the pairs are read from the end: 0101A8C0
// gives C0, A8, 01, 01, which is 192.168.1.1. A line counts only with a zero mask, at least eight
// fields and exactly eight hex digits in the gateway; one that fails is passed over and the next
// is tried.
TEST(GatewayTables, DefaultRouteFromTheRoutingTable) {
  struct Case {
    const char* what;
    std::string lines;
    const char* want;
  } cases[] = {
      {"the default route", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "192.168.1.1"},
      {"after a network route", "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
                                "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", "10.0.0.1"},
      {"exactly eight fields", "eth0 00000000 0101A8C0 0003 0 0 100 00000000\n", "192.168.1.1"},
      {"seven fields", "eth0 00000000 0101A8C0 0003 0 0 100\n", ""},
      {"a mask that is not zero", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n", ""},
      {"seven digits, then a good line", "eth0 00000000 101A8C0 0003 0 0 100 00000000 0 0 0\n"
                                         "wlan0 00000000 FE01A8C0 0003 0 0 600 00000000 0 0 0\n", "192.168.1.254"},
      {"nine digits", "eth0 00000000 00101A8C0 0003 0 0 100 00000000 0 0 0\n", ""},
      {"not hex", "eth0 00000000 0101A8CG 0003 0 0 100 00000000 0 0 0\n", ""},
      {"short lines only", "eth0\n\n00000000\n", ""},
      {"header only", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gatewayFromRoutes(kRouteHead + c.lines), c.want) << c.what;
  EXPECT_EQ(gatewayFromRoutes(""), "");
  // The header line is never a route, whatever it holds.
  EXPECT_EQ(gatewayFromRoutes("eth0 00000000 0101A8C0 0003 0 0 100 00000000\n"), "");
}

// Six groups of one or two hex digits are looked for anywhere in the text, so 001:22 begins
// matching at its second digit and gives 01:22. Single digits are padded, as b becomes 0b. The
// all-zero and all-FF addresses name no device and give nothing.
TEST(GatewayTables, NormalisedMAC) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"00:11:22:AA:BB:CC", "00:11:22:aa:bb:cc"},
      {"0-11-22-aa-b-cc", "00:11:22:aa:0b:cc"},
      {"lladdr 0:1:2:3:4:5 REACHABLE", "00:01:02:03:04:05"},
      {"00:00:00:00:00:00", ""},
      {"FF:FF:FF:FF:FF:FF", ""},
      {"00:11:22:33:44:55:66", "00:11:22:33:44:55"},  // the first six groups
      {"00:11:22:33:44", ""},
      {"001:22:33:44:55:66", "01:22:33:44:55:66"},
      {"gg:11:22:33:44:55", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normMAC(c.in), c.want) << c.in;
}

TEST(GatewayTables, MACFromTheNeighbourTable) {
  const std::string head = "IP address       HW type     Flags       HW address            Mask     Device\n";
  struct Case {
    const char* what;
    std::string lines;
    const char* want;
  } cases[] = {
      {"a complete entry", "192.168.1.1      0x1         0x2         00:11:22:AA:BB:CC     *        eth0\n",
       "00:11:22:aa:bb:cc"},
      {"an incomplete entry", "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n", ""},
      {"another address only", "192.168.1.10     0x1         0x2         00:11:22:aa:bb:cc     *        eth0\n", ""},
      {"a short line", "192.168.1.1 0x1 0x2\n", ""},
      {"the first line of the address", "192.168.1.1 0x1 0x0 00:00:00:00:00:00 * eth0\n"
                                        "192.168.1.1 0x1 0x2 00:11:22:aa:bb:cc * eth1\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(macFromArp(head + c.lines, "192.168.1.1"), c.want) << c.what;
  EXPECT_EQ(macFromArp("", "192.168.1.1"), "");
}

class HomeNet : public ::testing::Test {
 protected:
  DataDirFixture data;
  // noteHome compares each answer with the one before it, which is kept between calls, so a test
  // must begin without one.
  void SetUp() override { homeNetResetForTest(); }
  void TearDown() override {
    settings().listenMode = "local";
    homeNetResetForTest();
  }
  std::string log() const { return data.readFile("tarnhold.log"); }
};

TEST_F(HomeNet, ChangesAreLoggedButNotTheFirstAnswer) {
  const std::string away = "不在家裡的網路：暫停家中網路直連，只能透過 Tarnlume 連入";
  const std::string back = "回到家裡的網路：恢復家中網路直連";
  noteHome(false);
  noteHome(false);
  // Both messages contain this phrase, so its absence shows that neither was written: the first
  // answer only sets what later ones are compared with.
  EXPECT_EQ(log().find("家中網路直連"), std::string::npos) << log();
  noteHome(true);
  noteHome(true);
  noteHome(false);
  std::string l = log();
  size_t b = l.find(back), a = l.find(away);
  ASSERT_NE(b, std::string::npos) << l;
  ASSERT_NE(a, std::string::npos) << l;
  EXPECT_LT(b, a);
  EXPECT_EQ(l.find(back, b + 1), std::string::npos) << l;
  EXPECT_EQ(l.find(away, a + 1), std::string::npos) << l;
}

// None of these cases looks at the network: they answer before the gateway is read.
TEST_F(HomeNet, AtHomeWithoutLookingInContainerModeListenAllAndAnyNetwork) {
  {
    EnvVar docker("TARNHOLD_DOCKER", "1");
    EXPECT_TRUE(atHomeNet());
  }
  settings().listenMode = "all";
  EXPECT_TRUE(atHomeNet());
  settings().listenMode = "local";
  data.seedState(R"({"homeAny":true})");
  EXPECT_TRUE(atHomeNet());
  EXPECT_EQ(LoadState()->HomeNets.size(), 0u);
}

TEST_F(HomeNet, BadActionsChangeNothing) {
  // LAN-direct off: the re-sync after each action never looks at this machine's own network.
  data.seedState(R"({"lanMig":true,"lanDirect":false,"homeNets":["mac:00:11:22:33:44:55"],"homeAny":true})");
  std::string before = data.readFile("state.json");
  for (const char* body : {R"({"act":"remove"})", R"({"act":7})", R"({})", R"([])", R"("add")", R"({"act":"ADD"})"}) {
    try {
      homeNetAction(parseJson(body));
      ADD_FAILURE() << body << " was accepted";
    } catch (const apiErr& e) {
      EXPECT_EQ(std::string(e.what()), "E:badAction:") << body;
    }
  }
  EXPECT_EQ(data.readFile("state.json"), before);

  // "any" takes `on` only when it is a boolean.
  for (const char* body : {R"({"act":"any"})", R"({"act":"any","on":"true"})", R"({"act":"any","on":1})"}) {
    // Set to true each time, so that false afterwards proves the action did write: a missing or
    // non-boolean value counts as false and is not refused.
    mutate([](State& s) { s.HomeAny = true; });
    homeNetAction(parseJson(body));
    EXPECT_FALSE(LoadState()->HomeAny) << body;
  }
  homeNetAction(parseJson(R"({"act":"any","on":true})"));
  EXPECT_TRUE(LoadState()->HomeAny);
  EXPECT_EQ(LoadState()->HomeNets, std::vector<std::string>{"mac:00:11:22:33:44:55"});
}

class Watchdog : public ::testing::Test {
 protected:
  DataDirFixture data;
  TestClock tc{1'800'000'000};
  void SetUp() override {
    setClock(&tc);
    watchdogResetForTest();
  }
  // tc is a member and dies with the fixture, so the global clock pointer has to let go of it
  // first.
  void TearDown() override { setClock(nullptr); }

  std::vector<std::string> dumps() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(data.dir().path())) {
      std::string n = e.path().filename().string();
      if (n.rfind("hang-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  // Runs a job that hangs until the clock has passed its 45 s limit and `until` holds.
  template <class P>
  int overrun(P until) {
    Latch go;
    std::atomic<bool> started{false};
    int result = 0;
    std::thread t([&] {
      setTaskName("hung-job");
      watchdog("測試工作", 45s, [&] { result = watchdogHungJob(go, started); });
    });
    // The clock may move only once the job runs. These checks are EXPECTs so that a failure still
    // reaches the close and the join below; destroying a joinable std::thread would end the
    // process.
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    tc.advance(46s);
    EXPECT_TRUE(eventually(until)) << data.readFile("tarnhold.log");
    go.close();
    t.join();
    return result;
  }
  size_t lines(const std::string& needle) const {
    return test::countOf(data.readFile("tarnhold.log"), needle);
  }
};

TEST_F(Watchdog, AnOverrunDumpsEveryTaskOnceAnHourAndTheJobStillFinishes) {
  const std::string withDump = "測試工作 超過 45s 還沒做完，已把狀態寫到 ";
  // The line break at the end keeps this from matching the longer message, which goes on with a
  // comma at that place.
  const std::string plain = "測試工作 超過 45s 還沒做完\n";
  EXPECT_EQ(overrun([&] { return lines(withDump) == 1; }), 42);
  auto files = dumps();
  ASSERT_EQ(files.size(), 1u);
  std::string log = data.readFile("tarnhold.log");
  EXPECT_NE(log.find(withDump + files[0]), std::string::npos) << log;
  EXPECT_EQ(lines(plain), 0u);
  std::string dump = th::readFile(files[0]).data;
  // A thread's part runs from its quoted task name to the next line beginning with "thread ", or
  // to the end of the dump. The search is cut to it so that another thread's frames cannot satisfy
  // the check.
  size_t thread = dump.find("\"hung-job\"");
  ASSERT_NE(thread, std::string::npos) << dump;
  size_t next = dump.find("\nthread ", thread);
  std::string frames = dump.substr(thread, next == std::string::npos ? std::string::npos : next - thread);
  EXPECT_NE(frames.find("watchdogHungJob"), std::string::npos) << frames;

  // Within the hour: the line only.
  EXPECT_EQ(overrun([&] { return lines(plain) == 1; }), 42);
  EXPECT_EQ(dumps().size(), 1u);
  EXPECT_EQ(lines(withDump), 1u);

  // A job within its limit says nothing, and an exception still reaches the caller.
  watchdog("快的工作", 45s, [] {});
  EXPECT_THROW(watchdog("快的工作", 45s, [] { throw std::runtime_error("x"); }), std::runtime_error);
  // Would set off a watch left behind by the two quick jobs; the overrun that follows gives it
  // time to show up in the log.
  tc.advance(46s);
  EXPECT_EQ(overrun([&] { return lines(plain) == 2; }), 42);
  EXPECT_EQ(lines("快的工作"), 0u);
}

TEST(TaskDump, ListsEveryThreadAndTheOnesThatDoNotAnswer) {
  Latch go;
  std::atomic<bool> ready{false};
  std::thread blocked([&] {
    setTaskName("sig-blocked-task");
    sigset_t all;
    sigfillset(&all);
    // Done before ready is set, so that the dump cannot reach the thread while it still takes
    // signals.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ready = true;
    go.wait();
  });
  ASSERT_TRUE(eventually([&] { return ready.load(); }));
  std::string d = dumpTasks();
  go.close();
  blocked.join();
  // The full name beside the kernel's 15 bytes, and no frames from a thread that blocks signals.
  EXPECT_NE(d.find("\"sig-blocked-task (sig-blocked-tas)\": no answer within 1 s"), std::string::npos) << d;
  EXPECT_NE(d.find("(writing this dump)"), std::string::npos) << d;
  EXPECT_NE(d.find("dumpTasks"), std::string::npos) << d;
}

}  // namespace
}  // namespace th::test
