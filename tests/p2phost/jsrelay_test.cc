/*
 * Runs our host against JsPeer peers to check that they can talk directly over QUIC and through a
 * relay, in either direction. In the relayed tests the relay starts first, because its address is
 * handed to the client peer or to our host's reservation, and the circuit address to dial comes
 * out of that step. Echoed random data and pings then prove that the resulting connection carries
 * streams. Relays started with "default" or "64k" give limited connections, which need a context
 * from allowLimited(), while "none" gives ordinary ones.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/libp2p/dialopts.h"
#include "base/libp2p/error.h"
#include "base/libp2p/ping.h"
#include "support/jspeer.h"
#include "p2phost/wait.h"
#include "veldacore/core/host.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::eventually;
using th::test::JsPeer;

namespace {

constexpr const char* kEcho = "/velda-test/echo/1.0.0";

// The deadline starts counting at the call, so each operation given its own within() gets a fresh
// 60 s.
Ctx within(std::chrono::nanoseconds d = 60s) { return Context::withTimeout(Context::background(), d); }
// Both Connect and NewStream check for this mark, so it has to be passed to each call that may use
// a limited connection.
Ctx allowLimited(std::chrono::nanoseconds d = 60s) { return WithAllowLimitedConn(within(d), "test"); }

// Port 0 lets the system pick a free port, so several hosts can run at once; read the real address
// from listenAddrs(). The echo handler closes its write side once the caller has closed its own,
// and that is what ends the read loop in echo().
HostPtr ourHost(bool noise = false) {
  auto h = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {"127.0.0.1", 0, nullptr, noise});
  h->SetStreamHandler(kEcho, [](const Ctx& ctx, const NetStreamPtr& s) {
    char buf[65536];
    for (;;) {
      size_t n = s->read(ctx, buf, sizeof(buf));
      if (n == 0) break;
      s->write(ctx, std::string_view(buf, n));
    }
    s->closeWrite();
  });
  return h;
}

// Throws when nothing matches, so a peer lacking the wanted transport fails the test here and not
// later in a dial.
std::string firstAddr(const JsPeer& js, const std::string& containing) {
  for (auto& a : js.hello()["addrs"])
    if (a.get<std::string>().find(containing) != std::string::npos) return a.get<std::string>();
  throw std::runtime_error("no address with " + containing);
}

PeerId idOf(const JsPeer& js) { return PeerId::parse(js.hello()["peerId"].get<std::string>()); }

// AddrInfo keeps the peer id apart from the transport address, so the /p2p part is split off. The
// relay's address must carry an id, since it is dereferenced unchecked.
AddrInfo relayInfo(const JsPeer& relay) {
  auto [transport, id] = Multiaddr::parse(firstAddr(relay, "/quic-v1")).splitPeerId();
  return {*id, {transport}};
}

// Sends `data` on a new echo stream and returns what came back.
std::string echo(const HostPtr& h, const Ctx& ctx, const PeerId& p, const std::string& data) {
  auto s = h->NewStream(ctx, p, {kEcho});
  // Writing happens on its own thread because the far end echoes while it reads: sending 1 MiB
  // before reading any of it back could fill the flow-control windows both ways and stall. An
  // exception escaping the thread would terminate the process, so it is swallowed; a failed write
  // shows up as a read error or a short result.
  std::thread w([&] {
    try {
      s->write(ctx, data);
      s->closeWrite();
    } catch (const std::exception&) {
    }
  });
  std::string back;
  char buf[65536];
  try {
    for (;;) {
      size_t n = s->read(ctx, buf, sizeof(buf));
      if (n == 0) break;
      back.append(buf, n);
    }
  } catch (...) {
    // The thread must be joined before the rethrow: it uses locals by reference, and destroying a
    // joinable std::thread terminates the process.
    w.join();
    throw;
  }
  w.join();
  return back;
}

// One ping round trip on a stream of the host.
void pingOver(const HostPtr& h, const Ctx& ctx, const PeerId& p) {
  auto s = h->NewStream(ctx, p, {kPingProtocol});
  std::string out = randomBytes(32), in(32, '\0');
  s->write(ctx, out);
  size_t got = 0;
  // A read may return fewer than 32 bytes, hence the loop. A failed ASSERT_GT leaves only this
  // function; the calling test carries on.
  while (got < 32) {
    size_t k = s->read(ctx, in.data() + got, 32 - got);
    ASSERT_GT(k, 0u);
    got += k;
  }
  EXPECT_EQ(in, out);
  s->closeWrite();
}

class JsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_NEED_JS_PEER();
  }
};

}  // namespace

TEST_F(JsRelay, IdentifyAndPingOverQuic) {
  auto h = ourHost();
  JsPeer js("client", {"", "tls"});
  PeerId jid = idOf(js);
  std::string ours = h->listenAddrs()[0].toString() + "/p2p/" + h->ID().toString();
  js.result({{"op", "ping"}, {"addr", ours}});
  // js learnt our agent, protocols and listen addresses (its identify of us may still be
  // on its way when the ping is answered).
  Json info;
  EXPECT_TRUE(eventually([&] {
    info = js.result({{"op", "peerInfo"}, {"peer", h->ID().toString()}});
    return !info.value("agent", "").empty();
  }));
  EXPECT_EQ(info["agent"], "velda-core");
  auto protos = info["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protos.begin(), protos.end(), kEcho), protos.end());
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/ipfs/id/1.0.0"), protos.end());
  EXPECT_NE(info["addrs"].dump().find(h->listenAddrs()[0].toString()), std::string::npos) << info.dump();
  // We hold js's key and protocols.
  EXPECT_TRUE(eventually([&] { return h->peerstore().publicKey(jid) && !h->peerstore().protocols(jid).empty(); }));
  auto jp = h->peerstore().protocols(jid);
  EXPECT_NE(std::find(jp.begin(), jp.end(), "/ipfs/ping/1.0.0"), jp.end());
  pingOver(h, within(), jid);
  h->Close();
}

TEST_F(JsRelay, DialJsClientThroughTheRelay) {
  for (std::string limits : {"default", "none"}) {
    SCOPED_TRACE(limits);
    JsPeer relay("relay", {limits});
    JsPeer client("client", {firstAddr(relay, "/quic-v1"), "tls"});
    PeerId cid = idOf(client);
    auto h = ourHost();
    // Without the allow option the limited connection is refused.
    if (limits == "default") {
      // Tried before the permitted Connect below, while no connection to the client exists yet.
      try {
        h->Connect(within(), {cid, {Multiaddr::parse(firstAddr(client, "/p2p-circuit"))}});
        ADD_FAILURE() << "connected without the allow option";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "limited connection");
      }
    }
    h->Connect(allowLimited(), {cid, {Multiaddr::parse(firstAddr(client, "/p2p-circuit"))}});
    auto conns = h->Network().connsToPeer(cid);
    // Exactly one also shows that the refused attempt left no connection behind.
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->stat().limited, limits == "default");
    EXPECT_NE(conns[0]->remoteMultiaddr().toString().find("/p2p-circuit"), std::string::npos);
    EXPECT_EQ(h->Network().connectedness(cid), limits == "default" ? Connectedness::Limited : Connectedness::Connected);
    if (limits == "default") {
      try {
        h->NewStream(within(), cid, {kEcho});
        ADD_FAILURE() << "a stream on a limited connection without the allow option";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "limited connection");
      }
    }
    // The default limits let 128 KiB through; without limits 1 MiB makes the round trip.
    std::string data = randomBytes(limits == "default" ? 16 * 1024 : 1 << 20);
    EXPECT_EQ(echo(h, allowLimited(), cid, data), data);
    pingOver(h, allowLimited(), cid);
    h->Close();
  }
}

TEST_F(JsRelay, JsDialsUsThroughOurReservation) {
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "tls");
    JsPeer relay("relay", {"none"});
    auto h = ourHost(noise);
    // The reservation comes before the client dials, as its addresses are what the circuit address
    // is built from: they lack our own id, which is appended below.
    Reservation r = Reserve(within(), h, relayInfo(relay));
    EXPECT_GT(r.expiration, now());
    ASSERT_FALSE(r.addrs.empty());
    EXPECT_NE(r.addrs[0].toString().find("/p2p-circuit"), std::string::npos);
    ASSERT_TRUE(r.voucher);
    EXPECT_EQ(r.voucher->peer, h->ID());
    JsPeer client("client", {firstAddr(relay, "/quic-v1"), noise ? "noise" : "tls"});
    std::string circuit = r.addrs[0].toString() + "/p2p/" + h->ID().toString();
    Json got = client.result({{"op", "echo"}, {"addr", circuit}, {"size", 1 << 20}}, 120000);
    EXPECT_EQ(got["bytes"], 1 << 20);
    EXPECT_EQ(got["same"], true);
    auto conns = h->Network().connsToPeer(idOf(client));
    ASSERT_FALSE(conns.empty());
    EXPECT_EQ(conns[0]->stat().direction, Direction::Inbound);
    EXPECT_NE(conns[0]->remoteMultiaddr().toString().find("/p2p-circuit"), std::string::npos);
    // And the other way on the same connection, with Noise too when it is on.
    std::string data = randomBytes(1 << 20);
    EXPECT_EQ(echo(h, allowLimited(), idOf(client), data), data);
    h->Close();
  }
}

TEST_F(JsRelay, DataLimitEndsTheRelayedConnection) {
  JsPeer relay("relay", {"64k"});
  JsPeer client("client", {firstAddr(relay, "/quic-v1"), "tls"});
  PeerId cid = idOf(client);
  auto h = ourHost();
  h->Connect(allowLimited(), {cid, {Multiaddr::parse(firstAddr(client, "/p2p-circuit"))}});
  // Held from here on so that closeError() can still be read after the host drops the connection
  // from its list.
  auto conn = h->Network().connsToPeer(cid).at(0);
  EXPECT_TRUE(conn->stat().limited);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(echo(h, allowLimited(), cid, randomBytes(1 << 20)), std::exception);
  // The context runs out after 60 s, so failing within 50 s shows that the closed connection ended
  // the echo, not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);  // an error, not a hang
  EXPECT_TRUE(eventually([&] { return conn->isClosed(); }));
  EXPECT_TRUE(conn->closeError().has_value());
  EXPECT_TRUE(eventually([&] { return h->Network().connsToPeer(cid).empty(); }));
  h->Close();
}

TEST_F(JsRelay, TwoOfOurHostsThroughTheRelay) {
  JsPeer relay("relay", {"none"});
  auto a = ourHost(), b = ourHost();
  Reservation r = a->Reserve(within(), relayInfo(relay));
  Multiaddr circuit = r.addrs.at(0).encapsulate(Multiaddr::parse("/p2p/" + a->ID().toString()));
  // Plain within() is enough here, because a relay without limits gives a connection that is not
  // limited.
  b->Connect(within(), {a->ID(), {circuit}});
  auto conn = b->Network().connsToPeer(a->ID()).at(0);
  EXPECT_FALSE(conn->stat().limited);
  EXPECT_EQ(conn->MaxDatagramSize(), 0u);
  try {
    conn->SendDatagram("x");
    ADD_FAILURE() << "a datagram on a relayed connection";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "underlying transport does not support datagrams");
  }
  std::vector<std::future<bool>> results;
  // A hundred streams of 1 MiB share one relayed connection, hence the longer 120 s deadline. The
  // futures are collected before either host closes, and the count afterwards confirms that no
  // second connection was opened.
  for (int i = 0; i < 100; i++)
    results.push_back(std::async(std::launch::async, [&] {
      std::string data = randomBytes(1 << 20);
      return echo(b, within(120s), a->ID(), data) == data;
    }));
  for (auto& f : results) EXPECT_TRUE(f.get());
  EXPECT_EQ(b->Network().connsToPeer(a->ID()).size(), 1u);
  a->Close();
  b->Close();
}
