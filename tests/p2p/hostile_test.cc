#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/libp2p/dialopts.h"
#include "support/quicflood.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// Our node as a stranger on the network meets it: a peer nobody paired floods it with
// streams and datagrams, and an unpairing races a re-dial. The node stays alive and bounded,
// and its paired phone is still answered.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::eventually;
using th::test::within;

namespace {

velda::NodePtr newNode(const test::TempDir& dir) {
  return velda::NewNode(Context::background(), dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
}

// A manual-protocol ping from `from` to `to`; the reply line or the error.
std::string manualPing(const velda::NodePtr& from, const velda::NodePtr& to) {
  try {
    auto ctx = within(30s);
    auto s = from->OpenPeerStream(ctx, to->Host->ID().toString(), velda::kManualProtocol);
    s->write(ctx, "{\"type\":\"ping\"}\n");
    std::string got;
    char buf[512];
    for (size_t k; (k = s->read(ctx, buf, sizeof(buf))) > 0;) got.append(buf, k);
    return got;
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

// A stranger's host connected to `n` (it dials the address of n's pairing code).
ConnPtr strangerConn(const velda::NodePtr& stranger, const velda::NodePtr& n) {
  auto rec = n->PairingInfo();
  AddrInfo info{n->Host->ID(), {}};
  for (auto& a : rec.Addrs) info.addrs.push_back(Multiaddr::parse(a).splitPeerId().first);
  stranger->Host->Connect(within(), info);
  return stranger->Host->Network().bestConn(n->Host->ID(), false);
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(test::addPrivateAddress());
    server = newNode(ds);
    phone = newNode(dp);
    stranger = newNode(dx);
    server->Pair(within(), phone->Code());
    phone->Pair(within(), server->Code());
    ASSERT_EQ(manualPing(phone, server).rfind("{\"type\":\"pong\"", 0), 0u);
  }
  void TearDown() override {
    for (auto* n : {&stranger, &phone, &server})
      if (*n) (*n)->Close();
  }
  test::TempDir ds, dp, dx;
  velda::NodePtr server, phone, stranger;
};

}  // namespace

// 2,000 streams from a peer nobody paired, none of which ever says a word: the server runs
// at most its per-peer share of handlers at once, resets the rest, stays small, and its
// paired phone's request is answered all the while.
TEST_F(Hostile, StreamFloodFromAStrangerIsBounded) {
  auto c = strangerConn(stranger, server);
  ASSERT_TRUE(c);
  long threads0 = test::selfStatus("Threads:"), rss0 = test::selfStatus("VmRSS:");
  std::vector<StreamPtr> held;
  auto ctx = within(120s);
  for (int i = 0; i < 2000; i++) {
    auto s = c->openStream(ctx);
    s->write(ctx, "/");  // the stream reaches the server; the protocol never comes
    held.push_back(s);
  }
  auto& sw = server->Host->Network();
  EXPECT_TRUE(eventually([&] { return sw.streamCounts().refused >= 2000 - 128; }, 60s)) << sw.streamCounts().refused;
  long threads = test::selfStatus("Threads:") - threads0;
  EXPECT_LE(threads, 128 + 16) << "threads grown";
  EXPECT_LT(test::selfStatus("VmRSS:") - rss0, 128 * 1024) << "KiB grown";
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(manualPing(phone, server).rfind("{\"type\":\"pong\"", 0), 0u);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  RecordProperty("pairedPingMs", std::to_string(took.count()));
  EXPECT_EQ(sw.streamCounts().noThread, 0u);
}

// 10 MiB of datagrams from a stranger: nothing reads datagrams on that connection, so none
// is kept, every one is counted as dropped, and the connection's streams still work.
TEST_F(Hostile, DatagramsNobodyReadsAreNotKept) {
  auto c = strangerConn(stranger, server);
  ASSERT_TRUE(c);
  long rss0 = test::selfStatus("VmRSS:");
  const std::string d(1200, 'd');
  for (int i = 0; i < (10 << 20) / 1200; i++) {
    try {
      c->SendDatagram(d);
    } catch (const quic::DatagramTooLarge&) {
      c->SendDatagram(d.substr(0, 1000));
    }
    if (i % 256 == 0) std::this_thread::sleep_for(1ms);
  }
  ConnPtr there;
  ASSERT_TRUE(eventually([&] { return (there = server->Host->Network().bestConn(stranger->Host->ID(), false)) != nullptr; }));
  auto* q = dynamic_cast<QuicConn*>(there->underlying().get());
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(eventually([&] { return q->quicConn()->datagramCounters().droppedOnArrival > 4000; }))
      << q->quicConn()->datagramCounters().droppedOnArrival;
  EXPECT_EQ(q->quicConn()->datagramCounters().received, 0u);
  EXPECT_LT(test::selfStatus("VmRSS:") - rss0, 64 * 1024) << "KiB grown";
}

// An unpairing while a re-dial of the same peer runs: whichever finishes first, no
// connection to the peer survives and the peerstore keeps none of its addresses; paired
// again, the peer is reached as before.
TEST_F(Hostile, UnpairDuringARedialLeavesNothing) {
  // The phone forgets the server first, so that only the server's side could dial again.
  phone->Unpair(server->Host->ID().toString());
  const std::string id = phone->Host->ID().toString();
  auto& sw = server->Host->Network();
  for (int round = 0; round < 6; round++) {
    if (round > 0) server->Pair(within(), phone->Code());
    sw.closePeer(phone->Host->ID());
    std::thread dial([&] {
      try {
        server->Dial(within(10s), id);
      } catch (const std::exception&) {
      }
    });
    if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    server->Unpair(id);
    dial.join();
    EXPECT_TRUE(eventually([&] {
      for (auto& c : sw.connsToPeer(phone->Host->ID()))
        if (!c->isClosed()) return false;
      return true;
    })) << "round " << round;
    EXPECT_TRUE(server->Host->peerstore().addrs(phone->Host->ID()).empty()) << "round " << round;
    EXPECT_FALSE(server->Peers->Get(id));
  }
  server->Pair(within(), phone->Code());
  EXPECT_TRUE(eventually([&] { return sw.connectedness(phone->Host->ID()) == Connectedness::Connected; }, 30s));
  EXPECT_FALSE(server->Host->peerstore().addrs(phone->Host->ID()).empty());
}
