/*
 * Runs real hosts, mostly on loopback, through creation, connecting, notification, protection tags
 * and failed dials. State on the dialling side is checked directly after a call, while what the
 * other side learns, and what identify or a close brings about, is awaited with eventually. The
 * backoff test also counts outgoing packets with an nftables rule, so it needs the nft tool and
 * the right to change the rules of its network namespace.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/identify.h"
#include "base/process.h"
#include "veldacore/core/errors.h"
#include "p2phost/wait.h"
#include "veldacore/core/host.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::eventually;

namespace {

// The deadline starts running at the call, so each operation gets a fresh context instead of
// sharing one.
Ctx within(std::chrono::nanoseconds d = 30s) { return Context::withTimeout(Context::background(), d); }

// The default key is generated anew at each call, so hosts get different identities unless a key
// is passed. Passing the same key and port brings a closed host back as the same peer at the same
// address.
HostPtr loopbackHost(const PrivateKey& key = PrivateKey::generateEd25519(), int port = 0) {
  return velda::NewHost(Context::background(), key, {"127.0.0.1", port, nullptr, false});
}

AddrInfo infoOf(const HostPtr& h) { return {h->ID(), h->listenAddrs()}; }

// A host that does get created is closed at once, and the empty result then stands for success.
std::string newHostError(const Ctx& ctx, const velda::HostOptions& o) {
  try {
    velda::NewHost(ctx, PrivateKey::generateEd25519(), o)->Close();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A stand-in for the browser transport: it only listens on "/webrtc".
class FakeWebRTC : public Transport {
 public:
  struct Ln : Listener {
    Ctx life = Context::withCancel(Context::background());
    // Blocks until the caller's context is done and then throws, so no connection ever comes from
    // this listener.
    CapableConnPtr accept(const Ctx& ctx) override {
      ctx->waitDone();
      throw Error("closed");
    }
    Multiaddr multiaddr() override { return Multiaddr::parse("/webrtc"); }
    void close() override { life->cancel(); }
  };
  CapableConnPtr dial(const Ctx&, const Multiaddr&, const PeerId&) override { throw Error("not here"); }
  bool canDial(const Multiaddr&) override { return false; }
  ListenerPtr listen(const Multiaddr& a) override {
    // Kept so that the test can see which address the host asked this transport to listen on.
    listened = a.toString();
    return std::make_shared<Ln>();
  }
  std::vector<uint32_t> protocols() override { return {proto::webrtc}; }
  std::string listened;
};

}  // namespace

TEST(NewHost, InputsAndErrors) {
  struct Case {
    bool ctx;
    std::string ip;
    int port;
    std::string error;
  } cases[] = {
      {false, "127.0.0.1", 0, "context is nil"},
      {true, "127.0.0.1", 65536, "invalid UDP port 65536"},
      {true, "::ffff:10.0.0.1", 0, "listen IP must be IPv4: \"::ffff:10.0.0.1\""},
      {true, "fe80::1", 0, "listen IP must be IPv4: \"fe80::1\""},
      {true, "10.0.0.300", 0, "listen IP must be IPv4: \"10.0.0.300\""},
  };
  for (auto& c : cases)
    EXPECT_EQ(newHostError(c.ctx ? Context::background() : nullptr, {c.ip, c.port, nullptr, false}), c.error) << c.ip;
  // An empty text listens on every interface; port 0 reports the port the system chose.
  int64_t t0 = th::clock().nowNanos();
  auto h = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {"", 0, nullptr, false});
  // Only printed further down, never checked, so a slow machine cannot fail the test.
  int64_t took = th::clock().nowNanos() - t0;
  auto la = h->listenAddrs();
  ASSERT_EQ(la.size(), 1u);
  EXPECT_EQ(la[0].ip4(), "0.0.0.0");
  // value_or(0) makes a missing port fail in the same way as port 0.
  EXPECT_NE(la[0].udpPort().value_or(0), 0);
  EXPECT_NE(la[0].toString().find("/quic-v1"), std::string::npos);
  // 0.0.0.0 is expanded to the interfaces' addresses (loopback here).
  auto addrs = h->Addrs();
  ASSERT_FALSE(addrs.empty());
  // listenAddrs keeps the wildcard as bound, while Addrs gives addresses a peer could dial. The
  // check relies on loopback being first in that list.
  EXPECT_EQ(addrs[0].ip4(), "127.0.0.1");
  // The address source can be replaced.
  h->SetAddrsFactory([](std::vector<Multiaddr>) { return std::vector<Multiaddr>{}; });
  EXPECT_TRUE(h->Addrs().empty());
  EXPECT_EQ(h->userAgent(), "velda-core");
  EXPECT_TRUE(h->nodeConfig().QUICDatagramsEnabled);
  std::printf("NewHost to the first listen address: %.1f ms\n", took / 1e6);
  h->Close();
  // An extra transport listens on "/webrtc", second.
  auto extra = std::make_shared<FakeWebRTC>();
  h = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {"127.0.0.1", 0, extra, false});
  la = h->listenAddrs();
  ASSERT_EQ(la.size(), 2u);
  EXPECT_EQ(la[1].toString(), "/webrtc");
  EXPECT_EQ(extra->listened, "/webrtc");
  h->Close();
}

TEST(Host, ConnectIdentifyNotifyAndClose) {
  auto a = loopbackHost(), b = loopbackHost();
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> calledBack{false};
  // Registered before Connect so that the first connection is counted. The callbacks refer to
  // local counters that are destroyed before the hosts, so the bundle must be unregistered while
  // the counters still exist.
  uint64_t n = a->Network().notify({[&](const ConnPtr& c) {
                                      opened++;
                                      // A callback may call back into the host.
                                      calledBack = a->Network().connectedness(c->remotePeer()) == Connectedness::Connected;
                                    },
                                    [&](const ConnPtr&) { closed++; }});
  a->Connect(within(), infoOf(b));
  // Connect returns with this side already connected; b may notice later, hence the wait on the
  // next check.
  EXPECT_EQ(a->Network().connectedness(b->ID()), Connectedness::Connected);
  EXPECT_TRUE(eventually([&] { return b->Network().connectedness(a->ID()) == Connectedness::Connected; }));
  // Identify both ways.
  EXPECT_TRUE(eventually([&] { return a->peerstore().agent(b->ID()) == "velda-core"; }));
  EXPECT_TRUE(eventually([&] { return !b->peerstore().protocols(a->ID()).empty(); }));
  auto protos = a->peerstore().protocols(b->ID());
  EXPECT_NE(std::find(protos.begin(), protos.end(), kIdentifyProtocol), protos.end());
  ASSERT_TRUE(b->peerstore().publicKey(a->ID()));
  // A handler added while running is pushed to the peer.
  b->SetStreamHandler("/velda-test/late/1.0.0", [](const Ctx&, const NetStreamPtr& s) { s->closeWrite(); });
  EXPECT_TRUE(eventually([&] {
    auto p = a->peerstore().protocols(b->ID());
    return std::find(p.begin(), p.end(), "/velda-test/late/1.0.0") != p.end();
  }));
  auto conns = a->Network().connsToPeer(b->ID());
  // Fatal on purpose, because the checks below index conns[0].
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_FALSE(conns[0]->stat().limited);
  EXPECT_EQ(conns[0]->stat().direction, Direction::Outbound);
  EXPECT_EQ(conns[0]->MaxDatagramSize(), kQuicMaxDatagramSize);
  EXPECT_TRUE(calledBack);
  // closePeer from inside a callback does not deadlock.
  std::atomic<int> closedInCb{0};
  // The connect callback may be left null. The counter rises only after the nested closePeer
  // returns, so a lock held across callbacks would leave it at 0 and fail the wait below.
  uint64_t n2 = a->Network().notify({nullptr, [&](const ConnPtr& c) {
                                       a->Network().closePeer(c->remotePeer());
                                       closedInCb++;
                                     }});
  a->Network().closePeer(b->ID());
  EXPECT_TRUE(eventually([&] { return closed == 1 && closedInCb == 1; }));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(a->Network().connectedness(b->ID()), Connectedness::NotConnected);
  a->Network().stopNotify(n);
  a->Network().stopNotify(n2);
  // An unregistered bundle hears of nothing more; a removed handler is no longer offered.
  a->Connect(within(), infoOf(b));
  EXPECT_EQ(opened, 1);
  b->RemoveStreamHandler("/velda-test/late/1.0.0");
  EXPECT_THROW(a->NewStream(within(5s), b->ID(), {"/velda-test/late/1.0.0"}), std::exception);
  a->Close();
  b->Close();
}

TEST(Host, ProtectionHelpers) {
  auto h = loopbackHost();
  auto p1 = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  auto p2 = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  // The list holds p1 twice and an empty entry. Neither may cause trouble, and a single release()
  // must still lift the tag from p1 completely.
  auto release = velda::protectRelayPeers(h, {p1.toString(), "", p1.toString(), p2.toString()}, velda::kTagRelayTransport);
  EXPECT_TRUE(h->connManager().isProtected(p1, velda::kTagRelayTransport));
  EXPECT_TRUE(h->connManager().isProtected(p2, velda::kTagRelayTransport));
  // Set before release() under a different tag, to show that release removes only the relay tag.
  // isProtected without a tag then still answers true for p1.
  velda::protectConfiguredPeer(h, p1.toString(), true);
  release();
  EXPECT_FALSE(h->connManager().isProtected(p1, velda::kTagRelayTransport));
  EXPECT_FALSE(h->connManager().isProtected(p2));
  EXPECT_TRUE(h->connManager().isProtected(p1));  // still a paired peer
  velda::protectConfiguredPeer(h, p1.toString(), false);
  EXPECT_FALSE(h->connManager().isProtected(p1));
  // Nothing to do without a host or a tag.
  velda::protectRelayPeers(nullptr, {p1.toString()}, velda::kTagRelayTransport)();
  velda::protectRelayPeers(h, {p1.toString()}, "")();
  EXPECT_FALSE(h->connManager().isProtected(p1));
  h->Close();
}

TEST(Host, BackoffAndJoinedDials) {
  // The key is kept so that the host can come back later with the same peer ID, which dialPeer
  // looks up.
  auto key = PrivateKey::generateEd25519();
  auto b = loopbackHost(key);
  uint16_t port = b->listenAddrs()[0].udpPort().value();
  PeerId bid = b->ID();
  b->Close();
  b.reset();
  // Count the packets sent to the dead port.
  auto nft = [](const std::string& cmd) {
    ProcSpec sp;
    // The whole command is passed as one argument with no shell in between, so its braces and
    // semicolon need no quoting.
    sp.argv = {"nft", cmd};
    sp.captureOut = true;
    return runProcess(sp);
  };
  ASSERT_TRUE(nft("add table inet vt").ok());
  ASSERT_TRUE(nft("add chain inet vt out { type filter hook output priority 0 ; }").ok());
  // The rule has a counter and no verdict, so matching packets are counted and still sent.
  ASSERT_TRUE(nft("add rule inet vt out udp dport " + std::to_string(port) + " counter").ok());
  auto packets = [&] {
    auto r = nft("list chain inet vt out");
    auto pos = r.out.find("packets ");
    // For "packets 12 bytes 3400" stol reads from 8 characters on and stops at the space, giving
    // 12. Without a counter the result is -1, which fails the check for more than 0.
    return pos == std::string::npos ? -1L : std::stol(r.out.substr(pos + 8));
  };
  auto a = loopbackHost();
  // dialPeer takes only a peer ID, so the address has to be in the peerstore beforehand.
  a->peerstore().addAddr(bid, Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1"),
                         kPermanentAddrTTL);
  // The 2 s limit keeps the dial to the dead port short; its failure is what starts the backoff.
  EXPECT_THROW(a->Network().dialPeer(WithDialPeerTimeout(within(), 2s), bid), std::exception);
  long sent = packets();
  // Shows that the rule matches real dial traffic; otherwise the unchanged count below would prove
  // nothing.
  EXPECT_GT(sent, 0);
  try {
    a->Network().dialPeer(within(), bid);
    ADD_FAILURE() << "dialled within the backoff";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("dial backoff"), std::string::npos) << e.what();
  }
  // An equal count means that the second dial was refused before any packet left.
  EXPECT_EQ(packets(), sent);
  // The peer is back on its port; once the backoff is cleared ten dials make one connection.
  b = loopbackHost(key, port);
  // Without this the dials below would still meet the backoff from the failed one, although the
  // peer is listening again.
  velda::clearPeerBackoff(a, bid.toString());
  // launch::async gives each dial its own thread so that they overlap, and get() rethrows the
  // error of a dial that failed.
  std::vector<std::future<ConnPtr>> dials;
  for (int i = 0; i < 10; i++)
    dials.push_back(std::async(std::launch::async, [&] { return a->Network().dialPeer(within(), bid); }));
  for (auto& d : dials) EXPECT_TRUE(d.get());
  EXPECT_EQ(a->Network().connsToPeer(bid).size(), 1u);
  EXPECT_TRUE(eventually([&] { return b->Network().connsToPeer(a->ID()).size() == 1; }));
  // Deleting the table takes its chain and counter with it, so a later run starts from zero.
  nft("delete table inet vt");
  a->Close();
  b->Close();
}
