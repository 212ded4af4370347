/*
 * Runs one QUIC endpoint of ours on loopback against a js-libp2p peer and checks dialling, ping,
 * protocol refusal and peer identity in both directions. The fixture's acceptor thread records
 * each incoming connection under a mutex and hands it to a thread of its own that serves streams.
 * The outgoing tests dial from that same endpoint, so both directions present the same key.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/libp2p/multiaddr.h"
#include "base/libp2p/multistream.h"
#include "base/libp2p/ping.h"
#include "base/libp2p/tls.h"
#include "support/jspeer.h"

// Our QUIC endpoint against js-libp2p's QUIC transport, both ways.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::JsPeer;

namespace {

Ctx within(std::chrono::nanoseconds d = 30s) { return Context::withTimeout(Context::background(), d); }

class QuicInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TH_NEED_JS_PEER();
    // Port 0 lets the system pick a free port; ourAddr() reads the chosen one back from the
    // endpoint.
    ep = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), tlsIdentity(key));
    addPingHandler(handlers);
    acceptor = std::thread([this] {
      for (;;) {
        quic::ConnPtr c;
        try {
          c = ep->accept(serveCtx);
        } catch (const std::exception&) {
          return;
        }
        {
          // Recorded before its serving thread starts, so a connection whose ping was answered is
          // already in the list.
          std::lock_guard l(mu);
          accepted.push_back(c);
        }
        std::thread([this, c] { serveStreams(serveCtx, c, handlers); }).detach();
      }
    });
  }
  void TearDown() override {
    // Cancelling and closing come before the join, because the acceptor loop ends only when accept
    // throws. If setup stopped early, ep is null and the thread was never started, hence both
    // checks.
    serveCtx->cancel();
    if (ep) ep->close();
    if (acceptor.joinable()) acceptor.join();
  }
  std::string ourAddr() const {
    return "/ip4/127.0.0.1/udp/" + std::to_string(ep->port()) + "/quic-v1/p2p/" + id.toString();
  }
  // The js node's address: host, port and peer id.
  static std::tuple<std::string, uint16_t, PeerId> jsAddr(const JsPeer& js) {
    auto m = Multiaddr::parse(js.hello()["addrs"][0].get<std::string>());
    return {m.ip4().value(), m.udpPort().value(), PeerId::parse(js.hello()["peerId"].get<std::string>())};
  }

  PrivateKey key = PrivateKey::generateEd25519();
  // Derived from key, so it must stay declared after it: members are initialised in declaration
  // order.
  PeerId id = PeerId::fromPublicKey(key.publicKey());
  quic::EndpointPtr ep;
  ProtocolHandlers handlers;
  Ctx serveCtx = Context::withCancel(Context::background());
  std::thread acceptor;
  std::mutex mu;
  std::vector<quic::ConnPtr> accepted;
};

}  // namespace

TEST_F(QuicInterop, JsDialsAndPingsUs) {
  JsPeer js("quic");
  auto [host, port, jsId] = jsAddr(js);
  Json r = js.result({{"op", "ping"}, {"addr", ourAddr()}});
  EXPECT_GE(r["rtt"].get<double>(), 0);
  std::lock_guard l(mu);
  ASSERT_FALSE(accepted.empty());
  EXPECT_EQ(accepted[0]->peerIdentity(), jsId.bytes());
  // An unknown protocol is refused with "na".
  EXPECT_THROW(js.call({{"op", "dialProtocol"}, {"addr", ourAddr()}, {"protocol", "/unknown/1.0.0"}}), std::exception);
}

TEST_F(QuicInterop, WeDialAndPingJs) {
  JsPeer js("quic");
  auto [host, port, jsId] = jsAddr(js);
  auto conn = ep->dial(within(), host, port, jsId.bytes());
  EXPECT_EQ(conn->peerIdentity(), jsId.bytes());
  EXPECT_GT(ping(within(), conn).count(), 0);
  auto peers = js.result({{"op", "peers"}});
  // The js side lists us under the id derived from our key.
  EXPECT_NE(std::find(peers.begin(), peers.end(), id.toString()), peers.end()) << peers.dump();
  auto s = conn->openStream(within());
  EXPECT_THROW(selectProtocol(within(), s, {"/unknown/1.0.0"}), Error);
}

TEST_F(QuicInterop, WrongExpectedPeerFailsAgainstJs) {
  JsPeer js("quic");
  auto [host, port, jsId] = jsAddr(js);
  // A freshly generated key gives an id the js peer does not hold, so the handshake must fail with
  // both ids named.
  PeerId other = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
  try {
    ep->dial(within(), host, port, other.bytes());
    FAIL() << "dial succeeded";
  } catch (const quic::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "peer certificate: peer id mismatch (expected " + other.toString() + ", got " + jsId.toString() + ")");
  }
}
