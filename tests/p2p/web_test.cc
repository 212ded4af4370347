/*
 * Drives the browser relay's reservation loop pass by pass and checks the decoding, fetching and
 * switching around it. The loop runs on a second thread; a test reads p2pWebNextNanos, advances
 * the test clock and waits until a new nonzero value shows that the next pass is over. FakeRelay
 * supplies the loop's operations and records what it does, and the last test puts the js-libp2p
 * relay in its place. Where a loop runs, setClock comes before its thread starts, and the thread
 * is cancelled and joined before the clock is taken away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "remote/p2p.h"
#include "remote/web.h"
#include "server/config.h"
#include "server/state.h"
#include "support/apicall.h"
#include "support/count.h"
#include "support/env.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// The browser relay's reservation loop under the test clock with a relay of our own making,
// and the relay's ICE list as it comes off the wire.
using namespace th;
using namespace std::chrono_literals;
using th::test::countOf;
using th::test::eventually;

namespace {

// A relay under the test's control.
struct FakeRelay {
  // Guards the fields below once the loop runs: its thread calls the lambdas of ops() while the
  // test reads and changes them.
  std::mutex mu;
  bool connected = false;
  std::string fail;                 // the reservation's error; "" to succeed
  int64_t lifetime = 3000;          // seconds a reservation holds
  // No value stands for a failed fetch, an empty vector for a relay that answers with no servers;
  // the loop has to treat the two differently.
  std::optional<std::vector<webrtc::IceServer>> ice = std::vector<webrtc::IceServer>{};
  int reserves = 0;
  // Each list passed to setICE, in order, so its size also tells how often the loop replaced the
  // transport's list.
  std::vector<std::vector<webrtc::IceServer>> given;

  // The lambdas keep a pointer to this object, so it must outlive the thread that runs the loop.
  P2PWebOps ops() {
    P2PWebOps o;
    o.connected = [this] {
      std::lock_guard l(mu);
      return connected;
    };
    o.reserve = [this](const Ctx&) {
      std::lock_guard l(mu);
      // Counted before the failure branch, so refused attempts show in reserveCount() too.
      reserves++;
      if (!fail.empty()) {
        connected = false;
        throw std::runtime_error(fail);
      }
      connected = true;
      // The expiry is an absolute time in nanoseconds on the installed clock, not a duration: the
      // default 3000 gives a point 50 minutes ahead of now.
      return th::clock().nowNanos() + lifetime * 1'000'000'000;
    };
    o.ice = [this](const Ctx&) {
      std::lock_guard l(mu);
      return ice;
    };
    o.setICE = [this](std::vector<webrtc::IceServer> list) {
      std::lock_guard l(mu);
      given.push_back(std::move(list));
    };
    return o;
  }
  int reserveCount() {
    std::lock_guard l(mu);
    return reserves;
  }
};

}  // namespace

TEST(WebICE, DecodesTheListOrRefusesIt) {
  auto list = p2pParseICE(
      R"([{"urls":["stun:10.0.0.1:3478"]},{"urls":["turn:10.0.0.1:3478?transport=udp"],"username":"u",)"
      R"("credential":"c","credentialType":"password","extra":{"x":[1]}}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].urls, std::vector<std::string>{"turn:10.0.0.1:3478?transport=udp"});
  EXPECT_EQ((*list)[1].username, "u");
  EXPECT_EQ((*list)[1].credential, "c");
  ASSERT_TRUE(p2pParseICE("[]").has_value());
  EXPECT_TRUE(p2pParseICE("[]")->empty());

  // Each piece is 32 characters and ends in a comma, so 640 of them bring the text to 20481; the
  // last object, with no urls, then closes the array as valid JSON. The parser takes it whole, so
  // size alone is no ground for refusal.
  std::string big = "[";
  while (big.size() < 20 * 1024) big += R"({"urls":["stun:10.0.0.1:3478"]},)";
  big += R"({"urls":[]}])";
  ASSERT_TRUE(p2pParseICE(big).has_value());
  // 16384 characters of balanced brackets, as long as the cut text below. The parser has to come
  // back with a refusal instead of exhausting the stack.
  const std::string deep = std::string(8192, '[') + std::string(8192, ']');
  struct Case {
    const char* name;
    std::string text;
  } refused[] = {
      {"not JSON", "{nope"},
      {"an object", R"({"urls":["stun:x"]})"},
      {"urls a string", R"([{"urls":"stun:10.0.0.1:3478"}])"},
      {"urls with a number", R"([{"urls":[3478]}])"},
      {"credential a number", R"([{"urls":["turn:x"],"credential":5}])"},
      {"a member not an object", R"([1])"},
      {"cut at the read limit", big.substr(0, 16384)},
      {"nested as deep as the limit allows", deep},
  };
  for (auto& c : refused) EXPECT_FALSE(p2pParseICE(c.text).has_value()) << c.name;
}

TEST(WebLoop, RenewsLateSilentlyAndAtOnceAfterADrop) {
  test::DataDirFixture data;
  TestClock tc(1'800'000'000);
  setClock(&tc);
  FakeRelay relay;
  relay.ice = std::vector<webrtc::IceServer>{{{"turn:10.0.0.1:3478"}, "user", "s3cret-turn"}};
  {
    auto ctx = Context::withCancel(Context::background());
    std::thread loop([&] { p2pWebPasses(ctx, "/dns4/relay.test/tcp/4443/tls/ws/p2p/x", relay.ops()); });
    // Nonzero means that the loop has finished a pass and sleeps until that time.
    auto waiting = [&] { return p2pWebNextNanos() != 0; };
    ASSERT_TRUE(eventually(waiting));
    EXPECT_EQ(relay.reserveCount(), 1);
    EXPECT_TRUE(p2pWebIsReserved());
    EXPECT_EQ(p2pWebErr(), "");
    {
      std::lock_guard l(relay.mu);
      ASSERT_EQ(relay.given.size(), 1u);
      EXPECT_EQ(relay.given[0][0].credential, "s3cret-turn");
    }
    // 50 minutes held: looked at every 30 s, renewed once fewer than 10 minutes are left.
    int passes = 0;
    // The bound of 100 ends the test with a wrong count, not a hang, if the loop never renews.
    while (relay.reserveCount() == 1 && passes < 100) {
      // Read before the clock moves: read afterwards, it could already be the new value, and the
      // wait below would then look for a change that has happened.
      int64_t next = p2pWebNextNanos();
      tc.advance(30s);
      passes++;
      ASSERT_TRUE(eventually([&] { return p2pWebNextNanos() != 0 && p2pWebNextNanos() != next; }));
    }
    // After pass 79 the clock is 2370 s in with 630 s left, and the count is still 1; pass 80
    // finds 600 s left and renews.
    EXPECT_EQ(passes, 80);  // 2400 s in: 600 s left
    EXPECT_EQ(relay.reserveCount(), 2);
    // The relay drops us: the next pass reserves again, long before the expiry.
    {
      // The renewal has just given another 3000 s, so a third reservation can only come from the
      // lost connection.
      std::lock_guard l(relay.mu);
      relay.connected = false;
    }
    int64_t next = p2pWebNextNanos();
    tc.advance(30s);
    ASSERT_TRUE(eventually([&] { return p2pWebNextNanos() != 0 && p2pWebNextNanos() != next; }));
    EXPECT_EQ(relay.reserveCount(), 3);
    std::string log = data.readFile("tarnhold.log");
    // Three reservations have succeeded by now, but only the first may write the line saying that
    // the node is registered at the relay.
    EXPECT_EQ(countOf(log, "瀏覽器連線：已在中繼站登記"), 1u) << log;
    EXPECT_EQ(log.find("s3cret-turn"), std::string::npos);
    // The thread uses ctx, relay and the test clock, so it has to end before any of them goes.
    ctx->cancel();
    loop.join();
  }
  EXPECT_FALSE(p2pWebIsReserved());
  setClock(nullptr);
}

TEST(WebLoop, FailuresLogOnceKeepTheErrorAndTheOldICEList) {
  test::DataDirFixture data;
  TestClock tc(1'800'000'000);
  setClock(&tc);
  FakeRelay relay;
  relay.fail = "connect relay: no route";
  relay.ice = std::nullopt;
  {
    auto ctx = Context::withCancel(Context::background());
    std::thread loop([&] { p2pWebPasses(ctx, "/dns4/relay.test/tcp/4443/tls/ws/p2p/x", relay.ops()); });
    auto pass = [&] {
      int64_t next = p2pWebNextNanos();
      tc.advance(30s);
      ASSERT_TRUE(eventually([&] { return p2pWebNextNanos() != 0 && p2pWebNextNanos() != next; }));
    };
    ASSERT_TRUE(eventually([&] { return p2pWebNextNanos() != 0; }));
    for (int i = 0; i < 4; i++) pass();
    // The first pass runs at the start without a clock step, and the four steps add one each: 1 +
    // 4 = 5.
    EXPECT_EQ(relay.reserveCount(), 5);
    EXPECT_FALSE(p2pWebIsReserved());
    EXPECT_EQ(p2pWebErr(), "connect relay: no route");
    // Back: one line for the return, the error gone; a failed ICE fetch gives the transport nothing.
    {
      std::lock_guard l(relay.mu);
      relay.fail = "";
    }
    pass();
    EXPECT_TRUE(p2pWebIsReserved());
    EXPECT_EQ(p2pWebErr(), "");
    {
      std::lock_guard l(relay.mu);
      // This pass reserved, but the fetch gave no value, so setICE was not called and the
      // transport keeps the list it had.
      EXPECT_TRUE(relay.given.empty());
      // The drop makes the next pass reserve anew instead of resting on the reservation just made,
      // and so the new list gets fetched.
      relay.connected = false;
      relay.ice = std::vector<webrtc::IceServer>{};
    }
    // An empty list is a list: the transport's becomes empty.
    pass();
    {
      std::lock_guard l(relay.mu);
      ASSERT_EQ(relay.given.size(), 1u);
      EXPECT_TRUE(relay.given[0].empty());
    }
    std::string log = data.readFile("tarnhold.log");
    // Five passes failed with the same error, and only the first of them may log it.
    EXPECT_EQ(countOf(log, "瀏覽器連線：中繼站連不上（connect relay: no route），背景重試"), 1u) << log;
    EXPECT_EQ(countOf(log, "瀏覽器連線：已在中繼站登記"), 1u) << log;
    ctx->cancel();
    loop.join();
  }
  setClock(nullptr);
}

TEST(WebLoop, SwitchingOffLogsAndAsksForARestart) {
  test::DataDirFixture data;
  // Empties the channel of a wake left by an earlier test, so that the one taken below must come
  // from p2pWebSet.
  chans().p2pWake.tryTake();
  p2pWebSet(false);
  EXPECT_TRUE(chans().p2pWake.tryTake());
  EXPECT_EQ(countOf(data.readFile("tarnhold.log"), "瀏覽器連線：關閉"), 1u);
  EXPECT_EQ(p2pWebAddr(nullptr), "");
}

// The owner's switch: only "off" exists; it logs once and restarts the node.
TEST(WebLoop, TheSwitchRoute) {
  test::DataDirFixture data;
  registerRoutes();
  Device admin;
  admin.ID = "dAdmin";
  admin.Role = "admin";
  chans().p2pWake.tryTake();
  auto on = test::callApi("/rapi/admin/p2p/web", Json{{"on", true}}, admin);
  EXPECT_EQ(on.error(), "E:badAction:");
  // A refused switch must not restart the node, so no wake may be waiting.
  EXPECT_FALSE(chans().p2pWake.tryTake());
  http::Recorder w;
  auto r = http::makeRequest("GET", "/rapi/admin/p2p/web", "", {{"X-TH", "1"}});
  // The handler is called directly here, so a refusal it throws has to be turned into a reply by
  // writeErr before w.code can be checked.
  try {
    (*apiLookup("/rapi/admin/p2p/web"))(w, *r, admin);
  } catch (const std::exception& e) {
    writeErr(w, e);
  }
  EXPECT_EQ(w.code, 405);
  auto off = test::callApi("/rapi/admin/p2p/web", Json{{"on", false}}, admin);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, (Json{{"ok", true}}));
  EXPECT_TRUE(chans().p2pWake.tryTake());
  EXPECT_EQ(countOf(data.readFile("tarnhold.log"), "瀏覽器連線：關閉"), 1u);
}

// The ICE fetch over a real stream from a relay node of ours: what it answers, cut at the
// limit, or no answer at all.
TEST(WebICE, FetchesFromTheRelaysStream) {
  if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
  ASSERT_TRUE(test::addPrivateAddress());
  test::TempDir d1, d2;
  auto server = velda::NewNode(Context::background(), d1.path(), {}, {"0.0.0.0", 0, nullptr, false});
  auto relay = velda::NewNode(Context::background(), d2.path(), {}, {"0.0.0.0", 0, nullptr, false});
  // The fetch below names the relay by its ID alone, without an address, so the two nodes have to
  // be paired first.
  server->Pair(test::within(), relay->Code());
  // Valid JSON that p2pParseICE accepts in full; getting no list for it below therefore shows that
  // the reading stops at its limit.
  std::string big = "[";
  while (big.size() < 20 * 1024) big += R"({"urls":["stun:10.0.0.1:3478"]},)";
  big += R"({"urls":[]}])";
  struct Case {
    const char* name;
    std::optional<std::string> reply;  // none: no handler
    std::optional<size_t> servers;     // none: no list
  } cases[] = {
      {"a list", R"([{"urls":["turn:10.0.0.1:3478"],"username":"u","credential":"c"}])", 1},
      {"empty", "[]", 0},
      {"invalid JSON", "[{", std::nullopt},
      {"past the limit", big, std::nullopt},
      {"no handler", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the handler of the round before; otherwise the last case would still be answered with
    // the oversized reply.
    relay->Host->RemoveStreamHandler(kWebICEProtocol);
    if (c.reply)
      relay->Host->SetStreamHandler(kWebICEProtocol, [reply = *c.reply](const Ctx& ctx, const libp2p::NetStreamPtr& s) {
        // The reader may give up before the whole reply is out, as with the oversized one, and the
        // failed write must not leave the handler.
        try {
          s->write(ctx, reply);
          s->closeWrite();
        } catch (const std::exception&) {
        }
      });
    auto got = p2pWebICE(test::within(), server->Host, relay->Host->ID());
    // Tells no list apart from an empty one, and ensures that c.servers holds a number wherever it
    // is dereferenced below.
    ASSERT_EQ(got.has_value(), c.servers.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.servers);
    }
  }
  server->Close();
  relay->Close();
}

// The loop against the js-libp2p relay: it reserves and publishes the dial address, a
// stopped relay shows its error and is logged once, and the end of the loop withdraws the
// address.
TEST(WebLoop, AgainstTheJsRelay) {
  if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
  TH_NEED_JS_PEER();
  test::DataDirFixture data;
  test::TempDir dir;
  auto server = velda::NewNode(Context::background(), dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
  test::JsPeer relay("relay", {"none"});
  std::string quic;
  for (auto& a : relay.hello()["addrs"])
    if (a.get<std::string>().find("/quic-v1") != std::string::npos) quic = a.get<std::string>();
  ASSERT_FALSE(quic.empty());
  test::EnvVar q("TARNHOLD_P2P_WEB_QUIC", quic.c_str());
  // Carries the real relay's peer ID under a made-up host name: the published address has to begin
  // with this text, not with the QUIC address.
  const std::string wss = "/dns4/relay.test/tcp/4443/tls/ws/p2p/" + relay.hello()["peerId"].get<std::string>();
  test::EnvVar w("TARNHOLD_P2P_WEB_WSS", wss.c_str());
  // Passes on the test clock at the real time: the relay's expiry times are real ones.
  TestClock tc(now());
  setClock(&tc);
  {
    auto transport = std::make_shared<velda::Transport>();
    auto ctx = Context::withCancel(Context::background());
    std::thread loop([&] { p2pWebLoop(ctx, server->Host, transport); });
    ASSERT_TRUE(eventually([&] { return p2pWebIsReserved(); })) << data.readFile("tarnhold.log");
    EXPECT_EQ(p2pWebAddr(server->Host), wss + "/p2p-circuit/webrtc/p2p/" + server->Host->ID().toString());
    EXPECT_EQ(p2pWebErr(), "");

    // Ends the loop on every way out from here on, a failed ASSERT included, since destroying a
    // joinable std::thread terminates the process. Declared after loop and transport, it is
    // destroyed before them.
    struct Join {
      Ctx ctx;
      std::thread& t;
      ~Join() {
        ctx->cancel();
        if (t.joinable()) t.join();
      }
    } join{ctx, loop};
    relay.call({{"op", "halt"}});
    const auto relayID = libp2p::PeerId::parse(relay.hello()["peerId"].get<std::string>());
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(eventually([&] { return p2pWebNextNanos() != 0; }));
      int64_t next = p2pWebNextNanos();
      // Cuts our side of the connection as well, so that the pass finds it gone and has to dial
      // the halted relay.
      server->Host->Network().closePeer(relayID);
      tc.advance(30s);
      // A dial that is never answered ends at the pass's limit on this clock.
      ASSERT_TRUE(eventually(
          [&] {
            // Checked before the clock is stepped, so time stops moving as soon as the pass is
            // over.
            if (p2pWebNextNanos() != 0 && p2pWebNextNanos() != next) return true;
            tc.advance(1s);
            return false;
          },
          60s));
    }
    EXPECT_FALSE(p2pWebIsReserved());
    EXPECT_EQ(p2pWebAddr(server->Host), "");
    EXPECT_NE(p2pWebErr(), "");
    std::string log = data.readFile("tarnhold.log");
    // Three failed passes, one line.
    EXPECT_EQ(countOf(log, "瀏覽器連線：中繼站連不上"), 1u) << log;
    EXPECT_EQ(countOf(log, "瀏覽器連線：已在中繼站登記"), 1u) << log;
  }
  setClock(nullptr);
  server->Close();
}
