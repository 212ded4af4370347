#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "base/libp2p/ping.h"
#include "base/libp2p/transport.h"
#include "base/text.h"
#include "support/jspeer.h"
#include "support/wait.h"

// Datagrams over a real link: a veth pair between this test's namespace and a second one it
// makes, for path MTU discovery, a shaped link and random loss.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using test::eventually;
using test::within;

namespace {

void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A second namespace "peer" joined to ours by veth (10.237.0.1 here, 10.237.0.2 there,
// MTU 1,500).
class Veth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TH_IN_NETNS")) GTEST_SKIP() << "runs only inside scripts/netns-run";
    std::thread([this] {
      if (unshare(CLONE_NEWNET) == 0) nsFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    ASSERT_GE(nsFd, 0);
    peer = sprintf("nsenter --net=/proc/%d/fd/%d ", getpid(), nsFd);
    sh(sprintf("ip link add dgA mtu 1500 type veth peer name dgB mtu 1500 netns /proc/%d/fd/%d", getpid(), nsFd));
    sh("ip addr add 10.237.0.1/24 dev dgA && ip link set dgA up");
    sh(peer + "sh -c 'ip link set lo up && ip addr add 10.237.0.2/24 dev dgB && ip link set dgB up'");
  }
  void TearDown() override {
    for (auto& t : transports) t->connManager()->close();
    if (nsFd >= 0) {
      (void)!std::system("ip link del dgA 2>/dev/null");
      close(nsFd);
    }
  }
  // An empty input chain in the peer namespace ("inet dgloss in") for the tests' drop rules.
  void lossChain() {
    sh(peer + "nft add table inet dgloss");
    sh(peer + "nft 'add chain inet dgloss in { type filter hook input priority 0; }'");
  }
  // Runs `fn` on a thread inside the peer namespace (sockets made there stay there).
  template <class F>
  void inPeer(F fn) {
    std::thread([&] {
      ASSERT_EQ(setns(nsFd, CLONE_NEWNET), 0);
      fn();
    }).join();
  }
  QuicTransportPtr transport(const quic::Config& cfg = quic::sharedConfig()) {
    auto t = NewTransport(PrivateKey::generateEd25519(), std::make_shared<QuicConnManager>(cfg), "", nullptr, nullptr,
                          {WithDatagrams()});
    transports.push_back(t);
    return t;
  }
  // Our transport here dials one listening in the peer namespace; both ends.
  std::pair<std::shared_ptr<QuicConn>, std::shared_ptr<QuicConn>> connect(const quic::Config& ours = quic::sharedConfig(),
                                                                          const quic::Config& theirs = quic::sharedConfig()) {
    auto a = transport(ours), b = transport(theirs);
    ListenerPtr l;
    inPeer([&] { l = b->listen(Multiaddr::parse("/ip4/10.237.0.2/udp/0/quic-v1")); });
    listeners.push_back(l);
    CapableConnPtr there, here;
    std::exception_ptr failed;
    std::thread t([&] {
      try {
        there = l->accept(within());
      } catch (...) {
        failed = std::current_exception();
      }
    });
    try {
      here = a->dial(within(), l->multiaddr(), b->localPeer());
    } catch (...) {
      failed = std::current_exception();
    }
    t.join();  // a failed dial or accept fails the test rather than ending the binary
    if (failed) std::rethrow_exception(failed);
    auto hc = std::dynamic_pointer_cast<QuicConn>(here), tc = std::dynamic_pointer_cast<QuicConn>(there);
    tc->AcceptDatagrams(true);  // the test reads what arrives there
    return {hc, tc};
  }

  int nsFd = -1;
  std::string peer;  // command prefix that runs in the peer namespace
  std::vector<QuicTransportPtr> transports;
  std::vector<ListenerPtr> listeners;
};

}  // namespace

TEST_F(Veth, PathDiscoveryRaisesTheMaximumNotMaxDatagramSize) {
  auto [a, b] = connect();
  Conn host(a), there(b);
  // Discovery climbs through the library's probe sizes; wait for one that takes 1,400 bytes.
  bool reached = eventually([&] { return a->quicConn()->maxDatagramPayload() >= 1400; });
  size_t path = a->quicConn()->pathMaxUdpPayload();
  ASSERT_TRUE(reached) << "the path reached only " << path;
  EXPECT_EQ(a->quicConn()->maxDatagramPayload(), path - 37);
  EXPECT_EQ(host.MaxDatagramSize(), 1280u);
  host.SendDatagram(std::string(1400, 'v'));
  EXPECT_EQ(there.ReceiveDatagram(within()), std::string(1400, 'v'));
}

// 5 % of the packets towards the peer are dropped: what arrives arrives once, and every queued
// datagram was written exactly once.
TEST_F(Veth, LostDatagramsStayLost) {
  auto [a, b] = connect();
  uint16_t port = *b->localMultiaddr().udpPort();
  lossChain();
  sh(peer + sprintf("nft add rule inet dgloss in udp dport %d numgen random mod 100 '<' 5 drop", port));
  const uint32_t n = 3000;
  std::map<uint32_t, int> seen;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto ctx = within(60s);
    while (!done) {
      try {
        std::string d = b->ReceiveDatagram(Context::withTimeout(ctx, 200ms));
        uint32_t i;
        std::memcpy(&i, d.data(), sizeof(i));
        seen[i]++;
      } catch (const std::exception&) {
      }
    }
  });
  for (uint32_t i = 0; i < n; i++) {
    std::string d(reinterpret_cast<const char*>(&i), sizeof(i));
    a->SendDatagram(d + std::string(1000, 'l'));
    if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // a steady stream, not one burst
  }
  EXPECT_TRUE(eventually([&] { return a->quicConn()->datagramCounters().sent == n; }))
      << a->closeError().value_or("open");
  // Whatever is still on its way arrives within a few round trips.
  std::this_thread::sleep_for(300ms);
  done = true;
  reader.join();
  auto c = a->quicConn()->datagramCounters();
  EXPECT_EQ(c.queued, n);
  EXPECT_EQ(c.sent, n);
  EXPECT_EQ(c.droppedAtWrite, 0u);
  for (auto& [i, times] : seen) EXPECT_EQ(times, 1) << "datagram " << i;
  EXPECT_LT(seen.size(), size_t(n)) << "nothing was lost";
  EXPECT_GT(seen.size(), size_t(n) * 8 / 10);
  // Streams on the same connection still carry everything (they are retransmitted).
  auto s = a->openStream(within());
  std::string payload(256 * 1024, 'r');
  std::thread w([&] {
    s->write(within(), payload);
    s->closeWrite();
  });
  auto in = b->acceptStream(within());
  std::string got;
  char buf[65536];
  for (size_t k; (k = in->read(within(), buf, sizeof(buf))) > 0;) got.append(buf, k);
  w.join();
  EXPECT_EQ(got, payload);
}

// Datagram-only traffic never stalls: neither when losses shrink the window to its floor
// while the packets still counted in flight are lost too, nor when an outage takes every
// packet, probes included, for longer than several probe time-outs.
TEST_F(Veth, DatagramsFlowOnThroughHeavyLossAndAnOutage) {
  auto [a, b] = connect();
  uint16_t port = *b->localMultiaddr().udpPort();
  lossChain();
  std::atomic<uint32_t> last{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      try {
        std::string d = b->ReceiveDatagram(Context::withTimeout(within(), 200ms));
        uint32_t i;
        std::memcpy(&i, d.data(), sizeof(i));
        last = std::max(last.load(), i);
      } catch (const std::exception&) {
      }
    }
  });
  uint32_t i = 0;
  auto queue = [&](uint32_t count) {
    for (uint32_t end = i + count; i < end; i++) {
      std::string d(1004, 'h');
      std::memcpy(d.data(), &i, sizeof(i));
      a->SendDatagram(d);
      if (i % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  };
  auto sendSome = [&](uint32_t count) {
    queue(count);
    return eventually([&] { return a->quicConn()->datagramCounters().sent == i; });
  };
  sh(peer + sprintf("nft add rule inet dgloss in udp dport %d numgen random mod 100 '<' 30 drop", port));
  EXPECT_TRUE(sendSome(1500)) << "stalled under 30 % loss after " << a->quicConn()->datagramCounters().sent;
  sh(peer + "nft flush chain inet dgloss in");
  sh(peer + sprintf("nft add rule inet dgloss in udp dport %d drop", port));
  queue(200);  // whatever the window takes goes into the outage
  std::this_thread::sleep_for(1500ms);
  sh(peer + "nft flush chain inet dgloss in");
  EXPECT_TRUE(sendSome(200)) << "stalled after the outage at " << a->quicConn()->datagramCounters().sent;
  EXPECT_TRUE(eventually([&] { return last.load() == i - 1; })) << "the last to arrive was " << last.load();
  done = true;
  reader.join();
  EXPECT_EQ(a->quicConn()->datagramCounters().droppedAtWrite, 0u);
}

// A shaped link slower than the sender fills the send queue; closing the connection frees the
// sender with the close error.
TEST_F(Veth, CloseFreesASenderHeldByAShapedLink) {
  auto [a, b] = connect();
  sh("tc qdisc add dev dgA root tbf rate 2mbit burst 16kb latency 50ms");
  std::string err;
  std::atomic<bool> full{false};
  std::thread sender([&] {
    try {
      for (;;) {
        auto c = a->quicConn()->datagramCounters();
        if (c.queued - c.sent - c.droppedAtWrite >= quic::kDatagramSendQueue) full = true;
        a->SendDatagram(std::string(1200, 'q'));
      }
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  EXPECT_TRUE(eventually([&] { return full.load(); }, 60s));
  a->close();
  sender.join();
  EXPECT_EQ(err, "connection closed (application error 0)");
}

// js-libp2p's QUIC peer: streams still work, and a datagram is taken or refused as its
// transport parameters say.
TEST(DatagramInterop, JsPeerCarriesStreamsAndAnnouncesDatagrams) {
  TH_NEED_JS_PEER();
  test::JsPeer js("quic");
  auto m = Multiaddr::parse(js.hello()["addrs"][0].get<std::string>());
  auto jsId = PeerId::parse(js.hello()["peerId"].get<std::string>());
  auto t = NewTransport(PrivateKey::generateEd25519(), nullptr, "", nullptr, nullptr, {WithDatagrams()});
  auto c = std::dynamic_pointer_cast<QuicConn>(t->dial(within(), m, jsId));
  Conn host(c);
  EXPECT_GT(ping(within(), c->quicConn()).count(), 0);
  EXPECT_EQ(host.MaxDatagramSize(), 1280u);
  uint64_t announced = c->quicConn()->peerParams().maxDatagramFrameSize;
  if (announced > 0) {
    host.SendDatagram("to js");
    EXPECT_TRUE(eventually([&] { return c->quicConn()->datagramCounters().sent == 1; }));
  } else {
    try {
      host.SendDatagram("to js");
      ADD_FAILURE() << "js announced no datagrams, yet one was taken";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "datagram support disabled");
    }
  }
  RecordProperty("jsMaxDatagramFrameSize", std::to_string(announced));
  c->close();
  t->connManager()->close();
}
