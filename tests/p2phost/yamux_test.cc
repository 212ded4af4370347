#include "base/libp2p/yamux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/crypto.h"
#include "base/libp2p/error.h"
#include "base/libp2p/noise.h"
#include "base/libp2p/pipe.h"
#include "base/libp2p/upgrade.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

Ctx within(std::chrono::nanoseconds d = 30s) { return Context::withTimeout(Context::background(), d); }

std::string readAll(const quic::StreamPtr& s, const Ctx& ctx) {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = s->read(ctx, buf, sizeof(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Echoes every accepted stream back until the session ends.
void echoServer(YamuxPtr s) {
  std::thread([s] {
    for (;;) {
      quic::StreamPtr st;
      try {
        st = s->acceptStream(Context::background());
      } catch (const std::exception&) {
        return;
      }
      std::thread([st] {
        try {
          char buf[65536];
          // Generous: a hundred echoes of a MiB each share the machine in the busiest test.
          auto ctx = within(180s);
          for (;;) {
            size_t n = st->read(ctx, buf, sizeof(buf));
            if (n == 0) break;
            st->write(ctx, std::string_view(buf, n));
          }
          st->closeWrite();
        } catch (const std::exception&) {
        }
      }).detach();
    }
  }).detach();
}

// One session facing a raw end we write frames to by hand.
struct RawPeer {
  quic::StreamPtr raw;
  YamuxPtr session;
  RawPeer() {
    auto [a, b] = makePipe();
    raw = a;
    session = YamuxSession::start(b, false);
  }
  void send(uint8_t type, uint16_t flags, uint32_t id, uint32_t len, std::string_view payload = {}) {
    YamuxHeader h{type, flags, id, len};
    raw->write(within(), h.encode() + std::string(payload));
  }
  // The next frame the session sends, skipping its payload.
  YamuxHeader next() {
    char hb[12];
    auto ctx = within();
    size_t got = 0;
    while (got < 12) {
      size_t k = raw->read(ctx, hb + got, 12 - got);
      if (k == 0) throw Error("eof");
      got += k;
    }
    auto h = YamuxHeader::decode(std::string_view(hb, 12));
    if (h.type == YamuxHeader::Data) {
      std::string skip(h.length, '\0');
      size_t g = 0;
      while (g < h.length) g += raw->read(ctx, skip.data() + g, h.length - g);
    }
    return h;
  }
  std::string closedWith() {
    session->waitClosed(within());
    return session->closeError().value_or("");
  }
};

}  // namespace

TEST(Yamux, ConcurrentStreamsArriveIntact) {
  auto [a, b] = makePipe();
  auto client = YamuxSession::start(a, true), server = YamuxSession::start(b, false);
  echoServer(server);
  constexpr int kStreams = 100;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kStreams; i++)
    results.push_back(std::async(std::launch::async, [client, i] {
      auto ctx = within(180s);
      auto s = client->openStream(ctx);
      std::string data = randomBytes(1 << 20);
      data[0] = char(i);
      // A stream that fails fails the test; it never leaves its writer running.
      std::thread w([&] {
        try {
          s->write(ctx, data);
          s->closeWrite();
        } catch (const std::exception&) {
        }
      });
      std::string back;
      try {
        back = readAll(s, ctx);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "stream " << i << ": " << e.what();
        s->reset(0);  // frees a writer held at the window
      }
      w.join();
      return back == data;
    }));
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_LT(client->ping(within()), std::chrono::nanoseconds(10s));
  client->close();
  EXPECT_TRUE(server->waitClosed(within()));
  EXPECT_EQ(client->closeError(), "session closed");
}

TEST(Yamux, SenderHeldAtTheWindowUntilTheReaderReads) {
  auto [a, b] = makePipe();
  auto client = YamuxSession::start(a, true), server = YamuxSession::start(b, false);
  auto s = client->openStream(within());
  s->write(within(), std::string(256 * 1024, 'x'));  // the whole initial window
  auto blocked = Context::withTimeout(Context::background(), 300ms);
  EXPECT_THROW(s->write(blocked, "y"), std::exception);
  auto in = server->acceptStream(within());
  // Reading half the window gives the credit back and the writer moves on.
  std::string got;
  char buf[4096];
  while (got.size() < 128 * 1024) got.append(buf, in->read(within(), buf, sizeof(buf)));
  s->write(within(), "y");
  // A reset reaches the reader.
  s->reset(0);
  EXPECT_THROW(
      {
        for (;;) in->read(within(), buf, sizeof(buf));
      },
      std::exception);
}

TEST(Yamux, HostileFramesEndTheSession) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&)> send;
    const char* error;
  } cases[] = {
      {"unknown type",
       [](RawPeer& p) { p.raw->write(within(), std::string("\x00\x07\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)); },
       "yamux: unknown frame type 7"},
      {"window overflow",
       [](RawPeer& p) {
         p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 1, 0);
         p.send(YamuxHeader::WindowUpdate, 0, 1, 0xffffffffu);
       },
       "yamux: window overflow on stream 1"},
      {"stream id reused",
       [](RawPeer& p) {
         p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 3, 0);
         p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 3, 0);
       },
       "yamux: stream id 3 reused"},
      {"wrong parity", [](RawPeer& p) { p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 2, 0); },
       "yamux: stream 2 has the wrong parity"},
      {"data beyond the window",
       [](RawPeer& p) {
         p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 1, 0);
         p.send(YamuxHeader::Data, 0, 1, 256 * 1024 + 1);
       },
       "yamux: data beyond the window on stream 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    std::thread drain([&p] {
      try {
        for (;;) p.next();
      } catch (const std::exception&) {
      }
    });
    c.send(p);
    EXPECT_EQ(p.closedWith(), c.error);
    drain.join();
  }
}

TEST(Yamux, StreamLimitsResetTheExtraStream) {
  // 256 streams wait unaccepted; the 257th is refused with a reset.
  {
    RawPeer p;
    for (uint32_t i = 0; i < 257; i++) p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 1 + 2 * i, 0);
    int acks = 0;
    YamuxHeader h;
    while ((h = p.next()).flags & YamuxHeader::ACK) acks++;
    EXPECT_EQ(acks, 256);
    EXPECT_EQ(h.stream, 1u + 2 * 256);
    EXPECT_EQ(h.flags, YamuxHeader::RST);
  }
  // At most 1,000 open streams, however quickly they are accepted. The sender keeps within
  // 128 streams of the acceptor, so that a starved acceptor thread never meets the limit of
  // waiting streams above.
  RawPeer p;
  std::vector<quic::StreamPtr> held;
  std::atomic<uint32_t> accepted{0};
  std::thread acceptor([&] {
    try {
      for (;;) {
        held.push_back(p.session->acceptStream(within()));
        accepted++;
      }
    } catch (const std::exception&) {
    }
  });
  auto catchUp = [&](uint32_t behind, uint32_t i) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (i - std::min(i, accepted.load()) > behind && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  };
  int acks = 0;
  for (uint32_t i = 0; i < 1001; i++) {
    catchUp(i == 1000 ? 0 : 128, i);
    p.send(YamuxHeader::WindowUpdate, YamuxHeader::SYN, 1 + 2 * i, 0);
    YamuxHeader h = p.next();
    if (h.flags & YamuxHeader::ACK) acks++;
    if (i == 1000) {
      EXPECT_EQ(h.flags, YamuxHeader::RST);
    }
  }
  EXPECT_EQ(acks, 1000);
  EXPECT_EQ(p.session->streamCount(), 1000u);
  EXPECT_FALSE(p.session->closeError());
  p.session->close();
  acceptor.join();
}

// A reply written and closed, then the read side stopped: the peer gets the reply and our FIN,
// never a reset (which would make it drop the reply); what it sends later is thrown away with
// its credit handed back, and its FIN removes the stream.
TEST(Yamux, StopSendingAfterFinKeepsTheReply) {
  RawPeer p;
  p.send(YamuxHeader::Data, YamuxHeader::SYN, 1, 5, "hello");
  auto in = p.session->acceptStream(within());
  char buf[16];
  ASSERT_EQ(in->read(within(), buf, sizeof(buf)), 5u);
  in->write(within(), "reply");
  in->closeWrite();
  in->stopSending(0);
  in.reset();
  std::vector<YamuxHeader> seen;
  while (seen.empty() || !(seen.back().flags & YamuxHeader::FIN)) seen.push_back(p.next());
  bool data = false;
  for (auto& h : seen) {
    EXPECT_FALSE(h.flags & YamuxHeader::RST);
    if (h.type == YamuxHeader::Data) data = h.length == 5;
  }
  EXPECT_TRUE(data);
  p.send(YamuxHeader::Data, 0, 1, 3, "abc");
  YamuxHeader h = p.next();
  EXPECT_EQ(h.type, YamuxHeader::WindowUpdate);
  EXPECT_EQ(h.flags, 0);
  EXPECT_EQ(h.length, 3u);
  EXPECT_EQ(p.session->streamCount(), 1u);
  p.send(YamuxHeader::WindowUpdate, YamuxHeader::FIN, 1, 0);
  for (int i = 0; i < 200 && p.session->streamCount() > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.session->streamCount(), 0u);
  EXPECT_FALSE(p.session->closeError());
}

// Both handshakes, each with the wrong peer expected and with garbage for a handshake.
TEST(Upgrade, SecuredYamuxOverAByteStream) {
  auto ka = PrivateKey::generateEd25519(), kb = PrivateKey::generateEd25519();
  PeerId ida = PeerId::fromPublicKey(ka.publicKey()), idb = PeerId::fromPublicKey(kb.publicKey());
  for (bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "tls");
    Upgrader ua{{noise ? noiseSecurity(ka) : tlsSecurity(ka)}, {}}, ub{{tlsSecurity(kb)}, {}};
    // The listener takes either, in the order the dialler proposes.
    ub.security.insert(ub.security.begin(), noiseSecurity(kb));
    {
      auto [a, b] = makePipe();
      auto in = std::async(std::launch::async, [&, b = b] { return upgradeInbound(within(), ub, b); });
      UpgradedConn out = upgradeOutbound(within(), ua, a, idb);
      UpgradedConn got = in.get();
      EXPECT_EQ(out.remote, idb);
      EXPECT_EQ(got.remote, ida);
      EXPECT_EQ(out.security, noise ? "/noise" : "/tls/1.0.0");
      ASSERT_TRUE(got.remoteKey);
      EXPECT_EQ(*got.remoteKey, ka.publicKey());
      echoServer(got.mux);
      auto s = out.mux->openStream(within());
      std::string data = randomBytes(3 << 20);
      std::thread w([&] {
        s->write(within(), data);
        s->closeWrite();
      });
      EXPECT_EQ(readAll(s, within()), data);
      w.join();
      out.mux->close();
    }
    // The dialler wanted another peer: both sides fail, neither hangs.
    {
      auto [a, b] = makePipe();
      auto in = std::async(std::launch::async, [&, b = b] {
        try {
          upgradeInbound(within(), ub, b);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      });
      PeerId other = PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey());
      try {
        upgradeOutbound(within(), ua, a, other);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("peer id mismatch"), std::string::npos) << e.what();
      }
      EXPECT_NE(in.get(), "");
    }
    // Garbage after the security proposal is a handshake error.
    {
      auto [a, b] = makePipe();
      auto in = std::async(std::launch::async, [&, b = b] {
        try {
          upgradeInbound(within(), ub, b);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      });
      std::string hello = std::string("\x13/multistream/1.0.0\n") + (noise ? "\x07/noise\n" : "\x0b/tls/1.0.0\n");
      a->write(within(), hello + std::string(200, '\x16'));
      a->closeWrite();
      EXPECT_NE(in.get().find("security handshake"), std::string::npos);
    }
  }
}
