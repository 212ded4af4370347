#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/libp2p/transport.h"
#include "base/quic/debug.h"
#include "quic/testkey.h"
#include "support/wait.h"

using namespace th;
using namespace th::quic;
using namespace std::chrono_literals;
using test::eventually;
using test::within;

namespace {

std::string seq(uint32_t i) { return std::string(reinterpret_cast<const char*>(&i), sizeof(i)); }
uint32_t seqOf(const std::string& d) {
  uint32_t i = 0;
  std::memcpy(&i, d.data(), std::min(d.size(), sizeof(i)));
  return i;
}

// Two endpoints on loopback and one connection: `a` dialled `b`.
struct Link {
  test::TestHostKey ka, kb;
  EndpointPtr ea, eb;
  ConnPtr a, b;
  explicit Link(Config ca = sharedConfig(), Config cb = sharedConfig()) {
    ea = Endpoint::listen("127.0.0.1", 0, ca, test::testIdentity(ka));
    eb = Endpoint::listen("127.0.0.1", 0, cb, test::testIdentity(kb));
    a = ea->dial(within(), "127.0.0.1", eb->port(), kb.id());
    b = eb->accept(within());
    a->acceptDatagrams(true);  // both ends read what arrives
    b->acceptDatagrams(true);
  }
  ~Link() {
    ea->close();
    eb->close();
  }
};

Config noDiscovery() {
  Config c = sharedConfig();
  c.disablePathMTUDiscovery = true;
  return c;
}

}  // namespace

// Without path MTU discovery the path stays at the initial 1,280 bytes: 1,243 fit, 1,244 fail
// with that maximum in the error, while the host connection still reports 1280.
TEST(QuicDatagrams, FreshConnectionTakesUpTo1243Bytes) {
  Link l(noDiscovery(), noDiscovery());
  EXPECT_EQ(l.a->pathMaxUdpPayload(), 1280u);
  EXPECT_EQ(l.a->maxDatagramPayload(), 1243u);
  l.a->sendDatagram(std::string(1243, 'm'));
  EXPECT_EQ(l.b->receiveDatagram(within()), std::string(1243, 'm'));
  try {
    l.a->sendDatagram(std::string(1244, 'm'));
    ADD_FAILURE() << "1,244 bytes were taken";
  } catch (const DatagramTooLarge& e) {
    EXPECT_STREQ(e.what(), "DATAGRAM frame too large");
    EXPECT_EQ(e.maxPayload, 1243u);
  }
  l.a->sendDatagram("");  // an empty datagram is one too
  EXPECT_EQ(l.b->receiveDatagram(within()), "");
  EXPECT_EQ(l.a->datagramCounters().queued, 2u);
  EXPECT_TRUE(eventually([&] { return l.a->datagramCounters().sent == 2; }));
}

// With discovery on, the maximum follows the path as discovery raises it.
TEST(QuicDatagrams, MaximumGrowsWithPathDiscovery) {
  Link l;
  ASSERT_TRUE(eventually([&] { return l.a->pathMaxUdpPayload() > 1280; })) << l.a->pathMaxUdpPayload();
  size_t path = l.a->pathMaxUdpPayload();
  ASSERT_TRUE(eventually([&] { return l.a->maxDatagramPayload() == path - 37; })) << l.a->maxDatagramPayload();
  std::string big(l.a->maxDatagramPayload(), 'p');
  l.a->sendDatagram(big);
  EXPECT_EQ(l.b->receiveDatagram(within()), big);
}

// 32,769 datagrams while nothing reads: the first 32,768 are kept in order, the last is
// dropped with its debug line.
TEST(QuicDatagrams, ReceiveQueueKeeps32768) {
  std::mutex mu;
  std::vector<std::string> lines;
  setDebugSink([&](const std::string& line) {
    std::lock_guard g(mu);
    if (line.rfind("Discarding", 0) == 0) lines.push_back(line);
  });
  Link l;
  const uint32_t n = kDatagramReceiveQueue + 1;
  // Sent in batches that each arrive before the next goes: a datagram is never resent, and a
  // receiver starved on a loaded machine would otherwise let the kernel drop whole packets.
  for (uint32_t i = 0; i < n;) {
    for (uint32_t end = std::min(n, i + 512); i < end; i++) l.a->sendDatagram(seq(i));
    ASSERT_TRUE(eventually([&] {
      auto c = l.b->datagramCounters();
      return c.received + c.droppedOnArrival == i;
    })) << l.b->datagramCounters().received << " of " << i;
  }
  setDebugSink(nullptr);
  EXPECT_EQ(l.b->datagramCounters().droppedOnArrival, 1u);
  EXPECT_EQ(l.a->datagramCounters().sent, n);
  for (uint32_t i = 0; i < kDatagramReceiveQueue; i++) {
    uint32_t got = seqOf(l.b->receiveDatagram(within()));
    if (got != i) {
      ADD_FAILURE() << "datagram " << i << " was " << got;
      break;
    }
  }
  std::lock_guard g(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"Discarding received DATAGRAM frame (4 bytes payload)"});
}

// 10 MiB of datagrams while nothing reads: the connection keeps at most its byte bound and
// counts the rest as dropped; switched off, it frees what waited and keeps nothing more.
TEST(QuicDatagrams, UnreadDatagramsAreBoundedInBytes) {
  Link l;
  const std::string d(1100, 'f');  // fits a path discovery has not raised yet
  const uint32_t n = (10 << 20) / d.size();
  // Each batch arrives before the next goes; a packet the kernel dropped on a loaded machine
  // is never resent, so a batch that stays short is given up after a while.
  auto flood = [&](uint32_t count) {
    auto arrived = [&] {
      auto c = l.b->datagramCounters();
      return c.received + c.droppedOnArrival;
    };
    uint64_t target = arrived();
    for (uint32_t i = 0; i < count;) {
      uint32_t batch = std::min(count - i, 256u);
      for (uint32_t k = 0; k < batch; k++, i++) l.a->sendDatagram(d);
      target += batch;
      eventually([&] { return arrived() >= target; }, 3s);
      target = arrived();
    }
  };
  flood(n);
  auto c = l.b->datagramCounters();
  EXPECT_LE(c.received * d.size(), kDatagramReceiveBytes);
  EXPECT_GE(c.received * d.size(), kDatagramReceiveBytes - d.size());
  EXPECT_LE(c.received + c.droppedOnArrival, n);
  EXPECT_GE(c.received + c.droppedOnArrival, n - n / 50);
  l.b->acceptDatagrams(false);
  flood(100);
  EXPECT_EQ(l.b->datagramCounters().received, c.received);
  EXPECT_THROW(l.b->receiveDatagram(within(50ms)), Error);
  l.b->acceptDatagrams(true);
  std::string got;
  for (int i = 0; i < 40 && got.empty(); ++i) {
    l.a->sendDatagram("again");
    try {
      got = l.b->receiveDatagram(within(500ms));
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(got, "again");
}

TEST(QuicDatagrams, FourReceiversGetDistinctDatagrams) {
  Link l;
  const uint32_t n = 4000;
  std::mutex mu;
  std::vector<uint32_t> got;
  std::atomic<uint32_t> taken{0};
  auto stop = Context::withCancel(Context::background());
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++)
    readers.emplace_back([&] {
      try {
        for (;;) {
          uint32_t i = seqOf(l.b->receiveDatagram(stop));
          std::lock_guard g(mu);
          got.push_back(i);
          taken++;
        }
      } catch (const Error&) {
      }
    });
  std::thread sender([&] {
    for (uint32_t i = 0; i < n; i++) l.a->sendDatagram(seq(i) + std::string(100, 'x'));
  });
  sender.join();
  EXPECT_TRUE(eventually([&] { return taken.load() == n; })) << taken.load() << " of " << n;
  stop->cancel();
  for (auto& t : readers) t.join();
  std::set<uint32_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), got.size());
  EXPECT_EQ(distinct.size(), size_t(n));
}

TEST(QuicDatagrams, WaitersEndWithTheContextOrTheClose) {
  Link l;
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  try {
    l.b->receiveDatagram(ctx);
    ADD_FAILURE() << "received nothing yet returned";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  canceller.join();

  // A receiver waiting when the connection closes.
  std::string recvErr;
  std::thread receiver([&] {
    try {
      l.b->receiveDatagram(within());
    } catch (const Error& e) {
      recvErr = e.what();
    }
  });
  // A sender held at a full queue: the peer vanished, so nothing is acknowledged and the
  // congestion window keeps the queue full.
  l.eb->abandon();
  std::string sendErr;
  std::atomic<bool> held{false};
  std::thread sender([&] {
    try {
      for (;;) {
        if (l.a->datagramCounters().queued - l.a->datagramCounters().sent -
                l.a->datagramCounters().droppedAtWrite >=
            kDatagramSendQueue)
          held = true;
        l.a->sendDatagram(std::string(1000, 's'));
      }
    } catch (const Error& e) {
      sendErr = e.what();
    }
  });
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  std::this_thread::sleep_for(20ms);
  l.a->close(7, "bye");
  sender.join();
  receiver.join();
  EXPECT_EQ(sendErr, "connection closed (application error 7)");
  EXPECT_EQ(recvErr, "endpoint closed");
  EXPECT_EQ(*l.a->closeError(), sendErr);
  try {
    l.a->sendDatagram("late");
    ADD_FAILURE() << "sent on a closed connection";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), sendErr);
  }
}

TEST(QuicDatagrams, OffOnEitherSide) {
  Config off = sharedConfig();
  off.enableDatagrams = false;
  Link l(sharedConfig(), off);
  EXPECT_EQ(l.b->peerParams().maxDatagramFrameSize, kMaxDatagramFrameSize);
  EXPECT_EQ(l.a->peerParams().maxDatagramFrameSize, 0u);
  EXPECT_EQ(l.a->maxDatagramPayload(), 0u);
  for (auto* f : {+[](Link& l) { l.a->sendDatagram("x"); }, +[](Link& l) { l.b->receiveDatagram(within()); }}) {
    try {
      f(l);
      ADD_FAILURE() << "datagrams worked with them off";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "datagram support disabled");
    }
  }
  // b's configuration only stops what b announces: a announced datagrams, so b may send.
  // Unreliable by contract: b sends again until one arrives (one was seen lost under heavy load).
  std::string got;
  for (int i = 0; i < 40 && got.empty(); ++i) {
    l.b->sendDatagram("to a");
    try {
      got = l.a->receiveDatagram(within(std::chrono::milliseconds(500)));
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(got, "to a");
}
