#include <gtest/gtest.h>

#include <thread>

#include "base/libp2p/config.h"
#include "base/libp2p/ping.h"
#include "base/libp2p/transport.h"
#include "quic/testkey.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

Ctx within(std::chrono::nanoseconds d = 20s) { return Context::withTimeout(Context::background(), d); }

template <class F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Two transports on loopback and one connection between them, both ends.
struct Pair {
  test::TestHostKey ka, kb;
  QuicTransportPtr a, b;
  ListenerPtr lb;
  CapableConnPtr ab, ba;  // a's end, b's end

  Pair(std::vector<TransportOption> oa, std::vector<TransportOption> ob, quic::Config cb = quic::sharedConfig())
      : Pair(std::move(oa), std::move(ob), quic::sharedConfig(), cb) {}
  Pair(std::vector<TransportOption> oa, std::vector<TransportOption> ob, quic::Config ca, quic::Config cb) {
    a = NewTransport(ka.key, std::make_shared<QuicConnManager>(ca), "", nullptr, nullptr, oa);
    b = NewTransport(kb.key, std::make_shared<QuicConnManager>(cb), "", nullptr, nullptr, ob);
    lb = b->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    std::thread t([&] { ba = lb->accept(within()); });
    try {
      ab = a->dial(within(), lb->multiaddr(), kb.peer());
    } catch (...) {
      t.join();
      throw;
    }
    t.join();
  }
  ~Pair() {
    a->connManager()->close();
    b->connManager()->close();
  }
};

// A connection of a transport that has no datagrams (as a relayed one).
struct PlainConn : CapableConn {
  StreamPtr openStream(const Ctx&) override { throw Error("no streams"); }
  StreamPtr acceptStream(const Ctx&) override { throw Error("no streams"); }
  void close() override {}
  bool isClosed() override { return false; }
  bool waitClosed(const Ctx&) override { return false; }
  std::optional<std::string> closeError() override { return std::nullopt; }
  PeerId localPeer() override { return {}; }
  PeerId remotePeer() override { return {}; }
  Multiaddr localMultiaddr() override { return {}; }
  Multiaddr remoteMultiaddr() override { return {}; }
  ConnStats stat() override { return {}; }
};

// A wrapper that exposes the connection it wraps, as a metrics layer would.
struct Wrapper : PlainConn, WrappingConn {
  explicit Wrapper(CapableConnPtr c) : c_(std::move(c)) {}
  CapableConnPtr inner() override { return c_; }
  CapableConnPtr c_;
};

}  // namespace

TEST(QuicTransport, DialsListensAndCarriesStreamsAndDatagrams) {
  Pair p({WithDatagrams()}, {WithDatagrams()});
  EXPECT_EQ(p.ab->remotePeer(), p.kb.peer());
  EXPECT_EQ(p.ba->remotePeer(), p.ka.peer());
  EXPECT_EQ(p.ab->localPeer(), p.ka.peer());
  EXPECT_EQ(p.ab->remoteMultiaddr(), p.lb->multiaddr());
  EXPECT_EQ(p.ab->stat().direction, Direction::Outbound);
  EXPECT_EQ(p.ba->stat().direction, Direction::Inbound);
  EXPECT_GT(p.ab->stat().opened, 0);
  EXPECT_EQ(p.ba->localMultiaddr().udpPort(), p.lb->multiaddr().udpPort());

  ProtocolHandlers handlers;
  addPingHandler(handlers);
  auto serveCtx = Context::withCancel(Context::background());
  std::thread server([&] {
    auto q = std::dynamic_pointer_cast<QuicConn>(p.ba);
    serveStreams(serveCtx, q->quicConn(), handlers);
  });
  EXPECT_GT(ping(within(), std::dynamic_pointer_cast<QuicConn>(p.ab)->quicConn()).count(), 0);

  Conn host(p.ab), peer(p.ba);
  host.AcceptDatagrams(true);  // both ends read what arrives
  peer.AcceptDatagrams(true);
  EXPECT_EQ(host.MaxDatagramSize(), 1280u);
  host.SendDatagram(std::string(1200, 'd'));
  EXPECT_EQ(peer.ReceiveDatagram(within()), std::string(1200, 'd'));
  peer.SendDatagram("back");
  EXPECT_EQ(host.ReceiveDatagram(within()), "back");

  p.ab->close();
  EXPECT_TRUE(p.ba->waitClosed(within()));
  EXPECT_TRUE(p.ab->isClosed());
  serveCtx->cancel();
  server.join();
}

TEST(QuicTransport, DialFailures) {
  test::TestHostKey ka, kb, other;
  auto a = NewTransport(ka.key, nullptr, "", nullptr, nullptr);
  auto b = NewTransport(kb.key, nullptr, "", nullptr, nullptr);
  auto lb = b->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  std::thread t([&] {
    try {
      lb->accept(within(3s));
    } catch (const std::exception&) {
    }
  });
  EXPECT_FALSE(a->canDial(Multiaddr::parse("/ip4/127.0.0.1/tcp/1")));
  EXPECT_TRUE(a->canDial(Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1/p2p/" + kb.peer().toString())));
  EXPECT_NE(errorOf([&] { a->dial(within(), lb->multiaddr(), other.peer()); }).find("peer id mismatch"),
            std::string::npos);
  EXPECT_NE(errorOf([&] { a->dial(within(), Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic"), kb.peer()); })
                .find("cannot dial"),
            std::string::npos);
  t.join();
  a->connManager()->close();
  b->connManager()->close();
}

// Every kind of connection behind the host connection, and the transports that cannot be made.
TEST(QuicTransport, DatagramsByConnectionKind) {
  quic::Config off = quic::sharedConfig();
  off.enableDatagrams = false;
  {
    Pair p({}, {});
    Conn c(p.ab);
    EXPECT_EQ(c.MaxDatagramSize(), 0u);
    EXPECT_EQ(errorOf([&] { c.SendDatagram("x"); }), "datagrams not supported");
    EXPECT_EQ(errorOf([&] { c.ReceiveDatagram(within()); }), "datagrams not supported");
  }
  {
    // The peer's configuration has datagrams off: it announces none.
    Pair p({WithDatagrams()}, {WithDatagrams()}, off);
    Conn c(p.ab), peer(p.ba);
    EXPECT_EQ(c.MaxDatagramSize(), 1280u);
    EXPECT_EQ(errorOf([&] { c.SendDatagram("x"); }), "datagram support disabled");
    EXPECT_EQ(errorOf([&] { peer.ReceiveDatagram(within()); }), "datagram support disabled");
  }
  for (CapableConnPtr plain : {CapableConnPtr(std::make_shared<PlainConn>()),
                               CapableConnPtr(std::make_shared<Wrapper>(std::make_shared<PlainConn>()))}) {
    Conn c(plain);
    EXPECT_EQ(c.MaxDatagramSize(), 0u);
    EXPECT_EQ(errorOf([&] { c.SendDatagram("x"); }), "underlying transport does not support datagrams");
    EXPECT_EQ(errorOf([&] { c.ReceiveDatagram(within()); }), "underlying transport does not support datagrams");
  }
  {
    // A wrapper that exposes a QUIC connection is looked through once.
    Pair p({WithDatagrams()}, {WithDatagrams()});
    Conn c(std::make_shared<Wrapper>(p.ab)), peer(p.ba);
    peer.AcceptDatagrams(true);
    EXPECT_EQ(c.MaxDatagramSize(), 1280u);
    c.SendDatagram("through");
    EXPECT_EQ(peer.ReceiveDatagram(within()), "through");
  }

  test::TestHostKey k;
  EXPECT_EQ(errorOf([&] { NewTransport(k.key, nullptr, "secret", nullptr, nullptr, {WithDatagrams()}); }),
            "QUIC doesn't support private networks yet");
  int applied = 0;
  TransportOption counting = [&](QuicTransport& t) {
    applied++;
    EXPECT_FALSE(t.datagramsSupported);  // marked only at the very end
  };
  TransportOption failing = [](QuicTransport&) { throw Error("option failed"); };
  EXPECT_EQ(errorOf([&] { NewTransport(k.key, nullptr, "", nullptr, nullptr, {WithDatagrams(), counting, failing, counting}); }),
            "option failed");
  EXPECT_EQ(applied, 1);
  auto t = NewTransport(k.key, nullptr, "", nullptr, nullptr, {counting, WithDatagrams()});
  EXPECT_TRUE(t->datagramsRequested);
  EXPECT_TRUE(t->datagramsSupported);

  NodeConfig cfg;
  applyNodeOptions(cfg, {EnableQUICDatagrams()});
  EXPECT_TRUE(cfg.QUICDatagramsEnabled);
}

TEST(QuicTransport, GaterRefusesSecuredConnections) {
  struct NoOne : ConnectionGater {
    bool interceptSecured(Direction, const PeerId&, const Multiaddr&, const Multiaddr&) override { return false; }
  };
  test::TestHostKey ka, kb;
  auto a = NewTransport(ka.key, nullptr, "", std::make_shared<NoOne>(), nullptr);
  auto b = NewTransport(kb.key, nullptr, "", nullptr, nullptr);
  auto lb = b->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  EXPECT_EQ(errorOf([&] { a->dial(within(), lb->multiaddr(), kb.peer()); }), "secured connection gated");
  a->connManager()->close();
  b->connManager()->close();
}
