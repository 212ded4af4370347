#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/quic/endpoint.h"
#include "quic/conntest.h"
#include "quic/testkey.h"

using namespace th;
using namespace th::quic;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// Two of our endpoints on loopback, one connection between them.
struct Pair {
  test::TestHostKey ka, kb;
  EndpointPtr a, b;
  ConnPtr client, server;
  explicit Pair(const Config& cfg = sharedConfig()) {
    a = Endpoint::listen("127.0.0.1", 0, cfg, test::testIdentity(ka));
    b = Endpoint::listen("127.0.0.1", 0, cfg, test::testIdentity(kb));
    std::thread t([&] {
      try {
        server = b->accept(within());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "accept: " << e.what();
      }
    });
    try {
      client = a->dial(within(), "127.0.0.1", b->port(), kb.id());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "dial: " << e.what();
      b->close();
    }
    t.join();
    if (!client || !server) throw std::runtime_error("no connection");
  }
};

}  // namespace

TEST(QuicEndpoint, StreamsCarryDataBothWaysAndPeersKnowEachOther) {
  Pair p;
  EXPECT_EQ(p.client->peerIdentity(), p.kb.id());
  EXPECT_EQ(p.server->peerIdentity(), p.ka.id());
  std::string big = pattern(3 << 20);
  std::thread echo([&] {
    try {
      auto s = p.server->acceptStream(within());
      std::string got = readAll(s, within());
      s->write(within(), got);
      s->closeWrite();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "echo: " << e.what();
    }
  });
  try {
    auto s = p.client->openStream(within());
    s->write(within(), big);
    s->closeWrite();  // half-close: the reply still comes
    EXPECT_EQ(readAll(s, within()), big);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "client: " << e.what();
  }
  echo.join();
}

TEST(QuicEndpoint, SharedConfigurationReachesThePeer) {
  Pair p;
  for (auto& c : {p.client, p.server}) {
    PeerParams q = c->peerParams();
    EXPECT_EQ(q.initialMaxStreamsBidi, 1000u);
    EXPECT_EQ(q.initialMaxStreamsUni, 1000u);
    EXPECT_EQ(q.initialMaxStreamDataBidiLocal, 16u << 20);
    EXPECT_EQ(q.initialMaxStreamDataBidiRemote, 16u << 20);
    EXPECT_EQ(q.initialMaxData, 32u << 20);
    EXPECT_EQ(q.maxIdleTimeoutNanos, uint64_t(60e9));
    EXPECT_EQ(q.maxAckDelayNanos, uint64_t(26e6));
    EXPECT_EQ(q.maxDatagramFrameSize, 16383u);
    EXPECT_TRUE(c->tunnelMode());
  }
  Config plain;
  plain.SetTunnelOptimizations(true);  // datagrams off: no tunnel mode
  EXPECT_FALSE(plain.tunnelMode());
  EXPECT_EQ(plain.ackThreshold(), 2u);
  EXPECT_EQ(&plain.gsoPool(), &tunnelPool());
  EXPECT_EQ(sharedConfig().ackThreshold(), 4u);
  EXPECT_EQ(&Config().gsoPool(), &largePool());
}

TEST(QuicEndpoint, ResetStopSendingAndCloseReachTheOtherSide) {
  Pair p;
  // A reset stream fails the peer's read with the code.
  auto s1 = p.client->openStream(within());
  s1->write(within(), "hello");
  auto r1 = p.server->acceptStream(within());
  char buf[16];
  EXPECT_EQ(r1->read(within(), buf, sizeof(buf)), 5u);
  s1->reset(7);
  try {
    r1->read(within(), buf, sizeof(buf));
    FAIL() << "read after reset";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "stream reset by peer (error code 7)");
  }
  // Stop-sending fails the peer's writes.
  auto s2 = p.client->openStream(within());
  s2->write(within(), "x");
  auto r2 = p.server->acceptStream(within());
  r2->stopSending(9);
  std::string err;
  auto ctx = within();
  while (err.empty() && !ctx->done()) {
    try {
      s2->write(ctx, "more");
      std::this_thread::sleep_for(5ms);
    } catch (const Error& e) {
      err = e.what();
    }
  }
  EXPECT_EQ(err, "stream stopped by peer");
  // A connection's close error reaches a reader that waits.
  auto s3 = p.client->openStream(within());
  Task closer([&] {
    std::this_thread::sleep_for(50ms);
    p.server->close(42, "bye");
  });
  try {
    s3->read(within(), buf, sizeof(buf));
    FAIL() << "read on a closed connection";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "connection closed by peer (application error 42): bye");
  }
  closer.join();
  EXPECT_TRUE(p.client->waitClosed(within()));
  EXPECT_THROW(p.client->openStream(within()), Error);
}

// A reset of a stream that was never read ends its read side too: the peer's writer is told
// to stop, and what had been buffered is handed back to the connection's window, so another
// stream of the same connection carries more than that window.
TEST(QuicEndpoint, ResetStopsTheReadSideAndFreesItsBuffer) {
  Config cfg;
  cfg.initialStreamReceiveWindow = cfg.maxStreamReceiveWindow = 256 * 1024;
  cfg.initialConnectionReceiveWindow = cfg.maxConnectionReceiveWindow = 256 * 1024;
  Pair p(cfg);
  auto refused = p.client->openStream(within());
  std::string err;
  Task flood([&] {
    try {
      for (auto ctx = within();;) refused->write(ctx, pattern(64 * 1024));
    } catch (const Error& e) {
      err = e.what();
    }
  });
  auto r = p.server->acceptStream(within());
  char one;
  ASSERT_EQ(r->read(within(), &one, 1), 1u);
  std::this_thread::sleep_for(50ms);  // the window fills with bytes nobody reads
  r->reset(3);
  flood.join();
  EXPECT_EQ(err, "stream stopped by peer");
  auto s = p.client->openStream(within());
  std::string data = pattern(1 << 20);
  Task w([&] {
    s->write(within(), data);
    s->closeWrite();
  });
  auto r2 = p.server->acceptStream(within());
  EXPECT_EQ(readAll(r2, within()).size(), data.size());
}

TEST(QuicEndpoint, SlowReaderHoldsTheSenderAtItsWindow) {
  Config cfg;
  cfg.initialStreamReceiveWindow = cfg.maxStreamReceiveWindow = 256 * 1024;
  cfg.initialConnectionReceiveWindow = cfg.maxConnectionReceiveWindow = 512 * 1024;
  Pair p(cfg);
  std::string data = pattern(24 << 20);
  auto s = p.client->openStream(within());
  // Nobody reads: the writer stalls once the window and its own send buffer are full.
  EXPECT_THROW(s->write(within(1500ms), data), Error);
  auto r = p.server->acceptStream(within());
  Task w([&] {
    s->write(within(), "tail");
    s->closeWrite();
  });
  std::string got = readAll(r, within());
  w.join();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.substr(got.size() - 4), "tail");
  EXPECT_LT(got.size(), data.size());  // the write that timed out queued only a part
  EXPECT_EQ(got.substr(0, got.size() - 4), data.substr(0, got.size() - 4));
}

TEST(QuicEndpoint, ThousandStreamsOpenAndTheNextWaitsForCredit) {
  Pair p;
  std::vector<StreamPtr> open;
  for (int i = 0; i < 1000; i++) open.push_back(p.client->openStream(within()));
  EXPECT_THROW(p.client->openStream(within(300ms)), Error);
  // Finish one stream on both sides; the peer then grants one more.
  open[0]->write(within(), "x");
  open[0]->closeWrite();
  auto r = p.server->acceptStream(within());
  EXPECT_EQ(readAll(r, within()), "x");
  r->closeWrite();
  EXPECT_EQ(readAll(open[0], within()), "");
  EXPECT_NE(p.client->openStream(within()), nullptr);
}

TEST(QuicEndpoint, WrongExpectedPeerFailsTheDial) {
  test::TestHostKey ka, kb, other;
  auto a = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(ka));
  auto b = Endpoint::listen("127.0.0.1", 0, sharedConfig(), test::testIdentity(kb));
  try {
    a->dial(within(), "127.0.0.1", b->port(), other.id());
    FAIL() << "dial succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "peer certificate: peer id mismatch (expected " + other.peer().toString() +
                                         ", got " + kb.peer().toString() + ")");
  }
}

TEST(QuicEndpoint, HostileDatagramsLeaveConnectionsAlone) {
  Pair p;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  auto to = socketAddress("127.0.0.1", p.b->port()).value();
  std::vector<std::string> junk = {
      "",                                                   // empty: the QUIC library asserts on it
      "\x40",                                               // short header, cut
      std::string("\xc0\x00\x00\x00\x01\x15", 6),           // long header, connection ID too long
      std::string("\xc0\x1a\x2a\x3a\x4a\x08", 6) + std::string(1200, 'v'),  // unknown version
      std::string("\xc0\x00\x00\x00\x01\x08", 6) + std::string(1200, 'i'),  // garbage Initial
      std::string(1200, '\x41'),                            // short header for no connection
  };
  for (int round = 0; round < 20; round++)
    for (auto& j : junk) sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
  close(fd);
  Task echo([&] {
    auto s = p.server->acceptStream(within());
    s->write(within(), readAll(s, within()));
    s->closeWrite();
  });
  auto s = p.client->openStream(within());
  s->write(within(), "still here");
  s->closeWrite();
  EXPECT_EQ(readAll(s, within()), "still here");
}

// Under the test clock: keep-alives hold an idle connection past the idle time-out, and a
// peer that vanished is given up after it, with the close error at a waiting reader.
TEST(QuicEndpoint, KeepAliveAndTheIdleTimeOut) {
  TestClock tc(1800000000);
  setClock(&tc);
  // Time creeps on by itself (pacing and the handshake need it to move) and jumps in run().
  std::atomic<bool> done{false};
  std::thread creep([&] {
    while (!done) {
      tc.advance(1ms);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Restore {
    std::atomic<bool>& done;
    std::thread& t;
    ~Restore() {
      done = true;
      t.join();
      setClock(nullptr);
    }
  } restore{done, creep};
  Pair p;
  auto bg = Context::background();
  auto run = [&](int seconds) {
    for (int i = 0; i < seconds * 4; i++) {
      tc.advance(250ms);
      std::this_thread::sleep_for(2ms);
    }
  };
  run(70);
  EXPECT_FALSE(p.client->closeError());
  EXPECT_FALSE(p.server->closeError());

  auto s = p.client->openStream(bg);
  std::string err;
  Task reader([&] {
    char buf[8];
    try {
      s->read(bg, buf, sizeof(buf));
    } catch (const Error& e) {
      err = e.what();
    }
  });
  p.b->abandon();
  run(45);
  EXPECT_FALSE(p.client->closeError()) << *p.client->closeError();
  // 60 s after the last sign of the peer (its last keep-alive may come up to 15 s later).
  for (int i = 0; i < 40 && !p.client->closeError(); i++) run(1);
  reader.join();
  EXPECT_EQ(p.client->closeError().value_or(""), "timeout: no recent network activity");
  EXPECT_EQ(err, "timeout: no recent network activity");
}
