#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/http/http.h"
#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/jspeer.h"
#include "support/proc.h"
#include "support/wait.h"
#include "veldacore/p2p_fixture.h"
#include "veldacore/core/pairing.h"

// The real binary runs its peer node: its identity is kept, and invitations carry the node's
// pairing code.
namespace th::test {
namespace {

// A data folder with one owner device, and the server started on it with `env` added.
std::unique_ptr<ServerProc> startServer(const TempDir& tmp, const Env& env = {}) {
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(base + "/owner");
  Json st = {{"base", base},
             {"owner", {{"root", base + "/owner"}}},
             {"lanDirect", true},
             {"lanMig", true},
             {"lang", "en"},
             {"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                       {"hash", hashSecret("s-owner")}, {"canUpload", true}}})}};
  std::ofstream(data + "/state.json") << st.dump();
  ServerProc::Options o;
  o.dataDir = data;
  o.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_LAN_IP", "192.168.1.9"}, {"TARNHOLD_DEV_LAN", "192.168.1.9"}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  return std::make_unique<ServerProc>(o);
}

const std::string kStarted = "點對點節點已啟動：";

std::string nodeIdIn(const std::string& log) {
  auto at = log.rfind(kStarted);
  return log.substr(at + kStarted.size(), log.find('\n', at) - at - kStarted.size());
}

// The owner's client, with a PIN set so that invitations can be made.
void signInOwner(Client& owner) {
  owner.defaultHeaders = {{"X-TH", "1"}, {"X-Dev-IP", "192.168.1.20"}};
  owner.setCookie("th", "dOwner.s-owner");
  EXPECT_EQ(parseJson(owner.postJSON("/rapi/pin/set", Json{{"code", "135792"}}.dump()).body)["ok"], true);
}

// A new invitation and the query of its app link.
std::pair<Json, std::map<std::string, std::string>> invite(Client& owner, const std::string& host) {
  // curl matches cookies by the Host header: the session cookie goes by hand.
  RequestOpts opts;
  opts.headers = {{"Host", host}, {"Cookie", "th=dOwner.s-owner"}};
  Json inv = parseJson(owner.postJSON("/rapi/admin/invite", Json{{"role", "admin"}}.dump(), opts).body);
  std::map<std::string, std::string> q;
  std::string app = inv.value("app", "");
  if (app.rfind("tarnhold://invite?", 0) == 0)
    for (auto& [k, v] : http::parseQuery(app.substr(app.find('?') + 1))) q[k] = v;
  return {inv, q};
}

TEST(P2PNode, StartsKeepsItsIdentityAndPutsItsCodeIntoInvitations) {
  ASSERT_TRUE(addPrivateAddress());
  TempDir tmp;
  auto srvp = startServer(tmp);
  ServerProc& srv = *srvp;
  const std::string& started = kStarted;
  ASSERT_TRUE(srv.waitFor(started, 30000)) << srv.output();
  auto idIn = nodeIdIn;
  std::string id = idIn(srv.log());
  struct stat sb{};
  ASSERT_EQ(::stat(srv.dataFile("p2p/identity.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  Client owner(srv.base());
  signInOwner(owner);
  std::string host = "192.168.1.5:" + std::to_string(srv.port());
  auto [inv, q] = invite(owner, host);
  ASSERT_EQ(inv.value("app", "").rfind("tarnhold://invite?", 0), 0u) << inv.dump();
  EXPECT_EQ(q["u"], "http://" + host + "/");
  EXPECT_EQ(q["i"], inv["url"].get<std::string>().substr(inv["url"].get<std::string>().find("#i=") + 3));
  ASSERT_TRUE(q.count("oc")) << inv.dump();
  auto rec = velda::ParsePairingCode(q["oc"]);
  EXPECT_EQ(rec.PeerID, id);
  EXPECT_EQ(rec.Addrs.at(0).rfind("/ip4/10.200.0.1/udp/8870/quic-v1/p2p/", 0), 0u) << rec.Addrs.at(0);
  // No relay configured: one line says so, no other relay line follows, no circuit address.
  for (auto& a : rec.Addrs) EXPECT_EQ(a.find("/p2p-circuit"), std::string::npos) << a;
  const std::string noRelay = "點對點連線：未設定 Relay（TARNHOLD_RELAY），只用直接連線";
  std::string log = srv.log();
  EXPECT_NE(log.find(noRelay), std::string::npos) << log;
  EXPECT_EQ(log.find(noRelay), log.rfind(noRelay));
  EXPECT_EQ(log.find("點對點連線：Relay"), std::string::npos) << log;

  // Started again, the node is the same peer.
  srv.stop();
  srv.start();
  auto starts = [&] {
    std::string log = srv.log();
    size_t n = 0;
    for (size_t at = log.find(started); at != std::string::npos; at = log.find(started, at + 1)) n++;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return starts() == 2; }, std::chrono::seconds(30))) << srv.log();
  EXPECT_EQ(idIn(srv.log()), id);
}

TEST(P2PNode, HoldsAReservationOnTheConfiguredRelay) {
  TH_NEED_JS_PEER();
  ASSERT_TRUE(addPrivateAddress());
  JsPeer relay("relay", {"none"});
  std::string relayAddr;
  for (auto& a : relay.hello()["addrs"])
    if (a.get<std::string>().find("/quic-v1") != std::string::npos) relayAddr = a.get<std::string>();
  ASSERT_FALSE(relayAddr.empty()) << relay.hello().dump();
  TempDir tmp;
  auto srv = startServer(tmp, {{"TARNHOLD_RELAY", relayAddr}});
  ASSERT_TRUE(srv->waitFor(kStarted, 30000)) << srv->output();
  const std::string id = nodeIdIn(srv->log());
  const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + id;

  // The invitation's code carries the circuit address; a js peer reaches the server through it.
  Client owner(srv->base());
  signInOwner(owner);
  const std::string host = "192.168.1.5:" + std::to_string(srv->port());
  ASSERT_TRUE(eventually([&] {
    auto q = invite(owner, host).second;
    if (!q.count("oc")) return false;
    auto addrs = velda::ParsePairingCode(q["oc"]).Addrs;
    return std::find(addrs.begin(), addrs.end(), circuit) != addrs.end();
  }, std::chrono::seconds(30))) << srv->log();
  EXPECT_EQ(relay.result({{"op", "reserves"}, {"peer", id}}), 1);
  JsPeer phone("client", {"", "tls"});
  phone.result({{"op", "ping"}, {"addr", circuit}});
  EXPECT_EQ(srv->log().find("未設定 Relay"), std::string::npos);

  // The relay stops: the first health tick (30 s) logs the loss.
  relay.result({{"op", "halt"}});
  ASSERT_TRUE(srv->waitFor("點對點連線：Relay 斷了（", 90000)) << srv->log();
  EXPECT_EQ(srv->log().find("重新啟動節點"), std::string::npos);
}

}  // namespace
}  // namespace th::test
