/*
 * Runs real nodes against a loopback relay whose reserve answers are scripted, and checks what
 * UseRelay throws, what RelayStatus records and whether the relay's connection stays protected.
 * The test body stores the wanted answer in an atomic, and the relay's stream handler loads it
 * once per request, so it has to be set before the call or the dropped connection that provokes
 * the request. The fixture keeps every node it hands out and closes them ahead of the relay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/clock.h"
#include "base/libp2p/protobuf.h"
#include "base/libp2p/relay.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/host.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// A hostile relay: a host of ours on loopback that answers RESERVE with what a test asks for.
// Each bad reply is a clear error within the attempt's 12 s and no keeper; a keeper whose
// renewal meets one records it and keeps going.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using test::errorOf;
using test::eventually;
using test::within;

namespace {

enum Reply { Good, NoReservation, Past, ZeroExpiry, YearsAhead, MaxExpiry, ManyAddrs, BadVoucher, WrongType, Silent };

class HostileRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TH_IN_NETNS")) GTEST_SKIP() << "runs only inside its own network namespace";
    relay = velda::NewHost(Context::background(), PrivateKey::generateEd25519(), {"127.0.0.1", 0, nullptr, false});
    relay->SetStreamHandler(kHopProtocol, [this](const Ctx& ctx, const NetStreamPtr& s) { answer(ctx, s); });
    // The address is read back from the running host, and the ID is appended because a relay
    // address without /p2p/<relay-id> is rejected.
    addr = relay->listenAddrs().at(0).toString() + "/p2p/" + relay->ID().toString();
  }
  void TearDown() override {
    for (auto& n : nodes) n->Close();
    // TearDown also runs after a skipped SetUp, when relay was never created.
    if (relay) {
      // A handler parked in the Silent loop watches only this flag, not its context or stream, so
      // it is set before the relay closes.
      stopSilence = true;
      relay->Close();
    }
  }
  void answer(const Ctx& ctx, const NetStreamPtr& s) {
    try {
      // The request has to arrive whole, but its content is ignored: the answer depends on reply
      // alone.
      readDelimitedMessage(ctx, *s, kMaxRelayMessage);
      Reply r = reply.load();
      if (r == Silent) {
        while (!stopSilence) std::this_thread::sleep_for(5ms);
        return;
      }
      HopMessage m;
      m.type = r == WrongType ? HopMessage::CONNECT : HopMessage::STATUS;
      m.status = relaystatus::OK;
      RelayReservationInfo res;
      res.expire = uint64_t(now() + 3600);
      if (r == Past) res.expire = uint64_t(now() - 10);
      if (r == ZeroExpiry) res.expire = 0;
      // 200 years is 6,307,200,000 s, too big for 32 bits, hence the ull. Added to a clock near
      // 1.8e9 s it is about 8.1e18 ns, which still fits a signed 64-bit count; MaxExpiry does not.
      if (r == YearsAhead) res.expire = uint64_t(now()) + 200ull * 365 * 86400;
      if (r == MaxExpiry) res.expire = UINT64_MAX;
      if (r == ManyAddrs)
        for (int i = 0; i < 10000; i++) res.addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(i % 60000 + 1) + "/quic-v1"));
      if (r == BadVoucher) res.voucher = "\x0a\x03not an envelope";
      // NoReservation still carries status OK, so the node must notice the absent field itself.
      if (r != NoReservation) m.reservation = res;
      s->write(ctx, pb::delimited(m.encode()));
      s->closeWrite();
    } catch (const std::exception&) {
    }
  }
  velda::NodePtr node() {
    // The index is taken before the push, so the first node gets dirs[0]; one test can make at
    // most 16 nodes.
    nodes.push_back(velda::NewNode(Context::background(), dirs[nodes.size()].path(), {}, {"127.0.0.1", 0, nullptr, false}));
    return nodes.back();
  }

  HostPtr relay;
  std::string addr;
  std::atomic<Reply> reply{Good};
  std::atomic<bool> stopSilence{false};
  // Declared before nodes, so the directories are destroyed after the node pointers.
  test::TempDir dirs[16];
  std::vector<velda::NodePtr> nodes;
};

}  // namespace

TEST_F(HostileRelay, BadRepliesAreClearErrors) {
  struct Case {
    Reply reply;
    std::string err;  // the start of UseRelay's error; empty: it holds
  } cases[] = {
      {NoReservation, "reserve relay: reservation failed: the relay sent no reservation"},
      {Past, "reserve relay: reservation failed: the reservation has already expired"},
      {ZeroExpiry, "reserve relay: reservation failed: the reservation has already expired"},
      {ManyAddrs, "reserve relay: "},
      {BadVoucher, "reserve relay: "},
      {WrongType, "reserve relay: reservation failed: unexpected hop message type"},
      {YearsAhead, ""},
      {MaxExpiry, ""},
  };
  for (auto& c : cases) {
    reply = c.reply;
    // A fresh node per case, so no error, reservation or protection carries over from the previous
    // reply.
    auto n = node();
    std::string err = errorOf([&] { n->UseRelay(Context::background(), addr); });
    auto st = n->RelayStatus(addr);
    if (c.err.empty()) {
      EXPECT_EQ(err, "(no error)") << int(c.reply);
      EXPECT_TRUE(st.ReservationActive) << int(c.reply);
      // Catches an expiry that wraps into the past when seconds become nanoseconds.
      EXPECT_GT(st.ReservationExpires, th::clock().nowNanos()) << int(c.reply);
    } else {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << int(c.reply) << ": " << err;
      EXPECT_EQ(st.LastError, err);
      EXPECT_FALSE(st.ReservationActive);
      // No keeper: the relay's protection went with the attempt.
      EXPECT_FALSE(n->Host->connManager().isProtected(relay->ID(), velda::kTagRelayTransport)) << int(c.reply);
    }
  }
}

TEST_F(HostileRelay, ARelayThatNeverAnswersTimesOut) {
  reply = Silent;
  auto n = node();
  auto t0 = std::chrono::steady_clock::now();
  std::string err = errorOf([&] { n->UseRelay(Context::background(), addr); });
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(err.rfind("reserve relay: ", 0), 0u) << err;
  // The 12 s attempt plus 8 s of slack for a loaded machine.
  EXPECT_LT(took, 20s);
  EXPECT_FALSE(n->RelayStatus(addr).ReservationActive);
}

TEST_F(HostileRelay, TheKeeperRecordsABadRenewalAndGoesOn) {
  auto n = node();
  n->UseRelay(Context::background(), addr);
  ASSERT_TRUE(n->RelayStatus(addr).ReservationActive);
  // The relay drops us and answers the keeper's new RESERVE with an expired reservation.
  reply = Past;
  // Closed only after reply has changed; otherwise the keeper could reserve again on a good answer
  // and record no error.
  relay->Network().closePeer(n->Host->ID());
  ASSERT_TRUE(eventually([&] { return !n->RelayStatus(addr).LastError.empty(); }, 30s));
  auto st = n->RelayStatus(addr);
  EXPECT_EQ(st.LastError, "reserve relay: reservation failed: the reservation has already expired");
  EXPECT_FALSE(st.ReservationActive);
  // Good replies again: the keeper holds a reservation once more.
  reply = Good;
  // UseRelay is not called again, so the recovery can only come from the keeper started above.
  relay->Network().closePeer(n->Host->ID());
  ASSERT_TRUE(eventually([&] { return n->RelayStatus(addr).ReservationActive; }, 30s)) << n->RelayStatus(addr).LastError;
  EXPECT_EQ(n->RelayStatus(addr).LastError, "");
}
