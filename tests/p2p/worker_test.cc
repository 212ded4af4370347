#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "household/devremove.h"
#include "remote/p2p.h"
#include "remote/seams.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/count.h"
#include "support/env.h"
#include "support/jspeer.h"
#include "support/running.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/relay_holepunch.h"
#include "veldacore/p2p_fixture.h"

// The server's peer-to-peer worker in process: its pauses under the test clock, the node it
// runs, the invite link and the revoke of a removed phone.
using namespace th;
using namespace std::chrono_literals;
using th::test::Running;
using th::test::countOf;
using th::test::eventually;
using th::test::within;

namespace {

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TH_IN_NETNS") == nullptr) GTEST_SKIP() << "runs only inside its own network namespace";
    ASSERT_TRUE(test::addPrivateAddress());
  }
};

std::map<std::string, std::string> linkQuery(const std::string& link) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : http::parseQuery(link.substr(link.find('?') + 1))) out[k] = v;
  return out;
}

}  // namespace

TEST_F(Worker, PausesGrowUnderTheTestClockAndARestartCutsOneShort) {
  test::DataDirFixture data;
  mkdirAll(data.file("p2p"), 0700);
  const std::string identity = data.file("p2p/identity.json");
  { std::ofstream(identity) << "{}"; }
  ASSERT_EQ(::chmod(identity.c_str(), 0640), 0);
  const std::string failure =
      "節點無法啟動：identity file " + identity + " is accessible to other users (expected 0600)";
  TestClock tc(1'800'000'000);
  setClock(&tc);
  {
    Running w([](const Ctx& ctx) { p2pWorkerLoop(ctx, p2pRun); });
    auto failures = [&] { return countOf(data.readFile("tarnhold.log"), failure); };
    auto pausedAfter = [&](size_t runs) { return failures() == runs && p2pNextRunNanos() != 0; };
    size_t runs = 1;
    for (int pause : {10, 20, 40, 80, 160, 320, 320}) {
      ASSERT_TRUE(eventually(std::bind(pausedAfter, runs))) << data.readFile("tarnhold.log");
      EXPECT_EQ(p2pNextRunNanos() - tc.nowNanos(), int64_t(pause) * 1'000'000'000) << "pause " << runs;
      // A second short of the pause nothing runs; at the pause it runs again.
      tc.advance(std::chrono::seconds(pause - 1));
      EXPECT_EQ(failures(), runs);
      tc.advance(1s);
      runs++;
    }
    // A restart request runs it at once, the clock standing still.
    ASSERT_TRUE(eventually(std::bind(pausedAfter, runs)));
    chans().p2pWake.wake();
    ASSERT_TRUE(eventually(std::bind(pausedAfter, runs + 1)));
    EXPECT_EQ(p2pNextRunNanos() - tc.nowNanos(), int64_t(320) * 1'000'000'000);
    w.stop();
  }
  setClock(nullptr);
  EXPECT_EQ(p2pNode(), nullptr);
}

TEST_F(Worker, NodeOnAnotherPortInviteLinkAndRevoke) {
  test::DataDirFixture data;
  // Our usual port is taken.
  int taken = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8870);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);

  EXPECT_EQ(p2pInviteLink("", "tok"), "");
  EXPECT_EQ(linkQuery(p2pInviteLink("10.200.0.1:8867", "tok")).count("oc"), 0u);
  {
    Running run(p2pRun);
    ASSERT_TRUE(eventually([] { return p2pNode() != nullptr; })) << run.error;
    velda::NodePtr node = p2pNode();
    auto port = node->Host->listenAddrs().at(0).udpPort();
    ASSERT_TRUE(port.has_value());
    EXPECT_NE(*port, 8870);
    EXPECT_NE(*port, 0);
    EXPECT_EQ(::access(data.file("p2p/identity.json").c_str(), F_OK), 0);

    // The invite link: members in sorted order, the node's pairing code among them.
    std::string link = p2pInviteLink("10.200.0.1:8867", "t k");
    ASSERT_EQ(link.rfind("tarnhold://invite?", 0), 0u);
    std::vector<std::string> keys;
    for (auto& [k, v] : http::parseQuery(link.substr(link.find('?') + 1))) keys.push_back(k);
    auto q = linkQuery(link);
    std::vector<std::string> want{"i", "id", "oc", "u"};
    if (q.count("fp")) want.insert(want.begin(), "fp");
    EXPECT_EQ(keys, want) << link;
    EXPECT_EQ(q["i"], "t k");
    EXPECT_EQ(q["u"], "http://10.200.0.1:8867/");
    EXPECT_EQ(velda::ParsePairingCode(q["oc"]).PeerID, node->Host->ID().toString());
    EXPECT_EQ(p2pPairingCode(), q["oc"]);
    // Without a host the code alone still makes a link.
    EXPECT_NE(p2pInviteLink("", "tok").find("oc="), std::string::npos);

    // A phone paired with the node loses its tunnel when its device is removed.
    test::TempDir phoneDir;
    auto phone = velda::NewNode(Context::background(), phoneDir.path(), {}, {"0.0.0.0", 0, nullptr, false});
    const std::string pid = phone->Host->ID().toString();
    node->Pair(within(), phone->Code());
    ASSERT_EQ(node->Host->Network().connectedness(phone->Host->ID()), libp2p::Connectedness::Connected);
    ASSERT_TRUE(eventually([&] {
      return phone->Host->Network().connectedness(node->Host->ID()) == libp2p::Connectedness::Connected;
    }));
    mutate([&](State& s) {
      Device d;
      d.ID = "phone-1";
      d.Role = "member";
      d.P2PPeer = pid;
      s.Devices.push_back(d);
    });
    ASSERT_TRUE(removeDeviceChecked("phone-1").has_value());
    EXPECT_FALSE(node->Peers->Get(pid).has_value());
    EXPECT_TRUE(eventually([&] {
      return phone->Host->Network().connectedness(node->Host->ID()) == libp2p::Connectedness::NotConnected;
    }));
    // Revoking a peer that is not paired is no error and leaves no log line.
    p2pRevoke(pid);
    EXPECT_EQ(data.readFile("tarnhold.log").find("無法解除配對"), std::string::npos);
    phone->Close();
    run.stop();
    EXPECT_EQ(run.error, "");
  }
  EXPECT_EQ(p2pNode(), nullptr);
  EXPECT_EQ(linkQuery(p2pInviteLink("10.200.0.1:8867", "tok")).count("oc"), 0u);
  EXPECT_EQ(p2pInviteLink("", "tok"), "");
  p2pRevoke("12D3KooWNoNodeRuns");
  ::close(taken);
}

// With browser access on, the node listens on "/webrtc" through the browser transport and
// takes signalling streams; without it, neither.
TEST_F(Worker, BrowserAccessAddsTheBrowserTransport) {
  test::DataDirFixture data;
  for (const char* web : {"1", ""}) {
    SCOPED_TRACE(web);
    test::EnvVar on("TARNHOLD_P2P_WEB", web);
    Running run(p2pRun);
    velda::NodePtr node;
    ASSERT_TRUE(eventually([&] { return (node = p2pNode()) != nullptr; })) << run.error;
    bool listens = false;
    for (auto& a : node->Host->listenAddrs()) listens |= a.toString() == "/webrtc";
    auto ps = node->Host->protocols();
    bool signals = std::find(ps.begin(), ps.end(), "/webrtc-signaling/0.0.1") != ps.end();
    EXPECT_EQ(listens, *web != 0);
    EXPECT_EQ(signals, *web != 0);
    run.stop();
    ASSERT_TRUE(eventually([] { return p2pNode() == nullptr; }));
  }
  EXPECT_EQ(data.readFile("tarnhold.log").find("TARNHOLD_P2P_WEB"), std::string::npos);
}

// With a relay the worker starts the hole punching once the reservation holds, and stops it
// with the node; a bad identification address is only logged.
TEST_F(Worker, HolePunchingFollowsTheRelay) {
  TH_NEED_JS_PEER();
  test::DataDirFixture data;
  test::JsPeer relay("makers");
  std::string relayAddr;
  for (auto& a : relay.hello()["addrs"])
    if (a.get<std::string>().find("/quic-v1") != std::string::npos) relayAddr = a.get<std::string>();
  test::EnvVar useRelay("TARNHOLD_RELAY", relayAddr.c_str());
  {
    test::EnvVar ident("TARNHOLD_RELAY_IDENT", nullptr);
    EXPECT_EQ(p2pRelayIdentAddr(), "");
    Running run(p2pRun);
    velda::NodePtr node;
    ASSERT_TRUE(eventually([&] { return (node = p2pNode()) && node->holePunching(); }, 30s)) << run.error;
    auto h = node->holePunching();
    EXPECT_EQ(h->identification, "");
    EXPECT_EQ(h->relay.id.toString(), relayAddr.substr(relayAddr.rfind('/') + 1));
    run.stop();
    EXPECT_FALSE(node->holePunching());
  }
  {
    const std::string bad = relayAddr.substr(0, relayAddr.find("/quic-v1")) + "/quic" + relayAddr.substr(relayAddr.find("/quic-v1") + 8);
    test::EnvVar ident("TARNHOLD_RELAY_IDENT", bad.c_str());
    Running run(p2pRun);
    ASSERT_TRUE(eventually([&] { return data.readFile("tarnhold.log").find("打洞服務無法啟動：identification address must be QUIC v1") != std::string::npos; }, 30s))
        << data.readFile("tarnhold.log");
    EXPECT_TRUE(p2pNode() && !p2pNode()->holePunching());
  }
}

// The entry port takes the first free candidate; with none free the state says so.
TEST_F(Worker, EntryPortCandidates) {
  test::DataDirFixture data;
  auto bound = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << port;
    ::listen(fd, 1);
    return fd;
  };
  std::vector<int> taken{bound(18869), bound(18874)};
  auto l = p2pServeEntry({18869, 18871});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->addr(), "127.0.0.1:18871");
  EXPECT_EQ(p2pStatus().entry, "127.0.0.1:18871");
  l->close();
  EXPECT_FALSE(p2pServeEntry({18869, 18874}));
  EXPECT_EQ(p2pStatus().state, "error");
  EXPECT_EQ(p2pStatus().error, "沒有可用的入口連接埠");
  EXPECT_NE(data.readFile("tarnhold.log").find("點對點連線：沒有可用的入口連接埠（listen tcp 127.0.0.1:18874: bind: address already in use）"),
            std::string::npos)
      << data.readFile("tarnhold.log");
  for (int fd : taken) ::close(fd);
}

// Claims in process: the first makes the service, a failed save keeps the old phone, a new
// phone replaces the old one; the tick heals a lost grant and a lost pairing.
TEST_F(Worker, ClaimsAndHeal) {
  test::DataDirFixture data;
  p2pSetEntry("127.0.0.1:8869");
  mutate([](State& s) {
    Device d;
    d.ID = "dPhone";
    d.Name = "Mia's phone";
    d.Role = "member";
    s.Devices.push_back(d);
  });
  Device dev = LoadState()->Devices.back();
  TestClock tc(1'800'000'000);
  setClock(&tc);
  {
    EXPECT_THROW(p2pClaim(dev, "x"), apiErr);
    Running run(p2pRun);
    ASSERT_TRUE(eventually([] { return p2pManager() != nullptr; })) << run.error;
    velda::NodePtr node = p2pNode();
    velda::ManagerPtr m = p2pManager();
    auto newPhone = [](const test::TempDir& dir) {
      return velda::NewNode(Context::background(), dir.path(), {}, {"0.0.0.0", 0, nullptr, false});
    };
    test::TempDir d1, d2;
    auto phone1 = newPhone(d1), phone2 = newPhone(d2);
    const std::string p1 = phone1->Host->ID().toString(), p2 = phone2->Host->ID().toString();
    auto allowed = [&] {
      for (auto& s : m->Services())
        if (s.ID == "tarnhold") return s.AllowedPeers;
      return std::vector<std::string>{};
    };

    Json reply = p2pClaim(dev, phone1->Code());
    EXPECT_EQ(reply, p2pInfo());
    EXPECT_EQ(reply["peer"], node->Host->ID().toString());
    ASSERT_EQ(m->Services().size(), 1u);
    EXPECT_EQ(m->Services()[0].Target, "127.0.0.1:8869");
    EXPECT_EQ(allowed(), std::vector<std::string>{p1});
    EXPECT_EQ(LoadState()->Devices.back().P2PPeer, p1);
    EXPECT_TRUE(p2pHasPhones());

    // The save fails: the claim says so, the old phone keeps pairing and grant.
    const std::string statePath = data.file("state.json");
    std::filesystem::rename(statePath, statePath + ".kept");
    std::filesystem::create_directory(statePath);
    EXPECT_ANY_THROW(p2pClaim(dev, phone2->Code()));
    EXPECT_EQ(LoadState()->Devices.back().P2PPeer, p1);
    EXPECT_TRUE(node->Peers->Get(p1).has_value());
    EXPECT_EQ(countOf(data.readFile("tarnhold.log"), "撤銷"), 0u);
    std::filesystem::remove(statePath);
    std::filesystem::rename(statePath + ".kept", statePath);

    // The new phone replaces the old one, which is denied and unpaired.
    EXPECT_EQ(p2pClaim(dev, phone2->Code()), reply);
    EXPECT_EQ(allowed(), std::vector<std::string>{p2});
    EXPECT_FALSE(node->Peers->Get(p1).has_value());
    EXPECT_NE(data.readFile("tarnhold.log").find("點對點連線：撤銷 " + p2pShort(p1)), std::string::npos);
    EXPECT_NE(data.readFile("tarnhold.log").find("點對點連線：Mia's phone 認領完成（" + p2pShort(p2) + "）"), std::string::npos);

    // Grant and pairing lost: each comes back at the next tick, with one line.
    auto tick = [&] {
      ASSERT_TRUE(eventually([] { return p2pRelayNextNanos() != 0; }));
      int64_t at = p2pRelayNextNanos();
      tc.set(at / 1'000'000'000);
      ASSERT_TRUE(eventually([&] { return p2pRelayNextNanos() == at + 30'000'000'000; }));
    };
    m->DenyServicePeer("tarnhold", p2);
    node->Peers->Delete(p2);
    tick();
    EXPECT_EQ(allowed(), std::vector<std::string>{p2});
    EXPECT_TRUE(node->Peers->Get(p2).has_value());
    tick();
    std::string log = data.readFile("tarnhold.log");
    EXPECT_EQ(countOf(log, "點對點連線：補回 " + p2pShort(p2) + " 的配對"), 1u) << log;
    EXPECT_EQ(countOf(log, "點對點連線：補回 " + p2pShort(p2) + " 的授權"), 1u) << log;
    phone1->Close();
    phone2->Close();
    run.stop();
    EXPECT_EQ(run.error, "");
  }
  setClock(nullptr);
  EXPECT_FALSE(p2pReady().node);
  p2pRevoke("12D3KooWNoNodeRuns");
}
