#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "support/jspeer.h"
#include "support/jumpclock.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/addresses.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// The address refresh: our node asking js phones (which answer what the test tells them) and
// our own nodes, the loop's pass and its period on the test clock.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::errorOf;
using th::test::eventually;
using th::test::JsPeer;
using th::test::within;

namespace {

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    // Own records leave loopback out: the node needs one more address to answer with.
    ASSERT_TRUE(test::addPrivateAddress());
    TH_NEED_JS_PEER();
  }
  // What the test added to the namespace goes, for whatever runs in it next.
  void TearDown() override { (void)std::system("nft delete table inet thmove 2>/dev/null; ip link del thv0 2>/dev/null"); }
};

velda::NodePtr newNode(const test::TempDir& dir) {
  return velda::NewNode(Context::background(), dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
}

PeerId idOf(const JsPeer& js) { return PeerId::parse(js.hello()["peerId"].get<std::string>()); }

std::string addrWith(const std::vector<std::string>& addrs, const std::string& part) {
  for (auto& a : addrs)
    if (a.find(part) != std::string::npos) return a;
  throw std::runtime_error("no address with " + part);
}
std::string addrWith(const JsPeer& js, const std::string& part) {
  return addrWith(js.hello()["addrs"].get<std::vector<std::string>>(), part);
}

std::string recordText(const std::string& id, const std::vector<std::string>& addrs) {
  return Json{{"version", 1}, {"peer_id", id}, {"addrs", addrs}}.dump();
}

bool knows(const velda::NodePtr& n, const PeerId& id, const std::string& transport) {
  auto addrs = n->Host->peerstore().addrs(id);
  return std::find(addrs.begin(), addrs.end(), Multiaddr::parse(transport)) != addrs.end();
}

int served(JsPeer& phone) { return phone.result({{"op", "served"}}).get<int>(); }

}  // namespace

TEST(AddressReply, ReaderStopsAtTheFirstValue) {
  struct Case {
    std::vector<std::string> chunks;
    bool complete;
    std::string kept;  // the bytes gathered
  } cases[] = {
      {{"{\"a\":\"}\"", ",\"b\":[1,{}]}", "tail"}, true, "{\"a\":\"}\",\"b\":[1,{}]}"},
      {{"  [1,", "2]"}, true, "  [1,2]"},
      {{"{\"a\":\"\\\"}\""}, false, "{\"a\":\"\\\"}\""},
      {{"42"}, false, "42"},
      {{std::string(velda::kAddressReplyLimit, ' '), "{}"}, false, std::string(velda::kAddressReplyLimit, ' ')},
  };
  for (auto& c : cases) {
    velda::AddressReplyReader r;
    for (auto& ch : c.chunks)
      if (!r.complete()) r.feed(ch);
    EXPECT_EQ(r.complete(), c.complete) << c.chunks[0].substr(0, 20);
    EXPECT_EQ(r.bytes(), c.kept);
  }
}

TEST_F(Refresh, BadRepliesAddNothing) {
  test::TempDir dir;
  auto n = newNode(dir);
  JsPeer phone("phone", {"", "allow"});
  PeerId pid = idOf(phone);
  const std::string p = pid.toString();
  n->Pair(within(), phone.result({{"op", "code"}, {"only", "/ip4/127.0.0.1/"}}).get<std::string>());
  test::TestPeer other;
  const std::string learnt = "/ip4/127.0.0.9/udp/4242/quic-v1";
  const std::string good = recordText(p, {learnt + "/p2p/" + p});
  std::vector<std::string> many;
  for (int i = 0; i < 33; i++) many.push_back("/ip4/10.1.1." + std::to_string(i) + "/udp/1/quic-v1/p2p/" + p);
  // A record padded with white space inside its object to exactly `size` bytes.
  auto padded = [&](size_t size) {
    std::string body = good;
    body.insert(body.size() - 1, size - body.size(), ' ');
    return body;
  };
  std::string deep(100000, '[');
  struct Case {
    std::string mode, body, err;  // err "": succeeds
  } cases[] = {
      {"body", recordText(other.text, {other.quic(1)}), "address response has unexpected peer ID"},
      {"body", recordText(p, {learnt + "/p2p/" + p, other.quic(1)}), "invalid address response: address Peer ID does not match " + p},
      {"body", recordText(p, many), "invalid address response: expected 1\u201332 addresses, got 33"},
      {"body", padded(20 * 1024), "read peer addresses: "},
      {"body", padded(16385), "read peer addresses: "},
      {"body", "[" + good + "]", "read peer addresses: "},
      {"body", deep, "read peer addresses: "},
      {"body", "", "read peer addresses: "},
      {"reset", "", "stream reset"},  // while reading, or already while the stream opens
      {"hold", good, "read peer addresses: "},  // held back past the 6 s deadline
      {"body", good + "\n{\"trailing\":", ""},
      {"body", padded(16384), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.body.substr(0, 60));
    phone.result({{"op", "connectivity"}, {"mode", c.mode}, {"body", c.body}});
    n->Host->peerstore().setAddr(pid, Multiaddr::parse(learnt), 0ns);  // forget what a success taught
    auto before = n->Host->peerstore().addrs(pid);
    std::string err = errorOf([&] { n->RefreshPeerAddresses(within(30s), p); });
    if (c.mode == "hold") phone.result({{"op", "release"}});
    if (c.err.empty()) {
      EXPECT_EQ(err, "(no error)");
      EXPECT_TRUE(knows(n, pid, learnt));
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
      EXPECT_EQ(n->Host->peerstore().addrs(pid), before);
    }
  }

  // Unpaired while the reply is held back: nothing is added.
  phone.result({{"op", "connectivity"}, {"mode", "hold"}, {"body", good}});
  n->Host->peerstore().setAddr(pid, Multiaddr::parse(learnt), 0ns);
  int asked = served(phone);
  std::string err;
  std::thread t([&] { err = errorOf([&] { n->RefreshPeerAddresses(within(30s), p); }); });
  ASSERT_TRUE(eventually([&] { return served(phone) > asked; }));
  n->Peers->Delete(p);
  phone.result({{"op", "release"}});
  t.join();
  EXPECT_EQ(err, "peer unpaired while refreshing addresses");
  EXPECT_FALSE(knows(n, pid, learnt));
  EXPECT_EQ(errorOf([&] { n->RefreshPeerAddresses(within(), p); }), "peer " + p + " is not paired");

  // Paired again, what it learns lasts 10 minutes. The node ends under the moved clock, so
  // that its connections never see time go back.
  n->Pair(within(), phone.result({{"op", "code"}, {"only", "/ip4/127.0.0.1/"}}).get<std::string>());
  phone.result({{"op", "connectivity"}, {"mode", "body"}, {"body", good}});
  n->RefreshPeerAddresses(within(), p);
  test::JumpClock jc;
  setClock(&jc);
  jc.jump(9min + 50s);
  EXPECT_TRUE(knows(n, pid, learnt));
  jc.jump(20s);
  EXPECT_FALSE(knows(n, pid, learnt));
  n->Close();
  setClock(nullptr);
}

TEST_F(Refresh, OnlyPairedPeersAreServed) {
  test::TempDir da, db;
  auto a = newNode(da), b = newNode(db);
  const std::string ida = a->Host->ID().toString(), idb = b->Host->ID().toString();
  // a pairs b, b does not know a: b resets the request unread (the reset may meet the
  // stream while it is still being opened).
  a->Pair(within(), b->Code());
  std::string err = errorOf([&] { a->RefreshPeerAddresses(within(), idb); });
  EXPECT_NE(err.find("stream reset"), std::string::npos) << err;
  // Once b pairs a, a learns b's record.
  b->Pair(within(), a->Code());
  EXPECT_EQ(errorOf([&] { a->RefreshPeerAddresses(within(), idb); }), "(no error)");
  for (auto& text : b->PairingInfo().Addrs)
    EXPECT_TRUE(knows(a, b->Host->ID(), Multiaddr::parse(text).splitPeerId().first.toString())) << text;
  a->Close();
  b->Close();
}

TEST_F(Refresh, PassSkipsLimitedPeersAndFindsAMovedPhone) {
  JsPeer relay("relay", {"default"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  test::TempDir dir;
  auto n = newNode(dir);
  JsPeer phone("phone", {relayAddr, "allow"});
  PeerId pid = idOf(phone);
  const std::string own = n->Host->ID().toString();
  // Reached through the relay only: the pass leaves it alone.
  n->Pair(within(), phone.result({{"op", "code"}, {"only", "/p2p-circuit"}}).get<std::string>());
  ASSERT_TRUE(eventually([&] { return n->Host->Network().connectedness(pid) == Connectedness::Limited; }));
  n->refreshConnectedPeers(within(30s));
  EXPECT_EQ(served(phone), 0);

  // Directly connected it is asked; then it moves to another address.
  const std::string first = addrWith(phone, "/ip4/127.0.0.1/udp/");
  n->Host->Connect(within(), {pid, {Multiaddr::parse(first).splitPeerId().first}});
  ASSERT_EQ(n->Host->Network().connectedness(pid), Connectedness::Connected);
  auto now = phone.result({{"op", "listen"}, {"addr", "/ip4/127.0.0.2/udp/0/quic-v1"}}).get<std::vector<std::string>>();
  const std::string moved = Multiaddr::parse(addrWith(now, "/ip4/127.0.0.2/udp/")).splitPeerId().first.toString();
  EXPECT_FALSE(knows(n, pid, moved));
  n->refreshConnectedPeers(within(30s));
  EXPECT_GE(served(phone), 1);
  EXPECT_TRUE(knows(n, pid, moved));

  // The old address dies (and the relay with it): the next re-dial finds the new one.
  int oldPort = *Multiaddr::parse(first).udpPort();
  std::string cmd = "nft add table inet thmove && nft add chain inet thmove out '{ type filter hook output priority 0; }' && "
                    "nft add rule inet thmove out ip daddr 127.0.0.1 udp dport " + std::to_string(oldPort) + " drop";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  relay.call({{"op", "halt"}});
  phone.result({{"op", "hangUp"}, {"peer", own}});
  ASSERT_TRUE(eventually([&] {
    for (auto& c : n->Host->Network().connsToPeer(pid))
      if (!c->isClosed() && c->remoteMultiaddr().toString() == moved) return true;
    return false;
  }, 60s));

  n->Close();
}

TEST_F(Refresh, FirstPassOnePeriodAfterStart) {
  TestClock tc(1'800'000'000);
  setClock(&tc);
  test::TempDir dir;
  auto n = newNode(dir);
  const int64_t t0 = tc.nowNanos(), minute = 60'000'000'000;
  EXPECT_EQ(n->addressRefreshNextTick(), t0 + minute);
  tc.advance(59s);
  EXPECT_EQ(n->addressRefreshNextTick(), t0 + minute);
  tc.advance(1s);
  EXPECT_TRUE(eventually([&] { return n->addressRefreshNextTick() == t0 + 2 * minute; }));
  n->Close();
  setClock(nullptr);
}
