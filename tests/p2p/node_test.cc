#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/codec.h"
#include "base/libp2p/ping.h"
#include "base/libp2p/publicaddr.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "support/udpblock.h"
#include "support/wait.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/errors.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"

// The peer node: pairing, unpairing, re-dialling, streams, status and the manual protocol,
// between our own nodes and against js-libp2p phones, inside the suite's own namespace.
using namespace th;
using namespace th::libp2p;
using namespace std::chrono_literals;
using th::test::eventually;
using th::test::JsPeer;
using th::test::errorOf;
using th::test::within;
using th::test::blockUdpBetween;

namespace {

constexpr const char* kEcho = "/velda-test/echo/1.0.0";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

velda::NodePtr newNode(const test::TempDir& dir, const Ctx& ctx = Context::background()) {
  return velda::NewNode(ctx, dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
}

// A pairing code made by hand (PairingCode refuses what these cases need).
std::string rawCode(const std::string& id, const std::vector<std::string>& addrs) {
  Json rec{{"version", 1}, {"peer_id", id}, {"addrs", addrs}};
  return b64UrlEncode(rec.dump());
}

// A manual-protocol round trip from one of our nodes: the reply line, "" when the stream
// closed without one, "reset" when it was cut off.
std::string manualFrom(const velda::NodePtr& n, const std::string& peer, const std::string& request) {
  auto ctx = within(30s);
  std::string got;
  try {
    auto s = n->OpenPeerStream(ctx, peer, velda::kManualProtocol);
    s->write(ctx, request);
    char buf[4096];
    for (;;) {
      size_t k = s->read(ctx, buf, sizeof(buf));
      if (k == 0) break;
      got.append(buf, k);
    }
  } catch (const std::exception&) {
    return "reset";
  }
  return got;
}

// A loopback UDP port that never answers and counts the QUIC connection attempts that
// reach it: the Initial packets of one attempt carry one destination connection id of its own.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("black hole: no socket");
    port_ = ntohs(a.sin_port);
  }
  ~BlackHole() { ::close(fd_); }
  std::string addr(const std::string& peer) const {
    return "/ip4/127.0.0.1/udp/" + std::to_string(port_) + "/quic-v1/p2p/" + peer;
  }
  size_t attempts() {
    unsigned char b[2048];
    for (ssize_t n; (n = ::recv(fd_, b, sizeof b, 0)) >= 0;) {
      // Long header of type Initial (the flags' high half is not masked), a version, the
      // destination id's length and the id.
      if (n < 6 || (b[0] & 0xf0) != 0xc0 || (b[1] | b[2] | b[3] | b[4]) == 0 || 6 + b[5] > n) continue;
      ids_.insert(std::string(reinterpret_cast<char*>(b) + 6, b[5]));
    }
    return ids_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::set<std::string> ids_;
};

// The test clock at the real time (records and reservations carry real expiry times), for a
// test's length.
struct ClockGuard {
  TestClock c{now()};
  ClockGuard() { setClock(&c); }
  ~ClockGuard() { setClock(nullptr); }
};

class Node : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(test::addPrivateAddress());
  }
};

class JsPhone : public Node {
 protected:
  void SetUp() override {
    Node::SetUp();
    if (IsSkipped()) return;
    TH_NEED_JS_PEER();
  }
};

PeerId idOf(const JsPeer& js) { return PeerId::parse(js.hello()["peerId"].get<std::string>()); }

std::string addrWith(const JsPeer& js, const std::string& part) {
  for (auto& a : js.hello()["addrs"])
    if (a.get<std::string>().find(part) != std::string::npos) return a.get<std::string>();
  throw std::runtime_error("no address with " + part);
}

}  // namespace

TEST(NodeAddrs, PublicIPv4) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {{"8.8.8.8", true},         {"1.1.1.1", true},        {"100.63.255.255", true},
               {"100.64.0.1", false},     {"10.1.2.3", false},      {"172.16.0.1", false},
               {"172.32.0.1", true},      {"192.168.1.1", false},   {"127.0.0.1", false},
               {"169.254.3.4", false},    {"0.1.2.3", false},       {"192.0.0.8", false},
               {"192.0.2.1", false},      {"198.18.0.1", false},    {"198.19.255.1", false},
               {"198.20.0.1", true},      {"198.51.100.7", false},  {"203.0.113.9", false},
               {"224.0.0.251", false},    {"240.0.0.1", false},     {"255.255.255.255", false},
               {"not an ip", false},      {"::ffff:8.8.8.8", false}};
  for (auto& c : cases) EXPECT_EQ(isPublicIPv4(c.ip), c.pub) << c.ip;
}

TEST(NodeAddrs, PairingAddressChoice) {
  test::TestPeer me;
  auto at = [&](const std::string& ip) { return "/ip4/" + ip + "/udp/8870/quic-v1/p2p/" + me.text; };
  std::vector<std::string> collected, priv;
  for (int i = 0; i < 40; i++) {
    collected.push_back(at("192.168.5." + std::to_string(i + 1)));
    if (i < 29) priv.push_back(collected.back());
  }
  collected.push_back(at("127.0.0.1"));
  collected.push_back(at("169.254.9.9"));
  collected.push_back(at("8.8.4.4"));
  collected.push_back(at("0.0.0.0"));
  collected.push_back("/ip4/1.2.3.4/udp/9/webrtc-direct/p2p/" + me.text);
  collected.push_back("/ip4/1.2.3.4/tcp/9/p2p/" + me.text);
  collected.push_back(at("9.9.9.9"));
  collected.push_back(at("9.9.9.9"));
  std::string circuit = "/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + test::TestPeer().text + "/p2p-circuit/p2p/" + me.text;
  collected.push_back(circuit);
  std::vector<std::string> want{circuit, at("8.8.4.4"), at("9.9.9.9")};
  want.insert(want.end(), priv.begin(), priv.end());
  auto got = velda::choosePairingAddrs(collected);
  EXPECT_EQ(got, want);
  // The record of those is valid; one more address from others is refused.
  EXPECT_NO_THROW(velda::ValidatePeerRecord({1, me.text, got}));
  auto more = got;
  more.push_back(at("192.168.5.40"));
  EXPECT_EQ(errorOf([&] { velda::ValidatePeerRecord({1, me.text, more}); }), "expected 1\u201332 addresses, got 33");
}

TEST(ManualProtocol, RequestsAndReplies) {
  const std::string own = "12D3KooWOwn";
  auto reply = [&](const std::string& bytes, bool ended = true) -> std::string {
    auto r = velda::decodeManualRequest(bytes, ended);
    if (r.state == velda::ManualRequest::NeedMore) return "(more)";
    if (r.state == velda::ManualRequest::Bad) return "(closed)";
    return velda::manualReply(r.msg, own).value_or("(closed)");
  };
  std::string deep(100000, '[');
  struct Case {
    std::string in;
    std::string out;
    bool ended = true;
  } cases[] = {
      {R"({"type":"ping"})" "\n", "{\"type\":\"pong\",\"text\":\"from 12D3KooWOwn\"}\n"},
      {R"(  {"text":"","type":"ping","x":[1,{"y":"}"}]} trailing junk)", "{\"type\":\"pong\",\"text\":\"from 12D3KooWOwn\"}\n"},
      {R"({"type":"message","text":")" + std::string(4096, 'a') + "\"}", "{\"type\":\"ack\"}\n"},
      {R"({"type":"message","text":")" + std::string(4097, 'a') + "\"}", "(closed)"},
      {R"({"type":"hello"})", "{\"type\":\"error\"}\n"},
      {R"({})", "{\"type\":\"error\"}\n"},
      {R"({"type":null})", "{\"type\":\"error\"}\n"},
      {R"({"type":"pi)", "(more)", false},
      {R"({"type":"pi)", "(closed)"},
      {R"(["type","ping"])", "(closed)"},
      {R"("ping")", "(closed)"},
      {R"({"type":1})", "(closed)"},
      {R"({"type":"ping",})", "(closed)"},
      {"", "(closed)"},
      {"   ", "(more)", false},
      {"{" + deep, "(closed)", false},
      {"{\"a\":" + std::string(70000, '[') + std::string(70000, ']') + "}", "(closed)", false},
      {R"({"type":"message","text":")" + std::string(70000, 'a') + "\"}", "(closed)", false},
  };
  for (auto& c : cases) EXPECT_EQ(reply(c.in, c.ended), c.out) << c.in.substr(0, 60);
  // A value exactly at the limit is read; the reader looks at each byte once however the
  // bytes arrive.
  std::string pad(velda::kManualRequestLimit - std::string(R"({"type":"ping"})").size(), ' ');
  std::string atLimit = "{" + pad + R"("type":"ping"})";
  ASSERT_EQ(atLimit.size(), velda::kManualRequestLimit);
  velda::ManualRequestReader reader;
  velda::ManualRequest r;
  for (char ch : atLimit) r = reader.feed(std::string_view(&ch, 1), false);
  EXPECT_EQ(r.state, velda::ManualRequest::Done);
  EXPECT_EQ(r.msg.Type, "ping");
  EXPECT_EQ(velda::encodeWireMessage({"a<b", ""}), "{\"type\":\"a\\u003cb\"}");
}

TEST_F(Node, OwnCodeAddressesAndErrors) {
  test::TempDir dir;
  auto n = newNode(dir);
  const std::string own = n->Host->ID().toString();
  // The code holds the namespace's private address, not loopback.
  auto rec = velda::ParsePairingCode(n->Code());
  EXPECT_EQ(rec.PeerID, own);
  ASSERT_EQ(rec.Addrs.size(), 1u);
  EXPECT_EQ(rec.Addrs[0].rfind("/ip4/10.200.0.1/udp/", 0), 0u) << rec.Addrs[0];
  EXPECT_NE(rec.Addrs[0].find("/quic-v1/p2p/" + own), std::string::npos);

  // An address source of 40 private, 2 public, a loopback and a link-local address.
  n->Host->SetAddrsFactory([](std::vector<Multiaddr>) {
    std::vector<Multiaddr> out;
    for (int i = 0; i < 40; i++) out.push_back(Multiaddr::parse("/ip4/10.0.1." + std::to_string(i) + "/udp/8870/quic-v1"));
    for (auto ip : {"127.0.0.1", "169.254.1.1", "8.8.8.8", "1.0.0.1"})
      out.push_back(Multiaddr::parse(std::string("/ip4/") + ip + "/udp/8870/quic-v1"));
    return out;
  });
  rec = n->PairingInfo();
  EXPECT_EQ(rec.Addrs.size(), 32u);
  EXPECT_EQ(std::count_if(rec.Addrs.begin(), rec.Addrs.end(),
                          [](const std::string& a) { return a.rfind("/ip4/10.0.1.", 0) == 0; }),
            30);
  for (auto& a : rec.Addrs) EXPECT_TRUE(a.find("127.0.0.1") == std::string::npos && a.find("169.254.") == std::string::npos) << a;

  // Only unspecified addresses and no relay: nothing to dial.
  n->Host->SetAddrsFactory([](std::vector<Multiaddr>) { return std::vector<Multiaddr>{Multiaddr::parse("/ip4/0.0.0.0/udp/8870/quic-v1")}; });
  EXPECT_EQ(errorOf([&] { n->Code(); }), "no dialable address; use --advertise");
  n->Host->SetAddrsFactory(nullptr);

  // Pairing with ourselves stores nothing; dialling a stranger names it.
  std::string code = n->Code();
  EXPECT_EQ(errorOf([&] { n->Pair(within(), code); }), "cannot pair with self");
  EXPECT_TRUE(n->Peers->List().empty());
  EXPECT_FALSE(std::ifstream(n->Peers->filePath()).good());
  test::TestPeer stranger;
  EXPECT_EQ(errorOf([&] { n->Dial(within(), stranger.text); }), "peer " + stranger.text + " is not paired");
  EXPECT_TRUE(velda::ParsePairingCode(code).PeerID == own);
  n->Close();
}

TEST_F(Node, TwoNodesPairTalkAndUnpair) {
  test::TempDir da, db;
  auto a = newNode(da), b = newNode(db);
  const std::string ida = a->Host->ID().toString(), idb = b->Host->ID().toString();
  EXPECT_EQ(a->Pair(within(), b->Code()), idb);
  EXPECT_EQ(a->Host->Network().connectedness(b->Host->ID()), Connectedness::Connected);
  EXPECT_TRUE(a->Host->connManager().isProtected(b->Host->ID(), velda::kTagConfiguredNeighbor));
  // b has not paired a yet: a's requests are cut off unread.
  EXPECT_EQ(manualFrom(a, idb, "{\"type\":\"ping\"}\n"), "reset");
  EXPECT_EQ(b->Pair(within(), a->Code()), ida);
  EXPECT_EQ(manualFrom(a, idb, "{\"type\":\"ping\"}\n"), "{\"type\":\"pong\",\"text\":\"from " + idb + "\"}\n");
  EXPECT_EQ(manualFrom(b, ida, "{\"type\":\"message\",\"text\":\"hi\"}"), "{\"type\":\"ack\"}\n");
  auto st = a->Status();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].ID, idb);
  EXPECT_TRUE(st[0].Connected);
  EXPECT_EQ(st[0].Transport, "direct QUIC");
  EXPECT_EQ(st[0].Remote.rfind("/ip4/", 0), 0u);

  // A node started again on the same folder protects its paired peers from the start.
  b->Close();
  auto b2 = newNode(db);
  EXPECT_TRUE(b2->Host->connManager().isProtected(a->Host->ID(), velda::kTagConfiguredNeighbor));
  EXPECT_EQ(b2->Host->ID(), b->Host->ID());
  // a's re-dialling finds b again at its new port once b2's record is known.
  a->Pair(within(), b2->Code());
  EXPECT_TRUE(eventually([&] { return a->Status()[0].Transport == "direct QUIC"; }));

  b2->Unpair(ida);
  a->Unpair(idb);
  EXPECT_TRUE(a->Peers->List().empty());
  EXPECT_FALSE(a->Host->connManager().isProtected(b2->Host->ID(), velda::kTagConfiguredNeighbor));
  EXPECT_TRUE(a->Host->peerstore().addrs(b2->Host->ID()).empty());
  EXPECT_TRUE(eventually([&] { return b2->Host->Network().connectedness(a->Host->ID()) == Connectedness::NotConnected; }));
  a->Close();
  b2->Close();
}

TEST_F(Node, HostileCodeIsStoredAndLetGoWithinTheDialTime) {
  test::TempDir dir;
  auto n = newNode(dir);
  test::TestPeer far;
  const std::string own = n->Host->ID().toString();
  std::vector<std::string> addrs;
  for (int i = 0; i < 20; i++) addrs.push_back("/ip4/10.200.0.2/udp/" + std::to_string(4000 + i) + "/quic-v1/p2p/" + far.text);
  // Our own address under its id, and relay chains through ourselves.
  auto mine = velda::ParsePairingCode(n->Code()).Addrs[0];
  std::string mineTransport = mine.substr(0, mine.find("/p2p/"));
  addrs.push_back(mineTransport + "/p2p/" + far.text);
  for (int i = 0; i < 11; i++)
    addrs.push_back(mineTransport + "/p2p/" + own + "/p2p-circuit/p2p/" + test::TestPeer().text + "/p2p-circuit/p2p/" +
                    far.text);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(n->Pair(within(), rawCode(far.text, addrs)), far.text);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  ASSERT_TRUE(n->Peers->Get(far.text).has_value());
  EXPECT_EQ(n->Status(), (std::vector<velda::PeerStatus>{{far.text, false, "offline", ""}}));
  // A code of 33 addresses is refused before anything is stored.
  test::TestPeer big;
  std::vector<std::string> many;
  for (int i = 0; i < 33; i++) many.push_back("/ip4/10.9.0." + std::to_string(i) + "/udp/1/quic-v1/p2p/" + big.text);
  EXPECT_EQ(errorOf([&] { n->Pair(within(), rawCode(big.text, many)); }), "expected 1\u201332 addresses, got 33");
  EXPECT_FALSE(n->Peers->Get(big.text).has_value());
  // No connection at all: the first error comes back, without a second dial.
  auto started = std::chrono::steady_clock::now();
  std::string err = errorOf([&] { n->OpenPeerStream(Context::withTimeout(Context::background(), 2s), far.text, kEcho); });
  EXPECT_NE(err, "(no error)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  n->Close();
}

TEST_F(JsPhone, PairManualUnpairAndRedial) {
  test::TempDir dir;
  auto n = newNode(dir);
  JsPeer phone("phone", {"", "allow"});
  PeerId pid = idOf(phone);
  const std::string own = n->Host->ID().toString();

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(n->Pair(within(), phone.hello()["code"].get<std::string>()), pid.toString());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  EXPECT_TRUE(n->Peers->Get(pid.toString()).has_value());
  EXPECT_TRUE(n->Host->connManager().isProtected(pid, velda::kTagConfiguredNeighbor));
  EXPECT_EQ(n->Host->Network().connectedness(pid), Connectedness::Connected);

  // The phone asks over the manual protocol by our code's address.
  std::string ours = velda::ParsePairingCode(n->Code()).Addrs[0];
  phone.result({{"op", "pair"}, {"code", n->Code()}});
  auto ask = [&](const std::string& line, int repeat = 1) {
    return phone.result({{"op", "manual"}, {"addr", ours}, {"line", line}, {"repeat", repeat}}).get<std::string>();
  };
  EXPECT_EQ(ask("{\"type\":\"ping\"}\n"), "{\"type\":\"pong\",\"text\":\"from " + own + "\"}\n");
  EXPECT_EQ(ask("{\"type\":\"message\",\"text\":\"" + std::string(4096, 'x') + "\"}\n"), "{\"type\":\"ack\"}\n");
  EXPECT_EQ(ask("{\"type\":\"message\",\"text\":\"" + std::string(4097, 'x') + "\"}\n"), "");
  EXPECT_EQ(ask("{\"type\":\"ring\"}\n"), "{\"type\":\"error\"}\n");
  EXPECT_EQ(ask("[1,2,3]\n"), "");
  // 10 MiB without a newline: cut off after the limit, no reply.
  EXPECT_EQ(ask("{\"type\":\"message\",\"text\":\"" + std::string(65536, 'y'), 160), "");

  // The phone drops the connection: re-dialling brings it back.
  phone.result({{"op", "hangUp"}, {"peer", own}});
  EXPECT_TRUE(eventually([&] { return n->Host->Network().connectedness(pid) == Connectedness::NotConnected; }));
  EXPECT_TRUE(eventually([&] { return n->Host->Network().connectedness(pid) == Connectedness::Connected; }));

  n->Unpair(pid.toString());
  EXPECT_TRUE(eventually([&] { return n->Host->Network().connsToPeer(pid).empty(); }));
  EXPECT_TRUE(n->Host->peerstore().addrs(pid).empty());
  EXPECT_FALSE(n->Host->connManager().isProtected(pid, velda::kTagConfiguredNeighbor));
  std::string before = slurp(n->Peers->filePath());
  try {
    n->Unpair(pid.toString());
    ADD_FAILURE() << "unpaired twice";
  } catch (const velda::Error& e) {
    EXPECT_TRUE(e.is(velda::ErrPeerNotPaired));
    EXPECT_STREQ(e.what(), "peer not paired");
  }
  EXPECT_EQ(slurp(n->Peers->filePath()), before);
  // Unpaired, its requests are reset unread. The phone first has to see the old connection
  // go, or the request rides it while it closes and ends without a reset.
  EXPECT_TRUE(eventually([&] {
    for (auto& c : phone.result({{"op", "conns"}}))
      if (c["peer"] == own) return false;
    return true;
  }));
  // The js side mostly reports the reset; now and then it sees the stream end unanswered.
  // Either way nothing is served.
  const std::string after = ask("{\"type\":\"ping\"}\n");
  EXPECT_TRUE(after == "reset" || after.empty()) << after;
  n->Close();
}

TEST_F(JsPhone, StatusAndStreamRetryThroughTheRelay) {
  JsPeer relay("relay", {"default"});
  const std::string relayAddr = addrWith(relay, "/quic-v1");
  for (std::string mode : {"allow", "refuse"}) {
    SCOPED_TRACE(mode);
    // Re-dialling waits for the test to move the clock.
    ClockGuard clock;
    test::TempDir dir;
    auto n = newNode(dir);
    JsPeer phone("phone", {relayAddr, mode});
    PeerId pid = idOf(phone);
    const std::string own = n->Host->ID().toString();
    // Paired by a code holding the phone's relay circuit and a direct address where nothing
    // answers.
    BlackHole hole;
    auto rec = velda::ParsePairingCode(phone.result({{"op", "code"}, {"only", "/p2p-circuit"}}).get<std::string>());
    rec.Addrs.push_back(hole.addr(pid.toString()));
    n->Pair(within(), velda::PairingCode(rec));
    ASSERT_TRUE(eventually([&] { return !n->Host->Network().connsToPeer(pid).empty(); }));
    auto st = n->Status().at(0);
    EXPECT_EQ(st.Transport, "relay");
    EXPECT_NE(st.Remote.find("/p2p-circuit"), std::string::npos);
    EXPECT_TRUE(velda::isCircuitConn(n->Host->Network().connsToPeer(pid).at(0)));

    if (mode == "allow") {
      // Streams run over the relayed connection; a direct one then wins the status.
      auto s = n->OpenPeerStream(within(), pid.toString(), kEcho);
      s->write(within(), "hi");
      s->closeWrite();
      char buf[2];
      size_t got = 0;
      while (got < 2) got += s->read(within(), buf + got, 2 - got);
      EXPECT_EQ(std::string(buf, 2), "hi");
      std::string direct = addrWith(phone, "/ip4/127.0.0.1/udp/");
      n->Host->Connect(within(), {pid, {Multiaddr::parse(direct).splitPeerId().first}});
      st = n->Status().at(0);
      EXPECT_EQ(st.Transport, "direct QUIC");
      EXPECT_EQ(st.Remote + "/p2p/" + pid.toString(), direct);
      EXPECT_EQ(n->Host->Network().connsToPeer(pid).size(), 2u);
    } else {
      int phonePort = *Multiaddr::parse(addrWith(phone, "/ip4/127.0.0.1/udp/")).udpPort();
      blockUdpBetween(*n->Host->listenAddrs().at(0).udpPort(), phonePort);
      // The relayed stream is refused: the relayed connection goes, one fresh dial, one more
      // attempt, and its error comes back.
      std::string err = errorOf([&] { n->OpenPeerStream(within(), pid.toString(), kEcho); });
      EXPECT_NE(err, "(no error)");
      Json counts = phone.result({{"op", "counts"}});
      EXPECT_EQ(counts["refusedEcho"], 2) << counts.dump();
      EXPECT_EQ(counts["relayedOpened"][own], 2) << counts.dump();
      // Reached only through the relay: every reconnect pass dials the phone directly (each
      // attempt reaches the black hole too) and leaves the relayed connection as it is. A ping
      // through the relay after each pass also keeps the connections' idle timers, which run
      // on the test clock, from reaching the relay's 10 s.
      ASSERT_EQ(n->Host->Network().connectedness(pid), Connectedness::Limited);
      auto pingThroughRelay = [&] {
        auto s = n->Host->NewStream(WithAllowLimitedConn(within(), "test"), pid, {kPingProtocol});
        std::string out(32, 'p'), in(32, '\0');
        s->write(within(), out);
        for (size_t got = 0; got < in.size();) {
          size_t k = s->read(within(), in.data() + got, in.size() - got);
          if (k == 0) break;
          got += k;
        }
        s->reset(0);
        return velda::isCircuitConn(s->conn()) && in == out;
      };
      // The earlier dials' attempts at the black hole end at the same clock step as the first
      // pass starts; one that fails after the pass cleared the backoff puts the address back
      // into it, and that pass dials only the blocked address. The clock then moves on to the
      // next pass until a fresh attempt is seen.
      size_t seen = hole.attempts();
      auto nextAttempt = [&] {
        for (int step = 1; step <= 4; step++) {
          clock.c.advance(5s);
          if (eventually([&] { return hole.attempts() > seen; }, std::chrono::seconds(step < 4 ? 8 : 20))) {
            seen = hole.attempts();
            return true;
          }
          EXPECT_TRUE(pingThroughRelay()) << "step " << step;
        }
        return false;
      };
      for (size_t pass = 1; pass <= 3; pass++) {
        ASSERT_TRUE(nextAttempt()) << pass << " " << connectednessName(n->Host->Network().connectedness(pid));
        EXPECT_TRUE(pingThroughRelay()) << pass;
      }
      EXPECT_EQ(n->Status().at(0).Transport, "relay");
      EXPECT_EQ(phone.result({{"op", "counts"}})["relayedOpened"][own], 2);
    }
    n->Close();
  }
}

TEST_F(Node, ReconnectPassesTakeOnePeerAtATime) {
  ClockGuard clock;
  test::TempDir dir;
  // Four paired peers behind black holes, stored before the node starts, in id order.
  std::vector<test::TestPeer> peers(4);
  std::sort(peers.begin(), peers.end(), [](auto& x, auto& y) { return x.text < y.text; });
  std::vector<std::unique_ptr<BlackHole>> holes;
  {
    auto store = velda::OpenPeerStore(dir.path());
    for (auto& p : peers) {
      holes.push_back(std::make_unique<BlackHole>());
      store->Add({1, p.text, {holes.back()->addr(p.text)}});
    }
  }
  auto attempts = [&] {
    std::vector<size_t> v;
    for (auto& h : holes) v.push_back(h->attempts());
    return v;
  };
  auto ctx = Context::withCancel(Context::background());
  auto n = newNode(dir, ctx);
  // The first pass at once: one peer after another, each let go after its 5 s.
  std::vector<size_t> want(peers.size(), 0);
  for (size_t k = 0; k < peers.size(); k++) {
    want[k] = 1;
    ASSERT_TRUE(eventually([&] { return attempts() == want; })) << k;
    if (k == 0) {
      clock.c.advance(4900ms);
      EXPECT_FALSE(eventually([&] { return attempts() != want; }, 1s));
      clock.c.advance(100ms);
    } else {
      clock.c.advance(5s);
    }
  }
  // Its tick came while it ran: the next pass follows at once, from the first peer again.
  want[0] = 2;
  ASSERT_TRUE(eventually([&] { return attempts() == want; }));
  clock.c.advance(5s);
  want[1] = 2;
  ASSERT_TRUE(eventually([&] { return attempts() == want; }));
  // The node's context ends in the middle of that pass: no later peer is dialled.
  ctx->cancel();
  n->Close();
  EXPECT_EQ(attempts(), want);
}

TEST_F(Node, StatusInTheStoreOrder) {
  ClockGuard clock;  // no re-dialling while the peers are added
  test::TempDir dir;
  auto n = newNode(dir);
  for (int i = 0; i < 50; i++) n->Peers->Add(test::TestPeer().record(1));
  std::vector<std::string> listed, reported;
  for (auto& r : n->Peers->List()) listed.push_back(r.PeerID);
  for (auto& st : n->Status()) reported.push_back(st.ID);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(reported, listed);
  n->Close();
}
