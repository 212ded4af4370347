#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "remote/p2p.h"
#include "remote/seams.h"
#include "server/config.h"
#include "support/count.h"
#include "support/env.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// The relay reservation: the renewal arithmetic and the record rules in tables, the attempt
// through a replaceable reserve operation, the keeper against the js-libp2p relay, and the
// server's relay loop under the test clock.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::JsPeer;
using th::test::countOf;
using th::test::errorOf;
using th::test::eventually;
using th::test::within;

namespace {

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
  }
  velda::NodePtr node(const test::TempDir& d) {
    return velda::NewNode(Context::background(), d.path(), {}, {"127.0.0.1", 0, nullptr, false});
  }
};

class RelayKeeper : public Relay {
 protected:
  void SetUp() override {
    Relay::SetUp();
    if (IsSkipped()) return;
    TH_NEED_JS_PEER();
  }
};

std::string addrWith(const JsPeer& js, const std::string& part) {
  for (auto& a : js.hello()["addrs"])
    if (a.get<std::string>().find(part) != std::string::npos) return a.get<std::string>();
  throw std::runtime_error("no address with " + part);
}

bool holdsCircuit(const velda::NodePtr& n, const std::string& circuit) {
  auto rec = n->PairingInfo();
  return std::find(rec.Addrs.begin(), rec.Addrs.end(), circuit) != rec.Addrs.end();
}

}  // namespace

TEST(RelayRules, RenewalDelay) {
  struct Case {
    std::chrono::nanoseconds remaining, delay;
  } cases[] = {{1h, 300s}, {4min, 180s}, {90s, 72s}, {1s, 800ms}, {0s, 0s}, {-5s, -5s}, {4ns, 4ns}, {121s, 61s}};
  for (auto& c : cases) EXPECT_EQ(velda::relayRenewalDelay(c.remaining), c.delay) << c.remaining.count();
}

TEST(RelayRules, RelayAddresses) {
  test::TestPeer self, relay;
  struct Case {
    std::string text, err;
  } cases[] = {
      {"/ip4/1.2.3.4/udp/4001/quic/p2p/" + relay.text, "relay address must use QUIC v1"},
      {"/ip4/1.2.3.4/udp/4001/quic-v1", "relay multiaddr needs /p2p/<relay-id>: "},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + self.text, "relay cannot be self"},
      {"garbage", "invalid relay multiaddr: "},
      {"/ip4/1.2.3.4/udp/4001/quic-v1/p2p/" + relay.text, ""},
  };
  for (auto& c : cases) {
    std::string err = errorOf([&] { velda::parseRelayAddr(self.id, c.text); });
    if (c.err.empty()) {
      EXPECT_EQ(err, "(no error)");
      auto r = velda::parseRelayAddr(self.id, c.text);
      EXPECT_EQ(r.id, relay.id);
      EXPECT_EQ(r.addrs, std::vector<Multiaddr>{Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1")});
    } else {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.text << ": " << err;
    }
  }
  Json j = velda::relayHealthJson({false, true, 1'700'000'000'500'000'000, 0, "", nullptr});
  EXPECT_EQ(j.dump(), R"({"connected":false,"reservation_active":true,"reservation_expires":"2023-11-14T22:13:20.5Z",)"
                      R"("last_reserved_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(velda::relayHealthJson({.LastError = "x"})["last_error"], "x");
}

TEST_F(Relay, AttemptsThroughAReplaceableReserve) {
  test::TempDir da, db;
  auto a = node(da), relay = node(db);
  const std::string relayAddr = relay->Host->listenAddrs().at(0).toString() + "/p2p/" + relay->Host->ID().toString();
  auto r = velda::parseRelayAddr(*a, relayAddr);
  velda::relayReservationState state;
  int calls = 0;
  int64_t expiry = 0;  // Unix seconds the reserve operation answers
  bool dropConn = false;
  velda::ReserveFn reserve = [&](const Ctx&, const HostPtr& h, const AddrInfo& info) {
    calls++;
    if (dropConn) {
      h->Network().closePeer(info.id);
      for (auto& c : h->Network().connsToPeer(info.id)) eventually([&] { return c->isClosed(); });
    }
    if (expiry < 0) throw Error("boom");
    Reservation res;
    res.expiration = expiry;
    return res;
  };
  auto attempt = [&] { return errorOf([&] { a->ensureRelayReservationWithReserve(within(), r.id, r.addrs, state, relayAddr, reserve); }); };
  const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + a->Host->ID().toString();

  // One hour: connected, reserved, renewed after 300 s, the circuit in our record.
  expiry = now() + 3600;
  EXPECT_EQ(attempt(), "(no error)");
  ASSERT_TRUE(state.conn);
  EXPECT_EQ(state.expires, expiry * 1'000'000'000);
  EXPECT_NEAR(double(state.renewAt - th::clock().nowNanos()) / 1e9, 300, 2);
  EXPECT_TRUE(holdsCircuit(a, circuit));
  // Held and not due: nothing is asked.
  EXPECT_EQ(attempt(), "(no error)");
  EXPECT_EQ(calls, 1);
  a->recordRelayHealth(state, "");
  auto st = a->RelayStatus(relayAddr);
  EXPECT_TRUE(st.ReservationActive);
  EXPECT_TRUE(st.Connected);
  int64_t reservedAt = st.LastReservedAt;
  EXPECT_GT(reservedAt, 0);
  // The same reservation recorded again leaves the time; a new expiry moves it.
  a->recordRelayHealth(state, "");
  EXPECT_EQ(a->RelayStatus(relayAddr).LastReservedAt, reservedAt);
  ASSERT_TRUE(eventually([&] { return th::clock().nowNanos() > reservedAt; }));
  state.expires += 1'000'000'000;
  a->recordRelayHealth(state, "");
  EXPECT_GT(a->RelayStatus(relayAddr).LastReservedAt, reservedAt);
  reservedAt = a->RelayStatus(relayAddr).LastReservedAt;

  // Failures, each leaving the state empty; an expiry years ahead is fine.
  struct Case {
    int64_t expiry;
    bool drop;
    std::string err;
  } cases[] = {
      {-1, false, "reserve relay: boom"},
      {0, false, "relay reservation expired"},
      {now() - 5, false, "relay reservation expired"},
      {now() + 3600, true, "relay transport changed during reservation"},
      {now() + 20 * 365 * 86400LL, false, ""},
      {INT64_MAX, false, ""},
  };
  for (auto& c : cases) {
    state.reset();
    expiry = c.expiry;
    dropConn = c.drop;
    std::string err = attempt();
    EXPECT_EQ(err, c.err.empty() ? "(no error)" : c.err) << c.expiry;
    EXPECT_EQ(bool(state.conn), c.err.empty()) << c.expiry;
    if (c.err.empty()) {
      EXPECT_NEAR(double(state.renewAt - th::clock().nowNanos()) / 1e9, 300, 2);
    }
  }
  // A recorded failure: the error shows, the reservation is gone, the times and the circuit
  // address stay.
  a->recordRelayHealth(state, "reserve relay: boom");
  st = a->RelayStatus(relayAddr);
  EXPECT_EQ(st.LastError, "reserve relay: boom");
  EXPECT_FALSE(st.ReservationActive);
  EXPECT_EQ(st.LastReservedAt, reservedAt);
  EXPECT_TRUE(holdsCircuit(a, circuit));

  // The status of addresses the server might be given.
  auto empty = a->RelayStatus("");
  EXPECT_EQ(velda::relayHealthJson(empty), velda::relayHealthJson(velda::RelayHealth{}));
  auto bad = a->RelayStatus("not an address");
  EXPECT_EQ(bad.LastError, "invalid configured relay address");
  EXPECT_FALSE(bad.Connected || bad.ReservationActive || bad.LastReservedAt || bad.ReservationExpires);
  EXPECT_EQ(a->RelayStatus("/ip4/1.2.3.4/udp/1/quic-v1").LastError, "invalid configured relay peer");
  a->Close();
  relay->Close();
}

TEST_F(RelayKeeper, ReservationKeptThroughDropsAndFailures) {
  test::TempDir dir;
  auto n = node(dir);
  std::optional<JsPeer> relay;
  relay.emplace("relay", std::vector<std::string>{"none"});
  const std::string relayAddr = addrWith(*relay, "/quic-v1");
  PeerId rid = *Multiaddr::parse(relayAddr).peerId();
  const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + n->Host->ID().toString();
  auto ctx = Context::withCancel(Context::background());
  n->UseRelay(ctx, relayAddr);
  EXPECT_TRUE(holdsCircuit(n, circuit));
  EXPECT_TRUE(n->Host->connManager().isProtected(rid, velda::kTagRelayTransport));
  auto st = n->RelayStatus(relayAddr);
  EXPECT_TRUE(st.ReservationActive);
  EXPECT_EQ(st.LastError, "");

  // A js peer reaches our node through the circuit address of our code.
  JsPeer phone("client", {"", "tls"});
  phone.result({{"op", "ping"}, {"addr", circuit}});

  // The relay drops us: the keeper connects and reserves again on the new connection.
  int64_t before = st.LastReservedAt;
  auto t0 = std::chrono::steady_clock::now();
  relay->result({{"op", "hangUp"}, {"peer", n->Host->ID().toString()}});
  ASSERT_TRUE(eventually([&] {
    auto s = n->RelayStatus(relayAddr);
    return s.ReservationActive && s.LastReservedAt != before;
  }));
  std::printf("re-reserved %.0f ms after the drop\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  phone.result({{"op", "ping"}, {"addr", circuit}});

  // A second UseRelay on the same node works beside the first.
  auto ctx2 = Context::withCancel(Context::background());
  n->UseRelay(ctx2, relayAddr);
  ctx2->cancel();

  // The relay goes away: the failure shows, the circuit address stays in our record.
  relay.reset();
  ASSERT_TRUE(eventually([&] {
    auto s = n->RelayStatus(relayAddr);
    return !s.ReservationActive && !s.LastError.empty();
  }, 40s));
  EXPECT_TRUE(holdsCircuit(n, circuit));
  // Every keeper gone, the protection goes with them.
  ctx->cancel();
  EXPECT_TRUE(eventually([&] { return !n->Host->connManager().isProtected(rid, velda::kTagRelayTransport); }));
  n->Close();
}

TEST_F(RelayKeeper, ConnectionEventsWithinTheDebounceGiveOneAttempt) {
  test::TempDir dir, dirOther;
  auto n = node(dir), other = node(dirOther);
  JsPeer relay("relay", {"none"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  auto r = velda::parseRelayAddr(*n, relayAddr);
  const std::string me = n->Host->ID().toString();
  auto reserves = [&] { return relay.result({{"op", "reserves"}, {"peer", me}}).get<int>(); };
  // The keeper's tick and debounce on the test clock (at the real time: the relay's expiry
  // times are real ones).
  TestClock tc(now());
  struct Restore {
    ~Restore() { setClock(nullptr); }
  } restore;
  setClock(&tc);
  auto ctx = Context::withCancel(Context::background());
  n->UseRelay(ctx, relayAddr);
  ASSERT_EQ(reserves(), 1);
  auto counts = [&] { return n->relayKeeperCounts(); };
  // A notifiee of the test's, registered after the keeper's, sees each event once the
  // keeper's callback has.
  struct Seen {
    std::atomic<int> relay{0}, other{0};
  };
  auto events = std::make_shared<Seen>();
  auto seen = [events, rid = r.id](const ConnPtr& c) { (c->remotePeer() == rid ? events->relay : events->other)++; };
  uint64_t watch = n->Host->Network().notify({seen, seen});
  auto& relayEvents = events->relay;
  auto& otherEvents = events->other;
  auto closeRelay = [&] {
    auto conns = n->Host->Network().connsToPeer(r.id);
    n->Host->Network().closePeer(r.id);
    for (auto& c : conns) ASSERT_TRUE(eventually([&] { return c->isClosed(); }));
  };

  // Another peer's connection opening and closing posts nothing (the first attempt's own
  // connection posted before).
  const uint64_t posted = counts().posts;
  n->Host->Connect(within(), {other->Host->ID(), other->Host->listenAddrs()});
  n->Host->Network().closePeer(other->Host->ID());
  ASSERT_TRUE(eventually([&] { return otherEvents == 2; }));
  EXPECT_EQ(counts().posts, posted);

  // Ten events of the relay within 45 ms, 5 ms apart: closed, opened, … opened.
  const int64_t t0 = tc.nowNanos();
  for (int i = 0; i < 10; i++) {
    if (i) tc.advance(5ms);
    if (i % 2 == 0) closeRelay();
    else n->Host->Connect(within(), {r.id, r.addrs});
    ASSERT_TRUE(eventually([&] { return relayEvents == i + 1; })) << i;
  }
  EXPECT_EQ(counts().posts, posted + 10);
  // One keep pass, 100 ms after the last of them, and none before.
  const int64_t due = t0 + 45'000'000 + 100'000'000;
  ASSERT_TRUE(eventually([&] { return counts().debounceDue == due; }));
  EXPECT_EQ(counts().passes, 0u);
  tc.advance(100ms);
  ASSERT_TRUE(eventually([&] { return counts().passes == 1; }))
      << counts().passes << " " << counts().debounceDue - due << " " << n->RelayStatus(relayAddr).LastError;
  EXPECT_EQ(counts().debounceDue, 0);
  EXPECT_EQ(reserves(), 2);
  EXPECT_TRUE(n->RelayStatus(relayAddr).ReservationActive);

  // A tick between an event (a second connection) and its debounce: a pass at the tick,
  // which reserves on the new connection and leaves the debounce armed, then the debounce's.
  const int64_t tick = counts().nextTick;
  tc.advance(std::chrono::nanoseconds(tick - 50'000'000 - tc.nowNanos()));
  n->Host->Network().dialAddrs(within(), r.id, r.addrs);
  ASSERT_TRUE(eventually([&] { return relayEvents == 11; }));
  ASSERT_TRUE(eventually([&] { return counts().debounceDue == tick + 50'000'000; }));
  EXPECT_EQ(counts().passes, 1u);
  tc.advance(50ms);
  ASSERT_TRUE(eventually([&] { return counts().passes == 2; }));
  EXPECT_EQ(counts().debounceDue, tick + 50'000'000);
  EXPECT_EQ(counts().nextTick, tick + 5'000'000'000);
  EXPECT_EQ(reserves(), 3);
  tc.advance(50ms);
  ASSERT_TRUE(eventually([&] { return counts().passes == 3; }));
  EXPECT_EQ(counts().debounceDue, 0);
  EXPECT_EQ(reserves(), 3);
  EXPECT_TRUE(n->RelayStatus(relayAddr).ReservationActive);
  n->Host->Network().stopNotify(watch);
  ctx->cancel();
  n->Close();
  other->Close();
}

TEST_F(RelayKeeper, ShortReservationsAreRenewedBeforeTheyLapse) {
  test::TempDir dir;
  auto n = node(dir);
  // 12 s reservations: renewed after 9.6 s, at the keeper's 10 s tick.
  JsPeer relay("relay", {"short", "", "12000"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  const std::string me = n->Host->ID().toString();
  const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + me;
  auto reserves = [&] { return relay.result({{"op", "reserves"}, {"peer", me}}).get<int>(); };
  auto ctx = Context::withCancel(Context::background());
  n->UseRelay(ctx, relayAddr);
  JsPeer phone("client", {"", "tls"});
  phone.result({{"op", "ping"}, {"addr", circuit}});
  auto held = n->RelayStatus(relayAddr);
  ASSERT_TRUE(held.ReservationActive);
  for (int renewal = 1; renewal <= 3; renewal++) {
    SCOPED_TRACE(renewal);
    velda::RelayHealth s;
    int count = 0;
    ASSERT_TRUE(eventually([&] {
      s = n->RelayStatus(relayAddr);
      count = reserves();
      // At least one reservation per renewal: on a loaded machine the keeper has been seen to
      // ask once more in between, which costs nothing but a request.
      return s.ReservationExpires > held.ReservationExpires && count >= renewal + 1;
    }, 40s));
    EXPECT_TRUE(s.ReservationActive);
    EXPECT_EQ(s.LastError, "");
    // Renewed while the old reservation still held.
    EXPECT_LT(s.LastReservedAt, held.ReservationExpires);
    EXPECT_GT(s.LastReservedAt, held.LastReservedAt);
    phone.result({{"op", "ping"}, {"addr", circuit}});
    held = s;
  }
  ctx->cancel();
  n->Close();
}

TEST_F(RelayKeeper, RelayBackOnTheSamePortIsReservedAgain) {
  test::TempDir dir;
  auto n = node(dir);
  JsPeer relay("relay", {"none"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + n->Host->ID().toString();
  auto ctx = Context::withCancel(Context::background());
  n->UseRelay(ctx, relayAddr);
  JsPeer phone("client", {"", "tls"});
  phone.result({{"op", "ping"}, {"addr", circuit}});
  const int64_t before = n->RelayStatus(relayAddr).LastReservedAt;

  relay.result({{"op", "halt"}});
  ASSERT_TRUE(eventually([&] {
    auto s = n->RelayStatus(relayAddr);
    return !s.ReservationActive && !s.LastError.empty();
  }, 40s));
  EXPECT_TRUE(holdsCircuit(n, circuit));

  auto addrs = relay.result({{"op", "resume"}});
  ASSERT_NE(std::find(addrs.begin(), addrs.end(), Json(relayAddr)), addrs.end()) << addrs.dump();
  velda::RelayHealth s;
  ASSERT_TRUE(eventually([&] {
    s = n->RelayStatus(relayAddr);
    return s.ReservationActive;
  }, 40s));
  EXPECT_EQ(s.LastError, "");
  EXPECT_GT(s.LastReservedAt, before);
  EXPECT_TRUE(holdsCircuit(n, circuit));
  phone.result({{"op", "ping"}, {"addr", circuit}});
  ctx->cancel();
  n->Close();
}

TEST_F(RelayKeeper, RefusedReservationLeavesNothingRunning) {
  test::TempDir dir;
  auto n = node(dir);
  JsPeer relay("relay", {"refuse"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  PeerId rid = *Multiaddr::parse(relayAddr).peerId();
  std::string err = errorOf([&] { n->UseRelay(Context::background(), relayAddr); });
  EXPECT_EQ(err.rfind("reserve relay: ", 0), 0u) << err;
  EXPECT_FALSE(n->Host->connManager().isProtected(rid, velda::kTagRelayTransport));
  EXPECT_EQ(n->RelayStatus(relayAddr).LastError, err);
  // No circuit address was stored: a loopback-only node has nothing to offer.
  EXPECT_EQ(errorOf([&] { n->Code(); }), "no dialable address; use --advertise");
  n->Close();
}

TEST(RelayLoop, SetUpPausesHealthTicksAndRestart) {
  test::DataDirFixture data;
  TestClock tc(1'800'000'000);
  setClock(&tc);
  constexpr int64_t kS = 1'000'000'000;
  std::mutex mu;
  std::vector<int64_t> attempts;  // guarded by mu
  std::atomic<int> fails{25}, heals{0}, prunes{0};
  std::atomic<bool> active{true};
  P2PRelayOps ops;
  ops.relay = "/ip4/127.0.0.1/udp/4006/quic-v1/p2p/relay";
  ops.useRelay = [&](const Ctx&) {
    {
      std::lock_guard l(mu);
      attempts.push_back(th::clock().nowNanos());
    }
    if (fails-- > 0) throw std::runtime_error("reserve relay: refused");
  };
  ops.status = [&] {
    velda::RelayHealth h;
    h.ReservationActive = active;
    h.LastError = "connect relay: gone";
    return h;
  };
  ops.heal = [&] { heals++; };
  ops.prune = [&] { prunes++; };
  auto ctx = Context::withCancel(Context::background());
  chans().p2pWake.tryTake();
  std::atomic<int> result{-1};
  std::thread t([&] { result = p2pRelayLoop(ctx, ops) ? 1 : 0; });
  auto attemptCount = [&] {
    std::lock_guard l(mu);
    return attempts.size();
  };
  // Waits until the loop waits for its tick at `waiting`, then sets the clock to `to`: the
  // tick runs then and the next one is armed 30 s later.
  auto step = [&](int64_t waiting, int64_t to) {
    EXPECT_TRUE(eventually([&] { return p2pRelayNextNanos() == waiting; }));
    tc.set(to / kS);
  };
  ASSERT_TRUE(eventually([&] { return attemptCount() == 1; }));
  int64_t at = attempts[0];
  // Failures: attempts only at ticks, the delay 30, 60, 120, 240 and then 480 s; the tick
  // just before the due time makes none.
  std::vector<int> gaps{30, 60, 120, 240};
  while (gaps.size() < 25) gaps.push_back(480);
  for (size_t n = 0; n < gaps.size(); n++) {
    const int64_t due = at + int64_t(gaps[n]) * kS;
    if (gaps[n] > 30) {
      step(at + 30 * kS, due - 30 * kS);
      ASSERT_TRUE(eventually([&] { return p2pRelayNextNanos() == due; })) << n;
      EXPECT_EQ(attemptCount(), n + 1) << "early attempt " << n + 2;
    }
    step(due, due);
    ASSERT_TRUE(eventually([&] { return attemptCount() == n + 2; })) << n;
    EXPECT_EQ(attempts[n + 1] - attempts[n], int64_t(gaps[n]) * kS) << n;
    at = due;
  }
  std::string log;
  ASSERT_TRUE(eventually([&] { return log = data.readFile("tarnhold.log"), log.find("Relay 連上了（試了 26 次）") != std::string::npos; }))
      << log;
  const std::string line = "點對點連線：Relay 連不上：reserve relay: refused（節點照常運作，在家與直連不受影響；";
  EXPECT_EQ(countOf(log, line), 3u) << log;
  for (std::string tail : {"30s 後再試，第 1 次）", "8m0s 後再試，第 10 次）", "8m0s 後再試，第 20 次）"})
    EXPECT_NE(log.find(line + tail), std::string::npos) << tail;
  // Up: the error text is cleared and the heal runs (it also ran at every tick).
  EXPECT_EQ(p2pStatus().state, "ready");
  EXPECT_EQ(p2pStatus().error, "");
  EXPECT_TRUE(eventually([&] { return heals.load() == prunes.load() + 1; })) << heals << " " << prunes;
  // The reservation drops: one line at the first tick; a recovery seen before 600 s clears
  // the outage; the next drop restarts the node at the first tick past 600 s.
  const std::string down = "點對點連線：Relay 斷了（connect relay: gone），等它自己接回";
  const std::string restart = "點對點連線：Relay 斷線超過 10 分鐘，重新啟動節點";
  active = false;
  const int64_t dropped = at + 30 * kS;
  step(dropped, dropped);
  step(dropped + 30 * kS, dropped + 300 * kS);
  ASSERT_TRUE(eventually([&] { return p2pRelayNextNanos() == dropped + 330 * kS; }));
  active = true;
  step(dropped + 330 * kS, dropped + 570 * kS);
  ASSERT_TRUE(eventually([&] { return p2pRelayNextNanos() == dropped + 600 * kS; }));
  active = false;
  const int64_t again = dropped + 600 * kS;
  step(again, again);
  step(again + 30 * kS, again + 600 * kS);  // exactly 600 s: not yet
  ASSERT_TRUE(eventually([&] { return p2pRelayNextNanos() == again + 630 * kS; }));
  EXPECT_EQ(result, -1);
  log = data.readFile("tarnhold.log");
  EXPECT_EQ(countOf(log, down), 2u) << log;
  EXPECT_EQ(log.find(restart), std::string::npos);
  step(again + 630 * kS, again + 630 * kS);
  t.join();
  EXPECT_EQ(result, 1);
  EXPECT_NE(data.readFile("tarnhold.log").find(restart), std::string::npos);
  EXPECT_EQ(attemptCount(), 26u);

  // A wake message asks for a restart at once; without a relay nothing is attempted.
  ops.relay = "";
  std::thread t2([&] { result = p2pRelayLoop(ctx, ops) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return p2pRelayNextNanos() != 0; }));
  chans().p2pWake.wake();
  t2.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(attemptCount(), 26u);
  ctx->cancel();
  setClock(nullptr);
}

TEST_F(RelayKeeper, ServerNodeUsesTheConfiguredRelay) {
  JsPeer relay("relay", {"none"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  for (bool withRelay : {false, true}) {
    SCOPED_TRACE(withRelay);
    test::DataDirFixture data;
    test::EnvVar env("TARNHOLD_RELAY", withRelay ? relayAddr.c_str() : nullptr);
    // The namespace holds loopback only: the code carries nothing but the relay circuit.
    auto ctx = Context::withCancel(Context::background());
    std::thread t([&] { p2pRun(ctx); });
    ASSERT_TRUE(eventually([] { return p2pNode() != nullptr; }));
    auto n = p2pNode();
    if (withRelay) {
      ASSERT_TRUE(eventually([&] { return p2pPairingCode().size() > 0; }));
      auto rec = velda::ParsePairingCode(p2pPairingCode());
      EXPECT_EQ(rec.Addrs, std::vector<std::string>{relayAddr + "/p2p-circuit/p2p/" + n->Host->ID().toString()});
      EXPECT_TRUE(n->RelayStatus(relayAddr).ReservationActive);
      EXPECT_EQ(data.readFile("tarnhold.log").find("未設定 Relay"), std::string::npos);
      // The connection reporter runs beside the reservation.
      EXPECT_TRUE(eventually([&] { return !relay.result({{"op", "reports"}}).empty(); }));
      EXPECT_NE(n->connectionReporterNextTick(), 0);
    } else {
      ASSERT_TRUE(eventually([&] { return data.readFile("tarnhold.log").find("點對點連線：未設定 Relay（TARNHOLD_RELAY），只用直接連線") != std::string::npos; }));
      EXPECT_EQ(p2pPairingCode(), "");  // loopback only, no relay: no code
      EXPECT_EQ(n->connectionReporterNextTick(), 0);
    }
    ctx->cancel();
    t.join();
    EXPECT_EQ(n->connectionReporterNextTick(), 0);
  }
}
