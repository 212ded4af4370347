#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/codec.h"
#include "base/json.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/ping.h"
#include "support/jspeer.h"
#include "support/nattopo.h"
#include "support/tempdir.h"
#include "support/udpblock.h"
#include "support/wait.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/host.h"
#include "veldacore/core/node.h"
#include "veldacore/core/relay_holepunch.h"
#include "veldacore/p2p_fixture.h"

// The node's own hole punching through the relay: the address and message rules in tables,
// dial scheduling and learned candidates under the test clock, the exchange against the js
// stand-in of the makers' relay on loopback, and two of our nodes behind two NAT routers.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using test::errorOf;
using test::eventually;
using test::JsPeer;
using test::NatTopology;
using test::TestPeer;
using test::within;

namespace {

Multiaddr ma(const std::string& s) { return Multiaddr::parse(s); }

std::string addrWith(const JsPeer& js, const std::string& part) {
  for (auto& a : js.hello()["addrs"])
    if (a.get<std::string>().find(part) != std::string::npos) return a.get<std::string>();
  throw std::runtime_error("no address with " + part);
}

velda::NodePtr loopbackNode(const test::TempDir& d) {
  return velda::NewNode(Context::background(), d.path(), {}, {"127.0.0.1", 0, nullptr, false});
}

// A relay address nothing answers at (nothing is sent to it unless a pass publishes).
std::string silentRelay(const TestPeer& p) { return "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + p.text; }
// A record reached only through that relay, so that re-dialling stays on loopback.
velda::PeerRecord circuitRecord(const TestPeer& peer, const TestPeer& relay) {
  return {1, peer.text, {silentRelay(relay) + "/p2p-circuit/p2p/" + peer.text}};
}

// Candidate addresses in these tests come from the globally routable test ranges (or private
// ones): suites using them run only where nothing can leave (a namespace of their own, no
// links, no routes), and dials to them are replaced or stay inside the test's namespaces.
bool sealed(std::string* why) { return NatTopology::available(why); }

template <class F>
auto locked(const std::shared_ptr<velda::relayHolePunch>& h, F f) {
  std::lock_guard l(h->mu);
  return f();
}

struct ClockGuard {
  TestClock c{1'800'000'000};
  ClockGuard() { setClock(&c); }
  ~ClockGuard() { setClock(nullptr); }
};

// A dial that records its peer and, while `hold` is set, waits until it is cleared.
struct FakeDial {
  std::mutex mu;
  std::vector<PeerId> peers;  // guarded by mu
  std::atomic<bool> hold{false};
  void install(const std::shared_ptr<velda::relayHolePunch>& h) {
    std::lock_guard l(h->mu);
    h->dialer = [this](const PeerId& p) {
      {
        std::lock_guard g(mu);
        peers.push_back(p);
      }
      while (hold) std::this_thread::sleep_for(1ms);
      return false;
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return peers.size();
  }
};

bool idle(const std::shared_ptr<velda::relayHolePunch>& h, const PeerId& p) {
  return eventually([&] { return locked(h, [&] { return !h->inFlight.count(p); }); });
}

}  // namespace

TEST(HolePunchRules, DirectQUICCandidates) {
  struct Case {
    const char* addr;
    bool ok;
  } cases[] = {
      {"/ip4/192.168.1.20/udp/4001/quic-v1", true},
      {"/ip4/8.8.8.8/udp/4001/quic-v1", true},
      {"/ip4/1.2.3.2/udp/4001/quic-v1", true},
      {"/ip4/100.64.0.1/udp/4001/quic-v1", true},
      {"/ip4/10.0.0.1/udp/1/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN", true},
      {"/ip4/127.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/169.254.1.1/udp/4001/quic-v1", false},
      {"/ip4/224.0.0.1/udp/4001/quic-v1", false},
      {"/ip4/239.255.255.250/udp/4001/quic-v1", false},
      {"/ip4/169.255.0.1/udp/4001/quic-v1", true},
      {"/ip4/255.255.255.255/udp/4001/quic-v1", false},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", false},
      {"/ip4/8.8.8.8/tcp/4001", false},
      {"/ip4/8.8.8.8/udp/0/quic-v1", false},
      {"/ip6/2001:4860::1/udp/4001/quic-v1", false},
      {"/ip4/8.8.8.8/udp/4001/quic", false},
      {"/ip4/8.8.8.8/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit", false},
      {"/dns4/example.com/udp/4001/quic-v1", false},
  };
  for (auto& c : cases) EXPECT_EQ(velda::isDirectQUICCandidate(std::string(c.addr)), c.ok) << c.addr;
  EXPECT_FALSE(velda::isDirectQUICCandidate(std::string("not an address")));
}

TEST(HolePunchRules, MessagesAndIdentificationReplies) {
  EXPECT_EQ(velda::encodeRelayExchangeRequest({{"/ip4/1.2.3.4/udp/1/quic-v1"}, {"12D3KooWA", "12D3KooWB"}}),
            R"({"addrs":{"/ip4/1.2.3.4/udp/1/quic-v1":true},"neighborPeerId":{"12D3KooWA":true,"12D3KooWB":true}})");
  EXPECT_EQ(velda::encodeRelayExchangeRequest({}), R"({"addrs":{},"neighborPeerId":{}})");
  EXPECT_EQ(velda::encodeIdentificationMessage({"GetPublicMultiAddress", "", ""}), R"({"type":"GetPublicMultiAddress"})");
  EXPECT_EQ(velda::encodeIdentificationMessage({"GetPublicMultiAddress", "ab", "no"}),
            R"({"type":"GetPublicMultiAddress","data":"YWI=","error":"no"})");

  auto reply = [](const std::string& data) {
    return R"({"type":"GetPublicMultiAddress","data":")" + b64Encode(data) + R"("})";
  };
  struct Case {
    std::string reply, want;  // want: the endpoint, or the start of the error text
    bool ok;
  } cases[] = {
      {reply("/ip4/1.2.3.2/udp/4001/quic-v1"), "/ip4/1.2.3.2/udp/4001/quic-v1", true},
      {reply("/ip4/1.2.3.2/udp/4001/quic-v1") + "\n", "/ip4/1.2.3.2/udp/4001/quic-v1", true},
      {reply("/ip4/1.2.3.2/udp/4001/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"),
       "/ip4/1.2.3.2/udp/4001/quic-v1", true},
      {R"({"type":"GetPublicMultiAddress","error":"no endpoint for you"})", "no endpoint for you", false},
      {R"({"error":"down"})", "down", false},
      {reply("/ip4/1.2.3.2/tcp/4001"), "invalid observed direct QUIC endpoint", false},
      {reply("/ip4/127.0.0.1/udp/4001/quic-v1"), "invalid observed direct QUIC endpoint", false},
      {reply("garbage"), "invalid observed direct QUIC endpoint", false},
      {R"({"type":"GetPublicMultiAddress"})", "invalid observed direct QUIC endpoint", false},
      {R"({"type":"GetPublicMultiAddress","data":"!!not base64!!"})", "invalid observed direct QUIC endpoint", false},
      {R"({"type":"Other","data":")" + b64Encode("/ip4/1.2.3.2/udp/4001/quic-v1") + R"("})",
       "unexpected identification response", false},
      {"not json", "decode identification reply: ", false},
      {R"(["GetPublicMultiAddress"])", "identification reply is not a JSON object", false},
      {R"({"type":7})", "identification reply: \"type\" is not a string", false},
      {"", "decode identification reply: ", false},
      // Cut at the read limit: never a whole object.
      {reply("/ip4/1.2.3.2/udp/4001/quic-v1" + std::string(5000, ' ')).substr(0, 4096), "decode identification reply: ",
       false},
      {std::string(100, '[') + std::string(100, ']'), "decode identification reply: ", false},
  };
  for (auto& c : cases) {
    std::string got;
    try {
      got = velda::decodeIdentificationReply(c.reply).toString();
      EXPECT_TRUE(c.ok) << c.reply;
    } catch (const velda::Error& e) {
      got = e.what();
      EXPECT_FALSE(c.ok) << c.reply << ": " << got;
    }
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.reply << ": " << got;
  }
}

TEST(HolePunchRules, PushBodies) {
  TestPeer self, paired, stranger;
  auto isPaired = [&](const PeerId& p) { return p == paired.id; };
  auto key = [](const std::string& addr, const TestPeer& p) { return addr + "/p2p/" + p.text; };
  auto parse = [&](const std::string& body) { return velda::parseRelayAddressUpdate(body, self.id, isPaired); };
  auto object = [&](int n, const TestPeer& p) {
    Json j = Json::object();
    for (int i = 0; i < n; i++) j[key("/ip4/1.2.3.4/udp/" + std::to_string(i + 1) + "/quic-v1", p)] = true;
    return j;
  };

  // One of each kind: only the paired peer's direct QUIC candidates are kept.
  Json j = Json::object();
  j[key("/ip4/192.168.1.20/udp/4001/quic-v1", paired)] = true;
  j[key("/ip4/1.2.3.4/udp/4001/quic-v1", paired)] = Json::array({1, 2});
  j[key("/ip4/127.0.0.1/udp/4001/quic-v1", paired)] = true;
  j[key("/ip4/169.254.3.3/udp/4001/quic-v1", paired)] = true;
  j[key("/ip4/1.2.3.4/tcp/4001", paired)] = true;
  j[key("/ip4/1.2.3.4/udp/0/quic-v1", paired)] = true;
  j[key("/ip6/2001:4860::1/udp/4001/quic-v1", paired)] = true;
  j[key("/ip4/1.2.3.4/udp/9/quic-v1/p2p/" + stranger.text + "/p2p-circuit", paired)] = true;
  j[key("/ip4/1.2.3.4/udp/9/quic-v1/p2p/" + stranger.text + "/p2p-circuit/p2p/" + stranger.text + "/p2p-circuit", paired)] = true;
  j["/p2p/" + paired.text] = true;
  j[key("/ip4/1.2.3.5/udp/4001/quic-v1", self)] = true;
  j[key("/ip4/1.2.3.6/udp/4001/quic-v1", stranger)] = true;
  j["/ip4/1.2.3.7/udp/4001/quic-v1"] = true;
  j["not a multiaddr"] = true;
  j[""] = {{"deep", {{"er", nullptr}}}};
  auto got = parse(j.dump());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  std::vector<Multiaddr> want{ma("/ip4/1.2.3.4/udp/4001/quic-v1"), ma("/ip4/192.168.1.20/udp/4001/quic-v1")};
  auto kept = got->at(paired.id);
  std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.toString() < b.toString(); });
  EXPECT_EQ(kept, want);

  // Limits: 32 candidates per peer, 256 keys per push.
  got = parse(object(40, paired).dump());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at(paired.id).size(), velda::kRelayPushMaxPerPeer);
  EXPECT_TRUE(parse(object(256, paired).dump()));
  EXPECT_FALSE(parse(object(257, paired).dump()));
  EXPECT_FALSE(parse(object(10000, paired).dump()));
  // Not one object: refused whole.
  for (std::string bad : {std::string("[1,2]"), std::string("\"x\""), std::string("{"), std::string("{} {}"),
                          std::string(200, '[') + std::string(200, ']'),
                          "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"})
    EXPECT_FALSE(parse(bad)) << bad.substr(0, 40);
  got = parse("{}");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

namespace {

class HolePunchNode : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sealed(&why)) GTEST_SKIP() << why;
    a = loopbackNode(da);
  }
  void TearDown() override {
    if (stop) stop();
    if (a) a->Close();
  }
  std::shared_ptr<velda::relayHolePunch> start(const std::string& ident = "") {
    stop = a->StartRelayHolePunch(Context::background(), silentRelay(relay), ident);
    return a->holePunching();
  }
  test::TempDir da;
  velda::NodePtr a;
  TestPeer relay;
  std::function<void()> stop;
};

}  // namespace

TEST_F(HolePunchNode, StartRulesAndStop) {
  const std::string own = a->Host->ID().toString();
  TestPeer ident;
  struct Case {
    std::string relay, ident, err;
  } cases[] = {
      {silentRelay(relay), "garbage", "invalid identification multiaddr: "},
      {silentRelay(relay), "/ip4/127.0.0.1/udp/9/quic-v1", "identification address requires a remote /p2p/<peer-id>"},
      {silentRelay(relay), "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + own, "identification address requires a remote /p2p/<peer-id>"},
      {silentRelay(relay), "/ip4/127.0.0.1/udp/9/quic/p2p/" + ident.text, "identification address must be QUIC v1"},
      {"/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + own, "", "relay cannot be self"},
      {"nonsense", "", "invalid relay multiaddr: "},
  };
  for (auto& c : cases) {
    std::string err = errorOf([&] { a->StartRelayHolePunch(Context::background(), c.relay, c.ident); });
    EXPECT_EQ(err.rfind(c.err, 0), 0u) << c.relay << " " << c.ident << ": " << err;
    EXPECT_FALSE(a->holePunching());
  }

  // Running: the relay protected, both handlers set; a second start refused.
  auto stop1 = a->StartRelayHolePunch(Context::background(), silentRelay(relay), "/ip4/127.0.0.1/udp/9/quic-v1/p2p/" + ident.text);
  EXPECT_TRUE(a->holePunching());
  EXPECT_TRUE(a->Host->connManager().isProtected(relay.id, velda::kTagRelayHolePunch));
  auto protos = a->Host->protocols();
  for (const char* p : {velda::kAddressExchangeProtocol, velda::kAddressExchangeProtocolV100})
    EXPECT_NE(std::find(protos.begin(), protos.end(), p), protos.end()) << p;
  EXPECT_EQ(errorOf([&] { a->StartRelayHolePunch(Context::background(), silentRelay(relay), ""); }),
            "relay hole punching already started");
  // Whether another node's stream of the exchange protocol is taken at all: a stranger's is
  // reset by the handler (at times before the dialler has read the answer), an unknown
  // protocol is refused at negotiation.
  test::TempDir dd;
  auto d = loopbackNode(dd);
  auto offered = [&] {
    d->Host->Connect(within(), {a->Host->ID(), a->Host->listenAddrs()});
    std::string err = errorOf(
        [&] { d->Host->NewStream(within(), a->Host->ID(), {velda::kAddressExchangeProtocol})->reset(0); });
    return err.find("protocols not supported") == std::string::npos;
  };
  EXPECT_TRUE(offered());
  // Stopped (twice is once): all of it undone, and a new start is allowed.
  stop1();
  stop1();
  EXPECT_FALSE(a->holePunching());
  EXPECT_FALSE(a->Host->connManager().isProtected(relay.id, velda::kTagRelayHolePunch));
  protos = a->Host->protocols();
  EXPECT_EQ(std::find(protos.begin(), protos.end(), velda::kAddressExchangeProtocol), protos.end());
  EXPECT_FALSE(offered());
  // The old stop function leaves a newer run alone.
  auto stop2 = a->StartRelayHolePunch(Context::background(), silentRelay(relay), "");
  auto run2 = a->holePunching();
  stop1();
  EXPECT_EQ(a->holePunching(), run2);
  EXPECT_TRUE(a->Host->connManager().isProtected(relay.id, velda::kTagRelayHolePunch));
  EXPECT_TRUE(offered());
  stop2();
  // The caller's context ending stops it as well, all of it, with no stop function called.
  auto ctx = Context::withCancel(Context::background());
  stop = a->StartRelayHolePunch(ctx, silentRelay(relay), "");
  EXPECT_TRUE(offered());
  ctx->cancel();
  EXPECT_TRUE(eventually([&] { return !a->holePunching(); }));
  EXPECT_FALSE(a->Host->connManager().isProtected(relay.id, velda::kTagRelayHolePunch));
  EXPECT_FALSE(offered());
  stop = a->StartRelayHolePunch(Context::background(), silentRelay(relay), "");
  EXPECT_TRUE(a->holePunching());
  d->Close();
}

TEST_F(HolePunchNode, DialSchedulingUnderTheTestClock) {
  auto h = start();
  ClockGuard clock;
  FakeDial fake;
  fake.install(h);
  TestPeer p, q, r, stranger;
  for (auto* peer : {&p, &q, &r}) a->Peers->Add(circuitRecord(*peer, relay));
  auto schedule = [&](const TestPeer& peer) { return h->scheduleDirectDial(peer.id); };

  // Private candidates only: held back until the peer has been relayed for 6 s.
  h->observePeerState(p.id, false, true);
  h->updateRelayCandidates(p.id, {ma("/ip4/192.168.1.20/udp/4001/quic-v1")});
  EXPECT_FALSE(schedule(p));
  clock.c.advance(5s);
  EXPECT_FALSE(schedule(p));
  clock.c.advance(1s);
  fake.hold = true;
  EXPECT_TRUE(schedule(p));
  // Never two dials to one peer at a time.
  EXPECT_FALSE(schedule(p));
  ASSERT_TRUE(eventually([&] { return fake.count() == 1; }));
  fake.hold = false;
  ASSERT_TRUE(idle(h, p.id));
  // The same candidates: again only 6 s after the last attempt; changed ones at once.
  EXPECT_FALSE(schedule(p));
  clock.c.advance(3s);
  h->updateRelayCandidates(p.id, {ma("/ip4/192.168.1.20/udp/4001/quic-v1"), ma("/ip4/192.168.1.21/udp/4001/quic-v1")});
  EXPECT_TRUE(schedule(p));
  ASSERT_TRUE(idle(h, p.id));
  EXPECT_FALSE(schedule(p));
  clock.c.advance(6s);
  EXPECT_TRUE(schedule(p));
  ASSERT_TRUE(idle(h, p.id));

  // One public candidate: at once, however short the relaying.
  h->observePeerState(q.id, false, true);
  h->updateRelayCandidates(q.id, {ma("/ip4/192.168.1.20/udp/4001/quic-v1"), ma("/ip4/1.2.3.4/udp/4001/quic-v1")});
  EXPECT_TRUE(schedule(q));
  // Relaying of unknown length does not hold private candidates back.
  h->updateRelayCandidates(r.id, {ma("/ip4/192.168.1.30/udp/4001/quic-v1")});
  EXPECT_TRUE(schedule(r));
  // Nothing for a peer without candidates or one that is not paired.
  EXPECT_FALSE(h->scheduleDirectDial(stranger.id));
  a->Host->peerstore().addAddr(stranger.id, ma("/ip4/1.2.3.4/udp/4001/quic-v1"), 1min);
  EXPECT_FALSE(h->scheduleDirectDial(stranger.id));
  ASSERT_TRUE(idle(h, q.id) && idle(h, r.id));
  {
    std::lock_guard l(fake.mu);
    // q's and r's dials run side by side, so they may be recorded in either order.
    ASSERT_EQ(fake.peers.size(), 5u);
    EXPECT_EQ(std::vector<PeerId>(fake.peers.begin(), fake.peers.begin() + 3), (std::vector<PeerId>{p.id, p.id, p.id}));
    std::vector<PeerId> last{fake.peers[3], fake.peers[4]}, want{q.id, r.id};
    EXPECT_TRUE(std::is_permutation(last.begin(), last.end(), want.begin()));
  }

  // A dial that fails, by its answer or by an exception, clears the mark and wakes the loop:
  // the next pass comes before any tick (the test clock holds them back).
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws);
    TestPeer s;
    a->Peers->Add(circuitRecord(s, relay));
    h->updateRelayCandidates(s.id, {ma("/ip4/1.2.3.9/udp/4001/quic-v1")});
    auto hold = std::make_shared<std::atomic<bool>>(true), started = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard l(h->mu);
      h->dialer = [hold, started, throws](const PeerId&) -> bool {
        *started = true;
        while (*hold) std::this_thread::sleep_for(1ms);
        if (throws) throw velda::Error("dial failed");
        return false;
      };
    }
    ASSERT_TRUE(schedule(s));
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    uint64_t before = locked(h, [&] { return h->passes; });
    *hold = false;
    ASSERT_TRUE(idle(h, s.id));
    EXPECT_TRUE(eventually([&] { return locked(h, [&] { return h->passes; }) > before; }));
  }
}

TEST_F(HolePunchNode, LearnedCandidatesLeaveByTheirRules) {
  auto h = start();
  ClockGuard clock;
  TestPeer p;
  velda::PeerRecord rec{1, p.text, {"/ip4/5.6.7.8/udp/4001/quic-v1/p2p/" + p.text}};
  a->Peers->Add(rec);
  velda::trackAddresses(a->Host, rec);
  auto has = [&](const std::string& addr) {
    auto all = a->Host->peerstore().addrs(p.id);
    return std::find(all.begin(), all.end(), ma(addr)) != all.end();
  };
  const std::string pub = "/ip4/1.2.3.4/udp/4001/quic-v1", priv = "/ip4/192.168.1.20/udp/4001/quic-v1",
                    configured = "/ip4/5.6.7.8/udp/4001/quic-v1", next = "/ip4/1.2.3.5/udp/4001/quic-v1";
  h->updateRelayCandidates(p.id, {ma(pub), ma(priv), ma(configured)});
  EXPECT_TRUE(has(pub) && has(priv) && has(configured));
  // The next push drops all three: the public one goes at once, the private one stays until
  // its 3 minutes are over, the one of the paired record stays for good.
  h->updateRelayCandidates(p.id, {ma(next)});
  EXPECT_FALSE(has(pub));
  EXPECT_TRUE(has(priv) && has(configured) && has(next));
  EXPECT_EQ(locked(h, [&] { return h->relayLearned[p.id]; }), std::set<std::string>{next});
  clock.c.advance(3min + 1s);
  EXPECT_FALSE(has(priv));
  EXPECT_FALSE(has(next));
  EXPECT_TRUE(has(configured));
}

TEST_F(HolePunchNode, PairingWakesTheLoop) {
  auto h = start();
  // The test clock holds the 3 s ticks back: every pass after the first comes from a wake-up.
  ClockGuard clock;
  auto passes = [&] { return locked(h, [&] { return h->passes; }); };
  ASSERT_TRUE(eventually([&] { return passes() >= 1; }));
  uint64_t before = passes();
  TestPeer p;
  a->onPaired("not a peer id");
  a->onPaired(p.text);
  ASSERT_TRUE(eventually([&] { return passes() == before + 1; }));
  // Two in a row: one or two passes, the second wake-up merged when the first is pending.
  a->onPaired(p.text);
  a->onPaired(p.text);
  ASSERT_TRUE(eventually([&] { return passes() >= before + 2; }));
  EXPECT_LE(passes(), before + 3);
}

namespace {

// The js stand-in of the makers' relay on loopback, our nodes A and B each holding a
// reservation there, and A paired with B by its circuit-only code: the two reach each other
// only through the relay. Only A runs the hole punching, with its dials replaced, so nothing
// is sent anywhere but to loopback.
class HolePunchExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!sealed(&why)) GTEST_SKIP() << why;
    TH_NEED_JS_PEER();
    relay = std::make_unique<JsPeer>("makers");
    relayAddr = addrWith(*relay, "/quic-v1");
    a = loopbackNode(da);
    b = loopbackNode(db);
    // Re-dialling tries the direct path of a peer held through the relay: it is blocked.
    test::blockUdpBetween(*a->Host->listenAddrs().at(0).udpPort(), *b->Host->listenAddrs().at(0).udpPort());
    a->UseRelay(within(), relayAddr);
    b->UseRelay(within(), relayAddr);
    bid = b->Host->ID();
    a->Pair(within(), b->Code());
    b->Pair(within(), a->Code());
    ASSERT_TRUE(eventually([&] { return transportOf(a, bid.toString()) == "relay"; }, 30s));
  }
  void TearDown() override {
    if (stop) stop();
    for (auto* n : {&a, &b, &d})
      if (*n) (*n)->Close();
  }
  std::shared_ptr<velda::relayHolePunch> start(const std::string& ident) {
    stop = a->StartRelayHolePunch(Context::background(), relayAddr, ident);
    auto h = a->holePunching();
    fake.install(h);
    return h;
  }
  static std::string transportOf(const velda::NodePtr& n, const std::string& id) {
    for (auto& s : n->Status())
      if (s.ID == id) return s.Transport;
    return "";
  }
  Json log() { return relay->result({{"op", "log"}}); }
  std::vector<Json> publications() {
    std::vector<Json> out;
    Json all = log();
    for (auto& p : all["publications"])
      if (p["peer"] == a->Host->ID().toString()) out.push_back(p);
    return out;
  }
  size_t queries() { return log()["queries"].size(); }
  std::string push(const std::string& body, const std::string& protocol = velda::kAddressExchangeProtocol) {
    return relay->result({{"op", "push"}, {"peer", a->Host->ID().toString()}, {"body", body}, {"protocol", protocol}})
        .get<std::string>();
  }
  std::vector<Multiaddr> candidatesOfB() {
    std::vector<Multiaddr> out;
    for (auto& m : a->Host->peerstore().addrs(bid))
      if (velda::isDirectQUICCandidate(m)) out.push_back(m);
    return out;
  }
  std::string keyOfB(const std::string& addr) { return addr + "/p2p/" + bid.toString(); }

  std::unique_ptr<JsPeer> relay;
  std::string relayAddr;
  test::TempDir da, db, dd;
  velda::NodePtr a, b, d;
  PeerId bid;
  FakeDial fake;
  std::function<void()> stop;
};

}  // namespace

TEST_F(HolePunchExchange, PublishesNeighboursInNeedAndTheIdentifiedEndpoint) {
  // C is paired but unreachable (a circuit through a relay that holds no slot for it); D is
  // paired and directly connected.
  TestPeer c;
  a->Peers->Add({1, c.text, {relayAddr + "/p2p-circuit/p2p/" + c.text}});
  d = loopbackNode(dd);
  a->Peers->Add({1, d->Host->ID().toString(), {d->Host->listenAddrs().at(0).toString() + "/p2p/" + d->Host->ID().toString()}});
  a->Dial(within(), d->Host->ID().toString());
  ASSERT_EQ(transportOf(a, d->Host->ID().toString()), "direct QUIC");

  // The identification server fails first: the pass publishes without an endpoint.
  relay->result({{"op", "ident"}, {"mode", "error"}, {"text", "no endpoint now"}});
  start(relayAddr);
  ASSERT_TRUE(eventually([&] { return publications().size() >= 1; }, 30s));
  auto first = publications()[0];
  EXPECT_EQ(first["neighbours"], Json::array({bid.toString()}));
  EXPECT_EQ(first["addrs"], Json::array());  // loopback addresses are no candidates
  EXPECT_EQ(queries(), 1u);
  // The next pass asks again, and the endpoint joins the candidates.
  const std::string endpoint = "/ip4/1.2.3.2/udp/4001/quic-v1";
  relay->result({{"op", "ident"}, {"mode", "text"}, {"text", endpoint}});
  ASSERT_TRUE(eventually([&] { return publications().size() >= 2; }, 30s));
  EXPECT_EQ(publications()[1]["addrs"], Json::array({endpoint}));
  EXPECT_EQ(queries(), 2u);
  // Within 30 s it is used again without asking; publications keep their 2 s pause.
  ASSERT_TRUE(eventually([&] { return publications().size() >= 3; }, 30s));
  auto pubs = publications();
  EXPECT_EQ(pubs[2]["addrs"], Json::array({endpoint}));
  EXPECT_EQ(queries(), 2u);
  for (size_t i = 1; i < pubs.size(); i++)
    EXPECT_GE(pubs[i]["at"].get<int64_t>() - pubs[i - 1]["at"].get<int64_t>(), 1900) << i;
}

TEST_F(HolePunchExchange, WithoutIdentificationNoQueryAndOneDialAtATime) {
  auto h = start("");
  ASSERT_TRUE(eventually([&] { return publications().size() >= 1; }, 30s));
  EXPECT_EQ(queries(), 0u);
  // A public candidate for B: dialled at once, and held in flight.
  fake.hold = true;
  EXPECT_EQ(push(Json{{keyOfB("/ip4/1.2.3.4/udp/4001/quic-v1"), true}}.dump()), "closed");
  ASSERT_TRUE(eventually([&] { return fake.count() == 1; }));
  int64_t published = locked(h, [&] { return h->lastPublish; });
  int64_t woken = th::clock().nowNanos();
  uint64_t passes = locked(h, [&] { return h->passes; });
  a->onPaired(bid.toString());
  ASSERT_TRUE(eventually([&] { return locked(h, [&] { return h->passes; }) > passes; }));
  // That pass scheduled B again and was refused: one dial still.
  EXPECT_EQ(fake.count(), 1u);
  // It came within the publication pause (unless the machine is slower than that), so it did
  // not publish again.
  if (th::clock().nowNanos() - published < 2'000'000'000 && woken - published < 2'000'000'000) {
    EXPECT_EQ(locked(h, [&] { return h->lastPublish; }), published);
  }
  fake.hold = false;
  ASSERT_TRUE(idle(h, bid));
}

TEST_F(HolePunchExchange, PushesAreTakenByTheirRules) {
  start("");
  // A push from another peer is reset before it is read.
  d = loopbackNode(dd);
  d->Host->Connect(within(), {a->Host->ID(), a->Host->listenAddrs()});
  EXPECT_ANY_THROW({
    auto s = d->Host->NewStream(within(), a->Host->ID(), {velda::kAddressExchangeProtocol});
    s->write(within(), Json{{keyOfB("/ip4/1.2.3.4/udp/4001/quic-v1"), true}}.dump());
    s->closeWrite();
    char buf[16];
    while (s->read(within(), buf, sizeof(buf)) > 0) {
    }
  });
  // Too many keys, an empty body or one over the limit: nothing is taken.
  Json many = Json::object();
  for (int i = 0; i < 257; i++) many[keyOfB("/ip4/1.2.3.4/udp/" + std::to_string(i + 1) + "/quic-v1")] = true;
  for (std::string body : {many.dump(), std::string(), std::string(velda::kRelayPushLimit + 1, ' '),
                           "[" + std::string(50, '['), "{\"" + keyOfB("/ip4/1.2.3.4/udp/1/quic-v1") + "\":" + std::string(100, '[')})
    push(body);
  EXPECT_TRUE(candidatesOfB().empty());
  // 40 good candidates (and some that are not): 32 kept, over either protocol id.
  Json forty = Json::object();
  for (int i = 0; i < 40; i++) forty[keyOfB("/ip4/1.2.3.4/udp/" + std::to_string(i + 1) + "/quic-v1")] = true;
  forty[keyOfB("/ip4/127.0.0.1/udp/1/quic-v1")] = true;
  forty["/ip4/1.2.3.4/udp/1/quic-v1/p2p/" + a->Host->ID().toString()] = true;
  EXPECT_EQ(push(forty.dump(), velda::kAddressExchangeProtocolV100), "closed");
  ASSERT_TRUE(eventually([&] { return candidatesOfB().size() == velda::kRelayPushMaxPerPeer; }));
  EXPECT_TRUE(a->Host->peerstore().addrs(a->Host->ID()).empty());
  ASSERT_TRUE(eventually([&] { return fake.count() >= 1; }));
}

namespace {

// Our nodes at home and away, each behind its router, and the makers' relay on the wan.
class HolePunchNat : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NatTopology::available(&why)) GTEST_SKIP() << why;
    TH_NEED_JS_PEER();
  }
  void TearDown() override {
    for (auto& s : stops) s();
    for (auto& n : nodes) n->Close();
  }
  void build(NatTopology::Mapping m) {
    topo = std::make_unique<NatTopology>(m);
    relay = std::make_unique<JsPeer>("makers", std::vector<std::string>{"/ip4/0.0.0.0/udp/0/quic-v1"});
    for (auto s : {NatTopology::Home, NatTopology::Away}) {
      velda::NodePtr n;
      topo->in(s, NatTopology::Host, [&] {
        n = velda::NewNode(Context::background(), dirs[s].path(), {}, {NatTopology::hostAddr(s), 0, nullptr, false});
      });
      nodes.push_back(n);
    }
    for (auto s : {NatTopology::Home, NatTopology::Away}) nodes[s]->UseRelay(within(30s), relayAddr(s));
  }
  // The relay listens on every interface: its port at the wan address facing the site.
  std::string relayAddr(NatTopology::Site s) {
    return NatTopology::wanQuicAddr(s, relay->hello()["addrs"].get<std::vector<std::string>>()) + "/p2p/" +
           relay->hello()["peerId"].get<std::string>();
  }
  void startBoth() {
    for (auto s : {NatTopology::Home, NatTopology::Away}) {
      stops.push_back(nodes[s]->StartRelayHolePunch(Context::background(), relayAddr(s), relayAddr(s)));
      auto h = nodes[s]->holePunching();
      std::lock_guard l(h->mu);
      h->onDial = [this, s](const PeerId&) {
        std::lock_guard g(mu);
        dials[s].push_back(std::chrono::steady_clock::now());
      };
    }
  }
  void pairBoth() {
    auto codeA = nodes[0]->Code(), codeB = nodes[1]->Code();
    nodes[0]->Pair(within(), codeB);
    nodes[1]->Pair(within(), codeA);
  }
  std::string transport(int from, int to) {
    for (auto& st : nodes[from]->Status())
      if (st.ID == nodes[to]->Host->ID().toString()) return st.Transport;
    return "";
  }
  ConnPtr directConn(int from, int to) {
    for (auto& c : nodes[from]->Host->Network().connsToPeer(nodes[to]->Host->ID()))
      if (velda::isDirectConn(c)) return c;
    return nullptr;
  }

  std::unique_ptr<NatTopology> topo;
  std::unique_ptr<JsPeer> relay;
  test::TempDir dirs[2];
  std::vector<velda::NodePtr> nodes;
  std::vector<std::function<void()>> stops;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> dials[2];  // guarded by mu
};

}  // namespace

TEST_F(HolePunchNat, ConeNatsGetADirectConnection) {
  build(NatTopology::Cone);
  startBoth();
  auto paired = std::chrono::steady_clock::now();
  pairBoth();
  ASSERT_TRUE(eventually([&] { return transport(0, 1) == "direct QUIC" && transport(1, 0) == "direct QUIC"; }, 60s))
      << transport(0, 1) << " / " << transport(1, 0);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - paired);
  std::cout << "direct after " << took.count() << " ms\n";
  // A published the endpoint its router maps its socket to, as the identification server saw it.
  std::string mapped = "/ip4/" + NatTopology::routerWan(NatTopology::Home) + "/udp/" +
                       std::to_string(*nodes[0]->Host->listenAddrs().at(0).udpPort()) + "/quic-v1";
  bool found = false;
  Json log = relay->result({{"op", "log"}});
  for (auto& p : log["publications"])
    if (p["peer"] == nodes[0]->Host->ID().toString())
      for (auto& addr : p["addrs"]) found = found || addr == mapped;
  EXPECT_TRUE(found) << log.dump();
  // The direct connection runs between the routers and carries datagrams.
  auto c = directConn(1, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->remoteMultiaddr().ip4(), NatTopology::routerWan(NatTopology::Home));
  auto back = directConn(0, 1);
  ASSERT_TRUE(back);
  back->AcceptDatagrams(true);  // the test reads what arrives there
  std::string got;
  ASSERT_TRUE(eventually([&] {
    c->SendDatagram("over the punched path");
    try {
      got = back->ReceiveDatagram(within(200ms));
    } catch (const std::exception&) {
    }
    return !got.empty();
  }));
  EXPECT_EQ(got, "over the punched path");
}

TEST_F(HolePunchNat, SymmetricNatsStayRelayed) {
  build(NatTopology::Symmetric);
  startBoth();
  pairBoth();
  ASSERT_TRUE(eventually([&] { return transport(0, 1) == "relay" && transport(1, 0) == "relay"; }, 30s));
  // Dials come and fail; at most one per 6 s per peer.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return dials[0].size() >= 2 && dials[1].size() >= 2;
  }, 60s));
  EXPECT_EQ(transport(0, 1), "relay");
  EXPECT_EQ(transport(1, 0), "relay");
  {
    std::lock_guard l(mu);
    for (auto& side : dials)
      for (size_t i = 1; i < side.size(); i++) EXPECT_GE(side[i] - side[i - 1], 5900ms) << i;
  }
  // The relayed connection still carries streams.
  auto s = nodes[1]->Host->NewStream(WithAllowLimitedConn(within(), "test"), nodes[0]->Host->ID(), {kPingProtocol});
  EXPECT_TRUE(velda::isCircuitConn(s->conn()));
  std::string out(32, 'p'), in(32, '\0');
  s->write(within(), out);
  for (size_t got = 0; got < in.size();) {
    size_t k = s->read(within(), in.data() + got, in.size() - got);
    ASSERT_GT(k, 0u);
    got += k;
  }
  EXPECT_EQ(in, out);
  s->reset(0);
}
