// The browser transport against a js-libp2p page in headless Chromium: the page in side B of a
// veth pair reaches the js relay in side A over websockets, dials our host through it with
// "/p2p-circuit/webrtc/p2p/<our id>", and our host, which holds a reservation there over QUIC,
// answers the offer on its signalling stream.
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "remote/p2p.h"
#include "remote/web.h"
#include "support/env.h"
#include "support/jumpclock.h"
#include "support/running.h"
#include "support/tempdir.h"
#include "webrtcbrowser/browser.h"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

// coturn on side A's address, with the long-term credentials u:p.
struct Turn {
  std::shared_ptr<Child> c;
  explicit Turn(const VethPair& net) {
    const std::string ip = VethPair::addr(VethPair::A), tmp = "/tmp/th-turn-" + std::to_string(getpid());
    std::string why;
    SpawnSpec spec;
    spec.argv = {"ip", "netns", "exec", net.name(VethPair::A), "turnserver", "-n", "--lt-cred-mech", "--listening-ip", ip,
                 "--relay-ip", ip, "--listening-port", "3478", "--user", "u:p", "--realm", "test", "--no-tls",
                 "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file", tmp + ".log", "--simple-log", "--pidfile",
                 tmp + ".pid"};
    c = Child::start(spec, &why);
    if (!c) throw std::runtime_error("turnserver: " + why);
    if (!eventually([&] { return !net.run(VethPair::A, {"ss", "-Hlun", "sport = :3478"}).empty(); }, 20s))
      throw std::runtime_error("turnserver does not listen");
  }
  ~Turn() {
    c->killGroup();
    c->wait();
  }
};

class BrowserPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!BrowserSetup::available(&why_)) return;
    net_ = new VethPair();
    setup_ = new BrowserSetup(*net_);
  }
  static void TearDownTestSuite() {
    delete setup_;
    delete net_;
    setup_ = nullptr;
    net_ = nullptr;
  }
  void SetUp() override {
    if (!setup_) {
      if (const char* ci = std::getenv("CI"); ci && *ci && JsPeer::available())
        FAIL() << "the browser page is required when CI is set: " << why_;
      GTEST_SKIP() << "needs a namespace of our own with ip, node, playwright-core and the page bundle: " << why_;
    }
  }
  static json call(json c, std::chrono::seconds limit = 60s) { return setup_->call(std::move(c), limit); }
  static std::string relayAddr(const std::string& part) { return setup_->relayAddr(part); }
  // Our host, reserved on the relay over QUIC.
  static std::unique_ptr<OurBrowserHost> ours() { return std::make_unique<OurBrowserHost>(relayAddr("/quic-v1")); }
  // Our host's WebRTC connection to the browser peer.
  static libp2p::ConnPtr webrtcConn(OurBrowserHost& o, const libp2p::PeerId& browser) {
    for (auto& c : o.host->Network().connsToPeer(browser))
      if (c->remoteMultiaddr().toString().find("/webrtc") != std::string::npos) return c;
    return nullptr;
  }

  static std::string why_;
  static VethPair* net_;
  static BrowserSetup* setup_;
};
std::string BrowserPage::why_;
VethPair* BrowserPage::net_ = nullptr;
BrowserSetup* BrowserPage::setup_ = nullptr;

// The page dials through the relay and gets a direct connection: our side sees its host
// address and says so once, the page pings and identifies us over it, and streams run both ways.
// The reservation is the browser relay loop's, and the page dials the address it publishes
// (the info object's "web").
TEST_F(BrowserPage, DialsThroughTheRelayPingsIdentifiesAndStreamsBothWays) {
  DataDirFixture data;
  EnvVar q("TARNHOLD_P2P_WEB_QUIC", relayAddr("/quic-v1").c_str());
  const std::string ws = relayAddr("/ws");
  EnvVar w("TARNHOLD_P2P_WEB_WSS", ws.c_str());
  net_->in(VethPair::A, [&] {
    OurBrowserHost o("");
    auto ctx = Context::withCancel(Context::background());
    std::thread loop([&] { p2pWebLoop(ctx, o.host, o.t); });
    struct Join {
      Ctx ctx;
      std::thread& t;
      ~Join() {
        ctx->cancel();
        t.join();
      }
    } join{ctx, loop};
    ASSERT_TRUE(eventually([&] { return p2pWebIsReserved(); })) << data.readFile("tarnhold.log");
    const std::string web = p2pWebAddr(o.host);
    EXPECT_EQ(web, o.dialAddr(ws));

    auto browser = libp2p::PeerId::parse(call({{"op", "start"}})["peerId"].get<std::string>());
    auto d = call({{"op", "dial"}, {"addr", web}});
    EXPECT_FALSE(d["limited"].get<bool>());
    EXPECT_NE(d["remote"].get<std::string>().find("/webrtc/p2p/" + o.host->ID().toString()), std::string::npos) << d;

    ASSERT_TRUE(eventually([&] { return !o.got().empty(); }));
    ASSERT_EQ(o.got().size(), 1u);
    // The page's host candidate comes through the relay; on a loaded machine its first check
    // can come straight to us before that, and the state line then says what we knew: prflx.
    EXPECT_TRUE(std::regex_match(o.got()[0], std::regex("direct 對方 10\\.77\\.0\\.2:[0-9]+（(host|prflx)）↔ 我方 "
                                                         "10\\.77\\.0\\.1:[0-9]+（host）")))
        << o.got()[0];
    libp2p::ConnPtr c;
    ASSERT_TRUE(eventually([&] { return (c = webrtcConn(o, browser)) != nullptr; }));
    EXPECT_TRUE(std::regex_match(c->remoteMultiaddr().toString(), std::regex("/ip4/10\\.77\\.0\\.2/udp/[0-9]+/webrtc")))
        << c->remoteMultiaddr().toString();
    EXPECT_EQ(c->stat().direction, libp2p::Direction::Inbound);

    auto p = call({{"op", "ping"}, {"n", 3}});
    EXPECT_EQ(p["rtts"].size(), 3u);
    auto id = call({{"op", "identify"}});
    EXPECT_EQ(id["agent"], "velda-core");
    EXPECT_NE(std::find(id["protocols"].begin(), id["protocols"].end(), kBrowserEcho), id["protocols"].end()) << id;

    // The page's stream to our echo, then ours to the page's.
    for (int n : {1, 70000}) EXPECT_TRUE(call({{"op", "echo"}, {"n", n}})["same"].get<bool>()) << n;
    auto s = o.host->NewStream(within(), browser, {kBrowserEcho});
    EXPECT_NE(s->conn()->remoteMultiaddr().toString().find("/webrtc"), std::string::npos);
    std::string sent(100000, '\0');
    for (size_t i = 0; i < sent.size(); i++) sent[i] = char(i * 7);
    std::thread w([&] {
      s->write(within(), sent);
      s->closeWrite();
    });
    std::string back;
    char buf[16384];
    for (size_t n; (n = s->read(within(), buf, sizeof buf)) > 0;) back.append(buf, n);
    w.join();
    EXPECT_TRUE(back == sent) << back.size();
    EXPECT_EQ(o.got().size(), 1u);
    call({{"op", "close"}});
  });
}

// The node run with browser access on: it reserves on the web relay, the info object's "web"
// is the address the page dials, the page pings the node there, and the owner's log says how
// the browser is connected.
TEST_F(BrowserPage, TheNodeRunAnswersThePageAtItsWebAddress) {
  DataDirFixture data;
  EnvVar on("TARNHOLD_P2P_WEB", "1");
  EnvVar q("TARNHOLD_P2P_WEB_QUIC", relayAddr("/quic-v1").c_str());
  EnvVar w("TARNHOLD_P2P_WEB_WSS", relayAddr("/ws").c_str());
  net_->in(VethPair::A, [&] {
    Running run(p2pRun);
    Json info;
    ASSERT_TRUE(eventually([&] { return (info = p2pInfo()).contains("web"); }, 30s)) << run.error << data.readFile("tarnhold.log");
    const std::string web = info["web"];
    EXPECT_EQ(web, relayAddr("/ws") + "/p2p-circuit/webrtc/p2p/" + info["peer"].get<std::string>());
    call({{"op", "start"}});
    call({{"op", "dial"}, {"addr", web}});
    EXPECT_EQ(call({{"op", "ping"}, {"n", 2}})["rtts"].size(), 2u);
    ASSERT_TRUE(eventually([&] {
      return std::regex_search(data.readFile("tarnhold.log"), std::regex("瀏覽器連線：\\S+ 連上（direct 對方 10\\.77\\.0\\.2:"));
    })) << data.readFile("tarnhold.log");
    call({{"op", "close"}});
    run.stop();
  });
}

// With the page's iceTransportPolicy "relay" the only path is through coturn, and the state
// text says so.
TEST_F(BrowserPage, ThroughTurnTheStateSaysRelay) {
  std::unique_ptr<Turn> turn;
  try {
    turn = std::make_unique<Turn>(*net_);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  net_->in(VethPair::A, [&] {
    auto op = ours();
    auto& o = *op;
    const std::string turnURL = "turn:" + VethPair::addr(VethPair::A) + ":3478?transport=udp";
    call({{"op", "start"},
          {"relay", true},
          {"ice", json::array({{{"urls", turnURL}, {"username", "u"}, {"credential", "p"}}})}});
    call({{"op", "dial"}, {"addr", o.dialAddr(relayAddr("/ws"))}});
    ASSERT_TRUE(eventually([&] { return !o.got().empty(); }));
    EXPECT_EQ(o.got()[0].rfind("relay ", 0), 0u) << o.got()[0];
    EXPECT_EQ(call({{"op", "ping"}})["rtts"].size(), 1u);
    call({{"op", "close"}});
  });
}

// A page whose UDP goes nowhere (nftables on its side) is answered, and the answer is given up
// when its 30 s end on the replaceable clock, with no state line.
TEST_F(BrowserPage, BlockedICEIsGivenUpWhenTheSignallingTimeEnds) {
  JumpClock clock;
  setClock(&clock);
  struct Unblock {
    ~Unblock() {
      try {
        net_->run(VethPair::B, {"nft", "delete", "table", "inet", "iceblock"});
      } catch (const std::exception&) {
      }
      setClock(nullptr);
    }
  } unblock;
  net_->run(VethPair::B, {"nft", "add", "table", "inet", "iceblock"});
  net_->run(VethPair::B, {"nft", "add", "chain", "inet", "iceblock", "out", "{", "type", "filter", "hook", "output",
                          "priority", "0", ";", "}"});
  net_->run(VethPair::B, {"nft", "add", "rule", "inet", "iceblock", "out", "meta", "l4proto", "udp", "counter", "drop"});
  net_->in(VethPair::A, [&] {
    auto op = ours();
    auto& o = *op;
    call({{"op", "start"}});
    setup_->page().send({{"id", 0}, {"op", "dial"}, {"addr", o.dialAddr(relayAddr("/ws"))}, {"ms", 120000}});
    ASSERT_TRUE(eventually([&] { return o.t->answersRunning() == 1; }));
    // The browser's checks are dropped, so ICE gets nowhere while the answer waits.
    ASSERT_TRUE(eventually([&] {
      return net_->run(VethPair::B, {"nft", "list", "table", "inet", "iceblock"}).find("packets 0 ") == std::string::npos;
    }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(o.t->answersRunning(), 1);
    clock.jump(31s);
    EXPECT_TRUE(eventually([&] { return o.t->answersRunning() == 0; }));
    EXPECT_TRUE(o.got().empty()) << o.got()[0];
    // The page waits on for its own channel; a fresh node ends that dial with an error.
    setup_->page().send({{"id", 0}, {"op", "start"}});
    auto r1 = setup_->page().next("reply", 60s), r2 = setup_->page().next("reply", 60s);
    EXPECT_NE(r1.contains("error"), r2.contains("error")) << r1 << r2;
  });
}

// With TARNHOLD_TEST_DELAY_MS=200 every datagram our side sends to the browser leaves 200 ms
// late: the page's ping round trips rise by that much.
TEST_F(BrowserPage, TheTestDelayHoldsWhatWeSend) {
  ::setenv("TARNHOLD_TEST_DELAY_MS", "200", 1);
  if (velda::testDelay() != 200ms) GTEST_SKIP() << "the delay is read once per process: run this case alone";
  net_->in(VethPair::A, [&] {
    auto op = ours();
    auto& o = *op;
    call({{"op", "start"}});
    call({{"op", "dial"}, {"addr", o.dialAddr(relayAddr("/ws"))}});
    auto rtts = call({{"op", "ping"}, {"n", 6}})["rtts"];
    ASSERT_EQ(rtts.size(), 6u);
    // The first may include the protocol's negotiation; on a loaded machine a round trip only grows.
    double least = 1e9;
    for (size_t i = 1; i < rtts.size(); i++) {
      EXPECT_GE(rtts[i].get<double>(), 170) << rtts;
      least = std::min(least, rtts[i].get<double>());
    }
    EXPECT_LT(least, 350) << rtts;
    std::printf("ping round trips with the delay: %s ms\n", rtts.dump().c_str());
    call({{"op", "close"}});
  });
}

}  // namespace
