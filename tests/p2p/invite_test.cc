#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "media/demo.h"
#include "remote/invite.h"
#include "remote/p2p.h"
#include "remote/seams.h"
#include "remote/web.h"
#include "server/state.h"
#include "support/count.h"
#include "support/env.h"
#include "support/running.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/p2p_fixture.h"

// Phones joining by invite over the peer-to-peer path, against the worker's node in process:
// the invite stream, the binding, the grant and the pruning of grants nothing holds.
using namespace th;
using namespace std::chrono_literals;
using th::test::Running;
using th::test::countOf;
using th::test::eventually;
using th::test::within;

namespace {

class Invites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(test::addPrivateAddress());
  }
};

Invite invite(const std::string& id, const std::string& token, const std::string& kind, int64_t expires) {
  Invite inv;
  inv.ID = id;
  inv.Kind = kind;
  inv.Hash = hashSecret(token);
  inv.Role = "member";
  inv.Name = id;
  inv.Expires = expires;
  return inv;
}

// The demo invite's expiry, as the demo task writes it.
constexpr int64_t kNever = 4102444800;

Json request(const std::string& secret, const std::string& code) { return Json{{"secret", secret}, {"code", code}}; }

std::string boundPeer(const std::string& id) {
  for (auto& inv : LoadState()->Invites)
    if (inv.ID == id) return inv.P2PPeer;
  return "?";
}

// The worker's node run in process on a test clock from `t0`: up() once its manager is there,
// then its node, its manager and the peers allowed on the service "tarnhold", sorted.
struct NodeOnClock {
  TestClock tc;
  Running run;
  velda::NodePtr node;
  velda::ManagerPtr m;
  explicit NodeOnClock(int64_t t0) : tc(t0), run((setClock(&tc), p2pRun)) {}
  ~NodeOnClock() {
    run.stop();
    setClock(nullptr);
  }
  bool up() {
    if (!eventually([] { return p2pManager() != nullptr; })) return false;
    node = p2pNode();
    m = p2pManager();
    return true;
  }
  std::vector<std::string> allowed() const {
    std::vector<std::string> out;
    for (auto& s : m->Services())
      if (s.ID == "tarnhold") out = s.AllowedPeers;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// A phone: a node with its own key, closed at the end.
struct Phone {
  test::TempDir dir;
  velda::NodePtr node = velda::NewNode(Context::background(), dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
  const std::string id = node->Host->ID().toString();
  ~Phone() { node->Close(); }
};

// What the node answers on a fresh invite stream from `phone` carrying `body`.
std::string presentOnStream(const velda::NodePtr& phone, const velda::NodePtr& node, const std::string& body) {
  auto s = phone->Host->NewStream(within(), node->Host->ID(), {kInviteProtocol});
  // An oversized request is cut by the node and its writer told to stop.
  std::thread writer([&] {
    try {
      s->write(within(), body);
      s->closeWrite();
    } catch (const std::exception&) {
    }
  });
  std::string out;
  char buf[512];
  try {
    for (size_t n; (n = s->read(within(), buf, sizeof buf)) > 0;) out.append(buf, n);
  } catch (const std::exception& e) {
    out += std::string("read: ") + e.what();
  }
  writer.join();
  return out;
}

}  // namespace

TEST_F(Invites, BindPairGrantRefuseAndPrune) {
  test::DataDirFixture data;
  p2pSetEntry("127.0.0.1:8869");
  const int64_t t0 = 1'800'000'000;
  mutate([&](State& s) {
    s.Invites.push_back(invite("iA", "tokA", "", t0 + 3600));
    s.Invites.push_back(invite("iB", "tokB", "", t0 + 3600));
    s.Invites.push_back(invite("iLink", "tokLink", "link", t0 + 3600));
    s.Invites.push_back(invite("iApp", "tokApp", "app", t0 + 3600));
    s.Invites.push_back(invite("iOld", "tokOld", "", t0 - 1));
    s.Invites.push_back(invite("iDemo", "tokDemo", "demo", kNever));
  });
  {
    NodeOnClock on(t0);
    ASSERT_TRUE(on.up()) << on.run.error;
    Phone one, two;
    const std::string &p1 = one.id, &p2 = two.id;
    auto& phone1 = one.node;
    auto& phone2 = two.node;

    EXPECT_EQ(p2pInviteAnswer(p1, request("tokA", phone1->Code())), "");
    EXPECT_EQ(boundPeer("iA"), p1);
    EXPECT_TRUE(on.node->Peers->Get(p1).has_value());
    EXPECT_EQ(on.allowed(), std::vector<std::string>{p1});
    // The same phone again: its own binding.
    EXPECT_EQ(p2pInviteAnswer(p1, request("tokA", phone1->Code())), "");

    struct Case {
      const char* name;
      std::string peer;
      Json req;
      std::string want;
    } cases[] = {
        {"bound to another phone", p2, request("tokA", phone2->Code()), "badInvite"},
        {"a link code", p2, request("tokLink", phone2->Code()), "badInvite"},
        {"an app pairing code", p2, request("tokApp", phone2->Code()), "badInvite"},
        {"expired", p2, request("tokOld", phone2->Code()), "badInvite"},
        {"demo while demo mode is off", p2, request("tokDemo", phone2->Code()), "badInvite"},
        {"unknown", p2, request("nope", phone2->Code()), "badInvite"},
        {"another peer's code", p2, request("tokB", phone1->Code()), "bad"},
        {"no code", p2, Json{{"secret", "tokB"}}, "bad"},
        {"an array", p2, Json::array({"tokB"}), "bad"},
        {"not JSON at all", p2, nullptr, "bad"},
    };
    for (auto& c : cases) EXPECT_EQ(p2pInviteAnswer(c.peer, c.req), c.want) << c.name;
    EXPECT_EQ(boundPeer("iA"), p1);
    EXPECT_EQ(boundPeer("iB"), "");
    EXPECT_FALSE(on.node->Peers->Get(p2).has_value());
    EXPECT_EQ(countOf(data.readFile("tarnhold.log"), "點對點連線：邀請碼不對或過期（" + p2pShort(p2) + "）"), 6u);

    // The save fails: "bad", and the phone is neither paired nor granted.
    const std::string statePath = data.file("state.json");
    std::filesystem::rename(statePath, statePath + ".kept");
    std::filesystem::create_directory(statePath);
    EXPECT_EQ(p2pInviteAnswer(p2, request("tokB", phone2->Code())), "bad");
    EXPECT_FALSE(on.node->Peers->Get(p2).has_value());
    EXPECT_EQ(on.allowed(), std::vector<std::string>{p1});
    std::filesystem::remove(statePath);
    std::filesystem::rename(statePath + ".kept", statePath);

    // Over the wire: the reply's form, a request past the limit, the rate limit per peer.
    phone2->Pair(within(), on.node->Code());
    EXPECT_EQ(presentOnStream(phone2, on.node, dumpJson(request("tokB", phone2->Code()))), "{\"error\":\"\",\"ok\":true}\n");
    EXPECT_EQ(boundPeer("iB"), p2);
    EXPECT_EQ(presentOnStream(phone2, on.node, std::string(16385, 'x')), "{\"error\":\"bad\",\"ok\":false}\n");
    std::string huge = R"({"secret":")" + std::string(1 << 20, 'a') + R"(","code":"x"})";
    EXPECT_EQ(presentOnStream(phone2, on.node, huge), "{\"error\":\"bad\",\"ok\":false}\n");
    for (int attempt = 4; attempt <= 10; attempt++)
      EXPECT_EQ(presentOnStream(phone2, on.node, dumpJson(request("tokB", phone2->Code()))),
                "{\"error\":\"\",\"ok\":true}\n")
          << attempt;
    EXPECT_EQ(presentOnStream(phone2, on.node, dumpJson(request("tokB", phone2->Code()))),
              "{\"error\":\"tooMany\",\"ok\":false}\n");

    // Pruning: the bound invites live, the grants stay; once iA has expired unclaimed its
    // phone goes, while a device holds the other one.
    p2pPruneInvites();
    EXPECT_EQ(on.allowed().size(), 2u);
    mutate([&](State& s) {
      Device d;
      d.ID = "dPhone2";
      d.Role = "member";
      d.P2PPeer = p2;
      s.Devices.push_back(d);
    });
    on.tc.advance(3601s);
    p2pPruneInvites();
    EXPECT_EQ(on.allowed(), std::vector<std::string>{p2});
    EXPECT_FALSE(on.node->Peers->Get(p1).has_value());
    EXPECT_TRUE(on.node->Peers->Get(p2).has_value());

    on.run.stop();
    EXPECT_EQ(on.run.error, "");
  }
  // No on.node: nothing to prune, and an invite cannot be taken.
  p2pPruneInvites();
}

// Demo mode: the one demo invite takes any number of phones, binds none of them and keeps
// each one's grant for a day from its join, on the test clock.
TEST_F(Invites, DemoInvitesKeepTheirPhonesForADay) {
  test::DataDirFixture data;
  demoSetForTest(true);
  p2pSetEntry("127.0.0.1:8869");
  const int64_t t0 = 1'800'000'000;
  mutate([&](State& s) {
    s.DemoUser = "uDemo";
    s.Invites.push_back(invite("iDemo", "tokDemo", "demo", kNever));
  });
  {
    NodeOnClock on(t0);
    ASSERT_TRUE(on.up()) << on.run.error;
    Phone one, two;
    const std::string &p1 = one.id, &p2 = two.id;
    auto& phone1 = one.node;
    auto& phone2 = two.node;

    EXPECT_EQ(p2pInviteAnswer(p1, request("tokDemo", phone1->Code())), "");
    on.tc.advance(12h);
    EXPECT_EQ(p2pInviteAnswer(p2, request("tokDemo", phone2->Code())), "");
    EXPECT_TRUE(on.node->Peers->Get(p1).has_value());
    EXPECT_TRUE(on.node->Peers->Get(p2).has_value());
    std::vector<std::string> both{p1, p2};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(on.allowed(), both);
    // The invite stays as it was, its phones are noted with the time they joined.
    EXPECT_EQ(boundPeer("iDemo"), "");
    using Noted = std::map<std::string, int64_t>;
    auto noted = [&] { return parseJson(data.readFile("state.json")).value("demoPeers", Json::object()).get<Noted>(); };
    EXPECT_EQ(noted(), (Noted{{p1, t0}, {p2, t0 + 12 * 3600}}));

    // Within its day a demo phone keeps its grant; past it the next pruning takes it away,
    // and the sweep forgets it.
    on.tc.advance(12h - 1s);
    p2pPruneInvites();
    EXPECT_EQ(on.allowed(), both);
    on.tc.advance(1s);
    p2pPruneInvites();
    EXPECT_EQ(on.allowed(), std::vector<std::string>{p2});
    EXPECT_FALSE(on.node->Peers->Get(p1).has_value());
    on.tc.advance(1s);
    demoSweep();
    EXPECT_EQ(noted(), (Noted{{p2, t0 + 12 * 3600}}));
    // A phone that joins again is kept for another day.
    EXPECT_EQ(p2pInviteAnswer(p1, request("tokDemo", phone1->Code())), "");
    on.tc.advance(13h);
    p2pPruneInvites();
    EXPECT_EQ(on.allowed(), std::vector<std::string>{p1});

    on.run.stop();
    EXPECT_EQ(on.run.error, "");
  }
  demoSetForTest(false);
}

// Browser access without a web relay address: one log line, no dial address, no "w" in links.
TEST_F(Invites, BrowserAccessWithoutARelayAddress) {
  test::DataDirFixture data;
  test::EnvVar on("TARNHOLD_P2P_WEB", "1");
  test::EnvVar quic("TARNHOLD_P2P_WEB_QUIC", "");
  // The node run's ticks on the test clock: its end is noticed at once.
  TestClock tc(1'800'000'000);
  setClock(&tc);
  Running run(p2pRun);
  ASSERT_TRUE(eventually([] { return p2pNode() != nullptr; })) << run.error;
  ASSERT_TRUE(eventually([&] { return data.readFile("tarnhold.log").find("瀏覽器連線：中繼站位址不對") != std::string::npos; }));
  EXPECT_EQ(p2pWebAddr(), "");
  EXPECT_FALSE(p2pWebIsReserved());
  std::string link = p2pInviteLink("10.200.0.1:8867", "tok");
  EXPECT_NE(link.find("oc="), std::string::npos);
  EXPECT_EQ(link.find("w="), std::string::npos);
  Json admin = p2pAdminView();
  EXPECT_EQ(admin["web"], true);
  EXPECT_EQ(admin["webReady"], false);

  // A reservation held: the dial address, last in the link and shown as ready.
  P2PWebOps ops;
  ops.connected = [] { return true; };
  ops.reserve = [](const Ctx&) { return th::clock().nowNanos() + int64_t(3600) * 1'000'000'000; };
  ops.ice = [](const Ctx&) { return std::optional<std::vector<webrtc::IceServer>>(); };
  ops.setICE = [](std::vector<webrtc::IceServer>) {};
  const std::string base = "/dns4/relay.test/tcp/4443/tls/ws/p2p/12D3KooWRelay";
  Running loop([&](const Ctx& ctx) { p2pWebPasses(ctx, base, ops); });
  ASSERT_TRUE(eventually([] { return p2pWebIsReserved(); }));
  const std::string dial = base + "/p2p-circuit/webrtc/p2p/" + p2pNode()->Host->ID().toString();
  EXPECT_EQ(p2pWebAddr(), dial);
  link = p2pInviteLink("10.200.0.1:8867", "tok");
  std::vector<std::string> keys;
  std::string w;
  for (auto& [k, v] : http::parseQuery(link.substr(link.find('?') + 1))) {
    keys.push_back(k);
    if (k == "w") w = v;
  }
  std::vector<std::string> want{"i", "id", "oc", "u", "w"};
  if (keys.size() == 6) want.insert(want.begin(), "fp");
  EXPECT_EQ(keys, want) << link;
  EXPECT_EQ(w, dial);
  EXPECT_EQ(p2pAdminView()["webReady"], true);
  loop.stop();
  EXPECT_EQ(p2pWebAddr(), "");
  run.stop();
  EXPECT_EQ(countOf(data.readFile("tarnhold.log"), "瀏覽器連線：中繼站位址不對"), 1u);
  setClock(nullptr);
}
