#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/http/http.h"
#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/wait.h"
#include "veldacore/p2p_fixture.h"
#include "veldacore/core/pairing.h"

// The real binary runs its peer node: its identity is kept, and invitations carry the node's
// pairing code.
namespace th::test {
namespace {

TEST(P2PNode, StartsKeepsItsIdentityAndPutsItsCodeIntoInvitations) {
  ASSERT_TRUE(addPrivateAddress());
  TempDir tmp;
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
  ServerProc srv(o);
  const std::string started = "點對點節點已啟動：";
  ASSERT_TRUE(srv.waitFor(started, 30000)) << srv.output();
  auto idIn = [&](const std::string& log) {
    auto at = log.rfind(started);
    return log.substr(at + started.size(), log.find('\n', at) - at - started.size());
  };
  std::string id = idIn(srv.log());
  struct stat sb{};
  ASSERT_EQ(::stat(srv.dataFile("p2p/identity.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  Client owner(srv.base());
  owner.defaultHeaders = {{"X-TH", "1"}, {"X-Dev-IP", "192.168.1.20"}};
  owner.setCookie("th", "dOwner.s-owner");
  ASSERT_EQ(parseJson(owner.postJSON("/rapi/pin/set", Json{{"code", "135792"}}.dump()).body)["ok"], true);
  std::string host = "192.168.1.5:" + std::to_string(srv.port());
  // curl matches cookies by the Host header: the session cookie goes by hand.
  RequestOpts opts;
  opts.headers = {{"Host", host}, {"Cookie", "th=dOwner.s-owner"}};
  Json inv = parseJson(owner.postJSON("/rapi/admin/invite", Json{{"role", "admin"}}.dump(), opts).body);
  std::string app = inv.value("app", "");
  ASSERT_EQ(app.rfind("tarnhold://invite?", 0), 0u) << inv.dump();
  std::map<std::string, std::string> q;
  for (auto& [k, v] : http::parseQuery(app.substr(app.find('?') + 1))) q[k] = v;
  EXPECT_EQ(q["u"], "http://" + host + "/");
  EXPECT_EQ(q["i"], inv["url"].get<std::string>().substr(inv["url"].get<std::string>().find("#i=") + 3));
  ASSERT_TRUE(q.count("oc")) << app;
  auto rec = velda::ParsePairingCode(q["oc"]);
  EXPECT_EQ(rec.PeerID, id);
  EXPECT_EQ(rec.Addrs.at(0).rfind("/ip4/10.200.0.1/udp/8870/quic-v1/p2p/", 0), 0u) << rec.Addrs.at(0);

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

}  // namespace
}  // namespace th::test
