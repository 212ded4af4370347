#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/holepunch.h"
#include "base/libp2p/ping.h"
#include "base/libp2p/protobuf.h"
#include "base/libp2p/publicaddr.h"
#include "support/jspeer.h"
#include "support/nattopo.h"
#include "support/wait.h"
#include "veldacore/core/host.h"

// Upgrading a relayed connection to a direct one: the message codec, the public-address test,
// and two hosts behind two NAT routers that reach each other only through a relay.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using test::eventually;
using test::JsPeer;
using test::NatTopology;
using test::within;

TEST(HolePunchMessage, DecodesWithinItsLimits) {
  HolePunchMessage m{HolePunchMessage::CONNECT,
                     {Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1"), Multiaddr::parse("/ip6/2001:4860::1/udp/9/quic-v1")}};
  auto back = HolePunchMessage::decode(m.encode());
  EXPECT_EQ(back.type, HolePunchMessage::CONNECT);
  EXPECT_EQ(back.addrs, m.addrs);
  EXPECT_EQ(HolePunchMessage::decode(HolePunchMessage{HolePunchMessage::SYNC, {}}.encode()).type, HolePunchMessage::SYNC);

  // 1,000 addresses: the first 32 are kept; unreadable ones are left out.
  std::string many;
  pb::putVarint(many, 1, HolePunchMessage::CONNECT);
  pb::putBytes(many, 2, "\xff\xff garbage");
  for (int i = 0; i < 1000; i++) pb::putBytes(many, 2, Multiaddr::parse("/ip4/1.2.3.4/udp/" + std::to_string(i + 1) + "/quic-v1").bytes());
  auto capped = HolePunchMessage::decode(many);
  ASSERT_EQ(capped.addrs.size(), kMaxHolePunchAddrs);
  EXPECT_EQ(capped.addrs[0].toString(), "/ip4/1.2.3.4/udp/1/quic-v1");

  std::string untyped, unknown;
  pb::putBytes(untyped, 2, Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1").bytes());
  pb::putVarint(unknown, 1, 200);
  for (std::string bad : {untyped, unknown, std::string("\x0a\x7f", 2), randomBytes(64) + "\x0a\xff"})
    EXPECT_THROW(HolePunchMessage::decode(bad), Error) << bad.size();

  // Only direct QUIC addresses are offered or dialled, once each, without their /p2p part.
  auto kept = holePunchAddrs({Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN"),
                              Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1"), Multiaddr::parse("/ip4/1.2.3.4/tcp/1"),
                              Multiaddr::parse("/ip4/1.2.3.4/udp/1/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].toString(), "/ip4/1.2.3.4/udp/1/quic-v1");
}

TEST(PublicAddr, Ranges) {
  struct Case {
    const char* addr;
    bool pub;
  } cases[] = {
      {"/ip4/8.8.8.8/udp/1/quic-v1", true},      {"/ip4/1.2.3.2/udp/1/quic-v1", true},
      {"/ip4/192.168.1.20/udp/1/quic-v1", false}, {"/ip4/10.0.0.1/udp/1/quic-v1", false},
      {"/ip4/172.31.255.255/udp/1", false},       {"/ip4/172.32.0.1/udp/1", true},
      {"/ip4/100.64.0.1/udp/1", false},           {"/ip4/100.128.0.1/udp/1", true},
      {"/ip4/127.0.0.1/udp/1", false},            {"/ip4/169.254.1.1/udp/1", false},
      {"/ip4/224.0.0.1/udp/1", false},            {"/ip4/255.255.255.255/udp/1", false},
      {"/ip4/0.0.0.0/udp/1", false},              {"/ip4/192.0.2.7/udp/1", false},
      {"/ip4/198.51.100.7/udp/1", false},         {"/ip4/203.0.113.7/udp/1", false},
      {"/ip4/198.18.0.1/udp/1", false},           {"/ip4/198.19.255.1/udp/1", false},
      {"/ip4/198.20.0.1/udp/1", true},            {"/ip4/240.0.0.1/udp/1", false},
      {"/ip6/2001:4860::8888/udp/1", true},       {"/ip6/2001:db8::1/udp/1", false},
      {"/ip6/fe80::1/udp/1", false},              {"/ip6/fd00::1/udp/1", false},
      {"/ip6/::1/udp/1", false},                  {"/dns4/example.com/udp/1", false},
      {"/ip4/8.8.8.8/udp/1/quic-v1/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit", false},
  };
  for (auto& c : cases) EXPECT_EQ(isPublicAddr(Multiaddr::parse(c.addr)), c.pub) << c.addr;
}

namespace {

// Our two hosts, home and away, each behind its router, and the js relay on the wan.
class HolePunch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!NatTopology::available(&why)) GTEST_SKIP() << why;
    TH_NEED_JS_PEER();
  }
  void TearDown() override {
    for (auto& h : hosts) h->Close();
  }

  // Our hosts at home and away, or ours at home and a js peer with its hole punching away.
  void build(NatTopology::Mapping m, bool jsAway = false) {
    topo = std::make_unique<NatTopology>(m);
    relay = std::make_unique<JsPeer>("relay", std::vector<std::string>{"default", "/ip4/0.0.0.0/udp/0/quic-v1"});
    relayId = PeerId::parse(relay->hello()["peerId"].get<std::string>());
    if (jsAway)
      topo->in(NatTopology::Away, NatTopology::Host, [&] {
        std::string relayed = relayAddr(NatTopology::Away).toString() + "/p2p/" + relayId.toString();
        js = std::make_unique<JsPeer>("punch", std::vector<std::string>{relayed, "/ip4/10.2.0.2/udp/4011/quic-v1",
                                                                        "/ip4/5.6.7.2/udp/4011/quic-v1"});
        jsId = PeerId::parse(js->hello()["peerId"].get<std::string>());
      });
    for (auto s : {NatTopology::Home, NatTopology::Away}) {
      if (jsAway && s == NatTopology::Away) break;
      HostPtr h;
      topo->in(s, NatTopology::Host, [&] {
        h = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {NatTopology::hostAddr(s), 0, nullptr, false});
      });
      // What a mapped port would add: the router's wan address with our own port (the cone
      // masquerade keeps it).
      std::string pub = NatTopology::routerWan(s);
      h->SetAddrsFactory([pub, lan = NatTopology::hostAddr(s)](std::vector<Multiaddr> addrs) {
        std::vector<Multiaddr> out = addrs;
        for (auto& a : addrs)
          if (a.ip4() == lan) out.push_back(Multiaddr::parse("/ip4/" + pub + "/udp/" + std::to_string(*a.udpPort()) + "/quic-v1"));
        return out;
      });
      h->holePuncher()->setObserver([this](const HolePunchResult& r) {
        std::lock_guard l(mu);
        results.push_back(r);
      });
      hosts.push_back(h);
    }
  }
  // The relay listens on every interface: its port at the wan address facing the site.
  Multiaddr relayAddr(NatTopology::Site s) {
    return Multiaddr::parse(NatTopology::wanQuicAddr(s, relay->hello()["addrs"].get<std::vector<std::string>>()));
  }
  // Home reserves a slot; away connects to home through it (home then starts the upgrade).
  void relayedConnect() {
    HostPtr home = hosts[0], away = hosts[1];
    Reservation r = Reserve(within(), home, {relayId, {relayAddr(NatTopology::Home)}});
    ASSERT_FALSE(r.addrs.empty());
    Multiaddr circuit = relayAddr(NatTopology::Away)
                            .encapsulate(Multiaddr::parse("/p2p/" + relayId.toString() + "/p2p-circuit/p2p/" + home->ID().toString()));
    away->Connect(WithAllowLimitedConn(within(), "test"), {home->ID(), {circuit}});
  }
  bool direct(const HostPtr& h, const PeerId& p) { return h->Network().bestConn(p, false, true) != nullptr; }
  std::vector<HolePunchResult> resultsOf(bool initiator) {
    std::lock_guard l(mu);
    std::vector<HolePunchResult> out;
    for (auto& r : results)
      if (r.initiator == initiator) out.push_back(r);
    return out;
  }

  std::unique_ptr<NatTopology> topo;
  std::unique_ptr<JsPeer> relay, js;
  PeerId relayId, jsId;
  std::vector<HostPtr> hosts;
  std::mutex mu;
  std::vector<HolePunchResult> results;  // guarded by mu
};

}  // namespace

TEST_F(HolePunch, RelayedPeersBehindConeNatsConnectDirectly) {
  build(NatTopology::Cone);
  HostPtr home = hosts[0], away = hosts[1];
  // Without punching, the routers keep a direct dial out.
  away->peerstore().addAddr(home->ID(), Multiaddr::parse("/ip4/1.2.3.2/udp/" + std::to_string(*home->listenAddrs()[0].udpPort()) + "/quic-v1"), 1min);
  EXPECT_THROW(away->Network().dialPeer(WithDialPeerTimeout(WithForceDirectDial(within(), "test"), 2s), home->ID()), Error);
  away->Network().backoff().clear(home->ID());

  relayedConnect();
  ASSERT_TRUE(eventually([&] { return direct(home, away->ID()) && direct(away, home->ID()); }, 60s))
      << "no direct connection; initiator results: " << resultsOf(true).size();
  ASSERT_TRUE(eventually([&] { return !resultsOf(true).empty() && !resultsOf(false).empty(); }, 60s));
  EXPECT_TRUE(resultsOf(true)[0].success) << resultsOf(true)[0].error;
  EXPECT_TRUE(resultsOf(false)[0].success) << resultsOf(false)[0].error;
  // The direct connection runs between the two routers' wan addresses; home (the starting
  // side) took the server's role, so its connection came in.
  auto c = home->Network().bestConn(away->ID(), false, true);
  EXPECT_EQ(c->remoteMultiaddr().ip4(), "5.6.7.2");
  EXPECT_EQ(c->stat().direction, Direction::Inbound);
  // Streams go over it, and the relayed connection is left to close by itself.
  auto s = away->NewStream(within(), home->ID(), {kPingProtocol});
  EXPECT_EQ(s->conn()->remoteMultiaddr().ip4(), "1.2.3.2");
  s->reset(0);
  bool relayedOpen = false;
  for (auto& conn : home->Network().connsToPeer(away->ID()))
    if (isRelayAddr(conn->remoteMultiaddr()) && !conn->isClosed()) relayedOpen = true;
  EXPECT_TRUE(relayedOpen);
}

TEST_F(HolePunch, SymmetricNatsKeepTheRelayedConnection) {
  build(NatTopology::Symmetric);
  HostPtr home = hosts[0], away = hosts[1];
  relayedConnect();
  // The starting side gives up after its three rounds; the relayed connection still works.
  ASSERT_TRUE(eventually([&] { return !resultsOf(true).empty(); }, 90s));
  auto r = resultsOf(true)[0];
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.attempts, 3);
  EXPECT_FALSE(direct(home, away->ID()));
  EXPECT_FALSE(direct(away, home->ID()));
  auto s = away->NewStream(WithAllowLimitedConn(within(), "test"), home->ID(), {kPingProtocol});
  EXPECT_TRUE(isRelayAddr(s->conn()->remoteMultiaddr()));
  std::string out = randomBytes(32), in(32, '\0');
  s->write(within(), out);
  size_t got = 0;
  while (got < 32) {
    size_t k = s->read(within(), in.data() + got, 32 - got);
    ASSERT_GT(k, 0u);
    got += k;
  }
  EXPECT_EQ(in, out);
}

// Against js-libp2p's hole punching: we start on the relayed connection js made, js answers.
// The exchange must succeed; whether the punch after it does is printed (README records it).
TEST_F(HolePunch, ExchangesWithJsPeer) {
  build(NatTopology::Cone, true);
  HostPtr home = hosts[0];
  Reservation r = Reserve(within(), home, {relayId, {relayAddr(NatTopology::Home)}});
  ASSERT_FALSE(r.addrs.empty());
  std::string circuit = relayAddr(NatTopology::Away).toString() + "/p2p/" + relayId.toString() + "/p2p-circuit/p2p/" +
                        home->ID().toString();
  js->result({{"op", "dial"}, {"addr", circuit}});
  ASSERT_TRUE(eventually([&] { return !resultsOf(true).empty(); }, 60s));
  auto ours = resultsOf(true)[0];
  EXPECT_GE(ours.attempts, 1);
  EXPECT_EQ(ours.error.find("hole punch exchange"), std::string::npos) << ours.error;
  EXPECT_NE(ours.error, "the peer offered no addresses");
  std::cout << "we start, js answers: " << (ours.success ? "direct" : "no direct connection: " + ours.error) << "\n";
}
