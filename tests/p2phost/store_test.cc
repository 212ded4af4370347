#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/libp2p/backoff.h"
#include "base/libp2p/connmgr.h"
#include "base/libp2p/observed.h"
#include "base/libp2p/peerstore.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;

namespace {

PeerId freshPeer() { return PeerId::fromPublicKey(PrivateKey::generateEd25519().publicKey()); }
Multiaddr quic(int n) { return Multiaddr::parse("/ip4/10.0.0." + std::to_string(n) + "/udp/4001/quic-v1"); }

struct ClockGuard {
  TestClock c{1700000000};
  ClockGuard() { setClock(&c); }
  ~ClockGuard() { setClock(nullptr); }
};

}  // namespace

TEST(Peerstore, TimesToLive) {
  ClockGuard g;
  Peerstore ps;
  PeerId p = freshPeer();
  ps.addAddr(p, quic(1), 3min);
  ps.addAddr(p, quic(2), kPermanentAddrTTL);
  // A short add of a permanent address leaves it permanent.
  ps.addAddr(p, quic(2), 3min);
  // With its own /p2p the address is taken; with another peer's it is not.
  ps.addAddr(p, quic(3).encapsulate(Multiaddr::parse("/p2p/" + p.toString())), 10min);
  ps.addAddr(p, quic(4).encapsulate(Multiaddr::parse("/p2p/" + freshPeer().toString())), 10min);
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{quic(1), quic(2), quic(3)}));

  g.c.advance(3min);
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{quic(2), quic(3)}));
  g.c.advance(24h);
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{quic(2)}));

  // Replacing a time to live does shorten it; zero removes the address.
  ps.addAddr(p, quic(5), kPermanentAddrTTL);
  ps.setAddr(p, quic(5), 1min);
  ps.setAddr(p, quic(2), 0s);
  EXPECT_EQ(ps.addrs(p), (std::vector<Multiaddr>{quic(5)}));
  g.c.advance(1min);
  EXPECT_TRUE(ps.addrs(p).empty());

  ps.addAddrs(p, {quic(6), quic(7)}, kPermanentAddrTTL);
  ps.clearAddrs(p);
  EXPECT_TRUE(ps.addrs(p).empty());
}

TEST(Peerstore, AtMost256AddressesOldestTemporaryFirst) {
  ClockGuard g;
  Peerstore ps;
  PeerId p = freshPeer();
  ps.addAddr(p, Multiaddr::parse("/ip4/10.1.0.1/udp/1/quic-v1"), kPermanentAddrTTL);
  for (int i = 0; i < 300; i++)
    ps.addAddr(p, Multiaddr::parse("/ip4/10.2.0.1/udp/" + std::to_string(i + 1) + "/quic-v1"), 1h);
  auto a = ps.addrs(p);
  ASSERT_EQ(a.size(), kMaxAddrsPerPeer);
  EXPECT_EQ(a.front().toString(), "/ip4/10.1.0.1/udp/1/quic-v1");
  EXPECT_EQ(a[1].toString(), "/ip4/10.2.0.1/udp/46/quic-v1");
  EXPECT_EQ(a.back().toString(), "/ip4/10.2.0.1/udp/300/quic-v1");
}

TEST(ConnManager, ProtectionTags) {
  ConnManager cm;
  PeerId p = freshPeer();
  cm.protect(p, "a");
  cm.protect(p, "a");  // counted once per tag
  cm.protect(p, "b");
  EXPECT_TRUE(cm.unprotect(p, "a"));
  EXPECT_TRUE(cm.isProtected(p));
  EXPECT_TRUE(cm.isProtected(p, "b"));
  EXPECT_FALSE(cm.isProtected(p, "a"));
  EXPECT_FALSE(cm.unprotect(p, "b"));
  EXPECT_FALSE(cm.isProtected(p));
}

TEST(ConnManager, TrimsNewestUnprotectedBeyondGrace) {
  ClockGuard g;
  ConnManager cm(2, 3, 1min);
  PeerId guarded = freshPeer();
  cm.protect(guarded, "keep");
  struct C {
    PeerId peer;
    int64_t opened;
    bool open = true;
  };
  std::vector<C> conns;
  int64_t t0 = th::clock().nowNanos();
  // Oldest first: two of a protected peer, then three others.
  for (int i = 0; i < 5; i++) conns.push_back({i < 2 ? guarded : freshPeer(), t0 + i * 1000000000LL});
  cm.setSource([&] {
    std::vector<ConnManager::ConnInfo> out;
    for (auto& c : conns)
      if (c.open) out.push_back({c.peer, c.opened, [&c] { c.open = false; }});
    return out;
  });
  // Inside the grace period nothing goes.
  EXPECT_EQ(cm.trimOpenConns(), 0);
  g.c.advance(2min);
  // Five open, high water 3: down to 2, the newest unprotected first.
  EXPECT_EQ(cm.trimOpenConns(), 3);
  EXPECT_TRUE(conns[0].open && conns[1].open);
  EXPECT_FALSE(conns[2].open || conns[3].open || conns[4].open);
  // Protected connections stay even above the high water mark.
  conns.push_back({guarded, th::clock().nowNanos() - 2 * 60 * 1000000000LL});
  conns.push_back({guarded, th::clock().nowNanos() - 2 * 60 * 1000000000LL});
  EXPECT_EQ(cm.trimOpenConns(), 0);
}

TEST(DialBackoff, GrowsAndClears) {
  ClockGuard g;
  DialBackoff b;
  PeerId p = freshPeer();
  b.addBackoff(p, quic(1));
  EXPECT_TRUE(b.backedOff(p, quic(1)));
  EXPECT_FALSE(b.backedOff(p, quic(2)));
  g.c.advance(5s);
  EXPECT_FALSE(b.backedOff(p, quic(1)));
  b.addBackoff(p, quic(1));  // second failure: 5 s + 1 s
  g.c.advance(5s);
  EXPECT_TRUE(b.backedOff(p, quic(1)));
  g.c.advance(1s);
  EXPECT_FALSE(b.backedOff(p, quic(1)));
  for (int i = 0; i < 40; i++) b.addBackoff(p, quic(1));
  g.c.advance(299s);
  EXPECT_TRUE(b.backedOff(p, quic(1)));
  g.c.advance(1s);  // never more than 5 minutes
  EXPECT_FALSE(b.backedOff(p, quic(1)));
  b.addBackoff(p, quic(1));
  b.clear(p);
  EXPECT_FALSE(b.backedOff(p, quic(1)));
}

// An observed address joins ours only when peers on four distinct networks report it:
// four peer ids behind one /24 (or one /48) are one voice. Observations last while their
// connection is open and for an hour after; the table is bounded and forgets the stalest.
TEST(ObservedAddrs, DistinctNetworksExpiryAndBound) {
  ClockGuard g;
  Multiaddr mine = Multiaddr::parse("/ip4/203.0.113.7/udp/4001/quic-v1");
  auto from = [](const std::string& ip) { return Multiaddr::parse("/ip4/" + ip + "/udp/5000/quic-v1"); };
  auto gone = [] { return false; };
  ObservedAddrs t;
  for (int i = 1; i <= 4; i++) EXPECT_FALSE(t.note(freshPeer(), from("198.51.100." + std::to_string(i)), mine, gone));
  for (int i = 1; i <= 4; i++)
    EXPECT_FALSE(t.note(freshPeer(), Multiaddr::parse("/ip6/2001:db8:1:" + std::to_string(i) + "::1/udp/1/quic-v1"),
                        mine, gone));
  EXPECT_TRUE(t.confirmed().empty());
  bool open = true;
  EXPECT_FALSE(t.note(freshPeer(), from("192.0.2.1"), mine, [&] { return open; }));
  EXPECT_TRUE(t.note(freshPeer(), from("100.64.0.1"), mine, gone));  // the fourth network
  EXPECT_EQ(t.confirmed(), std::vector<Multiaddr>{mine});
  // An hour on, only the observation whose connection is still open lasts.
  g.c.advance(kObservedAddrTTL + 1s);
  EXPECT_TRUE(t.confirmed().empty());
  EXPECT_EQ(t.size(), 1u);
  open = false;
  g.c.advance(kObservedAddrTTL + 1s);
  EXPECT_TRUE(t.confirmed().empty());
  EXPECT_EQ(t.size(), 0u);
  // A full table drops its stalest address for a new one.
  for (size_t i = 0; i < kObservedAddrMax + 8; i++) {
    t.note(freshPeer(), from("198.51.100.1"), Multiaddr::parse("/ip4/203.0.113.9/udp/" + std::to_string(1000 + i) + "/quic-v1"), gone);
    g.c.advance(1s);
  }
  EXPECT_EQ(t.size(), kObservedAddrMax);
  for (int i = 0; i < 4; i++) t.note(freshPeer(), from("10." + std::to_string(i) + ".0.1"), mine, gone);
  EXPECT_EQ(t.confirmed(), std::vector<Multiaddr>{mine});
}

// A stranger's entry goes once its addresses ran out and nothing touched it for a while; an
// entry with a permanent address stays.
TEST(Peerstore, EntriesOfPassersByExpire) {
  ClockGuard g;
  Peerstore ps;
  PeerId kept = freshPeer();
  ps.addAddr(kept, quic(1), kPermanentAddrTTL);
  for (int i = 0; i < 200; i++) {
    PeerId p = freshPeer();
    ps.addAddr(p, quic(2), 10min);
    ps.setAgent(p, "passer-by");
  }
  EXPECT_EQ(ps.size(), 201u);
  g.c.advance(10min + kIdleEntryTTL + 1s);
  for (int i = 0; i < 64; i++) ps.setAgent(kept, "paired");
  EXPECT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps.addrs(kept), std::vector<Multiaddr>{quic(1)});
}

// A peer let go takes no addresses, by any way of adding them, until it is accepted again
// or the refusal runs out; other peers are not touched.
TEST(Peerstore, RefusedPeerTakesNoAddressesForAWhile) {
  ClockGuard g;
  Peerstore ps;
  PeerId gone = freshPeer(), other = freshPeer();
  ps.addAddr(gone, quic(1), kPermanentAddrTTL);
  ps.addAddr(other, quic(2), 10min);
  ps.refuseAddrs(gone, 2min);
  EXPECT_TRUE(ps.addrs(gone).empty());
  ps.addAddr(gone, quic(3), 10min);
  ps.setAddrs(gone, {quic(3)}, 10min);
  EXPECT_TRUE(ps.addrs(gone).empty());
  EXPECT_TRUE(ps.refusesAddrs(gone));
  EXPECT_EQ(ps.addrs(other), std::vector<Multiaddr>{quic(2)});

  ps.acceptAddrs(gone);
  ps.addAddr(gone, quic(4), 10min);
  EXPECT_EQ(ps.addrs(gone), std::vector<Multiaddr>{quic(4)});

  ps.refuseAddrs(gone, 2min);
  g.c.advance(2min);
  EXPECT_FALSE(ps.refusesAddrs(gone));
  ps.addAddr(gone, quic(5), 10min);
  EXPECT_EQ(ps.addrs(gone), std::vector<Multiaddr>{quic(5)});
}
