#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/libp2p/ping.h"
#include "support/jspeer.h"
#include "support/quicflood.h"
#include "support/jumpclock.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// The connection reporter against the js-libp2p relay, which records every report it gets.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::errorOf;
using th::test::eventually;
using th::test::JsPeer;
using th::test::within;

namespace {

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    TH_NEED_JS_PEER();
  }
};

std::string addrWith(const JsPeer& js, const std::string& part) {
  for (auto& a : js.hello()["addrs"])
    if (a.get<std::string>().find(part) != std::string::npos) return a.get<std::string>();
  throw std::runtime_error("no address with " + part);
}

// The stand-in relay and our node's way to it.
struct StandIn {
  JsPeer js{"relay", {"none"}};
  std::string addr = addrWith(js, "/quic-v1");
  PeerId id = *Multiaddr::parse(addr).peerId();

  Json reports() { return js.result({{"op", "reports"}}); }
  // Waits for the n-th report and returns it.
  Json nth(size_t n) {
    Json all;
    EXPECT_TRUE(eventually([&] { return (all = reports()).size() >= n; })) << all.dump();
    return all.size() >= n ? all[n - 1] : Json{};
  }
  void connect(const velda::NodePtr& node) {
    node->Host->Connect(within(), {id, {Multiaddr::parse(addr).splitPeerId().first}});
  }
  // Moves the clock forward in steps of 5 s, each followed by a ping round trip to the
  // relay, so that the connection stays alive across the jumps.
  void advance(test::JumpClock& jc, const velda::NodePtr& node, std::chrono::seconds total) {
    for (auto done = 0s; done < total; done += 5s) {
      jc.jump(5s);
      auto ctx = within();
      auto s = node->Host->NewStream(ctx, id, {kPingProtocol});
      std::string out(32, 'p'), back(32, 0);
      s->write(ctx, out);
      for (size_t got = 0; got < back.size();) {
        size_t k = s->read(ctx, back.data() + got, back.size() - got);
        ASSERT_GT(k, 0u);
        got += k;
      }
      EXPECT_EQ(back, out);
      s->closeWrite();
    }
  }
  // The relay closes our connection; we wait until our side has seen it go.
  void hangUp(const velda::NodePtr& node) {
    js.result({{"op", "hangUp"}, {"peer", node->Host->ID().toString()}});
    ASSERT_TRUE(eventually([&] { return node->Host->Network().connsToPeer(id).empty(); }));
  }
};

std::string body(std::vector<std::pair<std::string, std::string>> peers) {
  std::sort(peers.begin(), peers.end());
  Json list = Json::array();
  for (auto& [id, how] : peers) list.push_back(Json{{"peer_id", id}, {"transport", how}});
  return Json{{"peers", list}}.dump() + "\n";
}

velda::NodePtr newNode(const test::TempDir& dir) {
  return velda::NewNode(Context::background(), dir.path(), {}, {"127.0.0.1", 0, nullptr, false});
}

}  // namespace

TEST_F(Reporter, ReportsChangesOfPeersAndRelayConnection) {
  StandIn relay;
  test::TempDir dir;
  auto n = newNode(dir);
  auto stop = n->StartConnectionReporter(nullptr, relay.addr);
  EXPECT_EQ(errorOf([&] { n->StartConnectionReporter(nullptr, relay.addr); }), "connection reporter already started");
  EXPECT_EQ(errorOf([&] { n->StartConnectionReporter(nullptr, "garbage"); }).rfind("invalid relay multiaddr: ", 0), 0u);

  // Without a connection to the relay nothing goes out; once there is one, the empty list.
  relay.connect(n);
  EXPECT_EQ(relay.nth(1)["body"], body({}));

  // A phone paired directly: reported once the debounce has passed.
  JsPeer phone("phone", {"", "allow"});
  const std::string p1 = phone.hello()["peerId"];
  int64_t before = nowMs();
  n->Pair(within(), phone.result({{"op", "code"}, {"only", "/ip4/127.0.0.1/"}}).get<std::string>());
  Json second = relay.nth(2);
  EXPECT_EQ(second["body"], body({{p1, "direct"}}));
  EXPECT_GE(second["at"].get<int64_t>() - before, 200);

  // The relay drops us: on the new connection the same list goes again.
  relay.hangUp(n);
  relay.connect(n);
  Json third = relay.nth(3);
  EXPECT_EQ(third["body"], second["body"]);
  EXPECT_NE(third["conn"], second["conn"]);

  // A phone reached through the relay only.
  JsPeer phone2("phone", {relay.addr, "allow"});
  const std::string p2 = phone2.hello()["peerId"];
  n->Pair(within(), phone2.result({{"op", "code"}, {"only", "/p2p-circuit"}}).get<std::string>());
  EXPECT_EQ(relay.nth(4)["body"], body({{p1, "direct"}, {p2, "relay"}}));

  // A report the relay turns away is not recorded: a trigger that changes nothing since then
  // (a peer without connections) sends it.
  relay.js.result({{"op", "refuseReports"}, {"on", true}});
  n->Unpair(p2);
  ASSERT_TRUE(eventually([&] { return relay.js.result({{"op", "refusedReports"}}).get<int>() >= 1; }));
  relay.js.result({{"op", "refuseReports"}, {"on", false}});
  test::TestPeer far;
  n->Pair(within(), velda::PairingCode(far.record()));
  EXPECT_EQ(relay.nth(5)["body"], body({{p1, "direct"}}));

  // Stopped twice, started again: a fresh reporter reports at once.
  stop();
  stop();
  EXPECT_EQ(n->connectionReporterNextTick(), 0);
  size_t count = relay.reports().size();
  auto again = n->StartConnectionReporter(within(60s), relay.addr);
  EXPECT_EQ(relay.nth(count + 1)["body"], body({{p1, "direct"}}));
  again();
  n->Close();
  EXPECT_EQ(relay.reports().size(), count + 1);
  // After Close a new task would never be joined: it is refused.
  EXPECT_EQ(errorOf([&] { n->StartConnectionReporter(nullptr, relay.addr); }), "node closed");
}

TEST_F(Reporter, PeriodicReportOnlyWhenTheLastIsOld) {
  StandIn relay;
  test::JumpClock jc;
  setClock(&jc);
  test::TempDir dir;
  auto n = newNode(dir);
  relay.connect(n);
  const int64_t tick = 30'000'000'000;
  auto stop = n->StartConnectionReporter(nullptr, relay.addr);
  EXPECT_EQ(relay.nth(1)["body"], body({}));
  const int64_t first = n->connectionReporterNextTick();
  // A report 10 s later (a new relay connection) ...
  relay.advance(jc, n, 10s);
  relay.hangUp(n);
  relay.connect(n);
  relay.nth(2);
  // ... makes the tick at 30 s find it recent: nothing goes.
  relay.advance(jc, n, 20s);
  ASSERT_TRUE(eventually([&] { return n->connectionReporterNextTick() == first + tick; }));
  // At 60 s it is about 50 s old: sent again, and it is the only report since the second.
  int64_t late = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  relay.advance(jc, n, 30s);
  ASSERT_TRUE(eventually([&] { return n->connectionReporterNextTick() == first + 2 * tick; }));
  Json third = relay.nth(3);
  EXPECT_EQ(third["body"], body({}));
  EXPECT_GE(third["at"].get<int64_t>(), late);
  EXPECT_EQ(relay.reports().size(), 3u);
  stop();
  n->Close();
  setClock(nullptr);
}

// A node at rest that keeps its relay reservation, reports to the relay and runs hole
// punching, with a paired phone connected: its loops sleep on their channels and timers, so
// its threads wake at most a few times a second. The first window may still hold the
// start's traffic; the node must come to rest within three.
TEST_F(Reporter, AnIdleNodeWakesAtMostFiveTimesASecond) {
  StandIn relay;
  test::TempDir dir;
  auto n = newNode(dir);
  auto life = Context::withCancel(Context::background());
  n->UseRelay(life, relay.addr);
  auto stopReports = n->StartConnectionReporter(life, relay.addr);
  auto stopPunch = n->StartRelayHolePunch(life, relay.addr, "");
  JsPeer phone("phone", {"", "allow"});
  n->Pair(within(), phone.result({{"op", "code"}, {"only", "/ip4/127.0.0.1/"}}).get<std::string>());
  relay.nth(2);  // the phone's direct connection is reported
  const double rate = test::restingWakeupRate(5);
  RecordProperty("wakeupsPerSecond", std::to_string(rate));
  EXPECT_LE(rate, 5.0);
  stopPunch();
  stopReports();
  life->cancel();
  n->Close();
}
