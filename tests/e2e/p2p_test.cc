#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/http/http.h"
#include "base/json.h"
#include "remote/netinfo.h"
#include "server/state.h"
#include "support/count.h"
#include "support/curl.h"
#include "support/jspeer.h"
#include "support/mntns.h"
#include "support/proc.h"
#include "support/udpblock.h"
#include "support/wait.h"
#include "veldacore/core/pairing.h"
#include "veldacore/p2p_fixture.h"

// The real binary runs its peer node: its identity is kept, invitations carry the node's
// pairing code, phones claim remote access at home and then reach the web API through their
// tunnel and the loopback entry port, and the owner switches remote access.
namespace th::test {
namespace {

using namespace std::chrono_literals;

// A data folder with one owner device, and the server started on it with `env` added.
std::unique_ptr<ServerProc> startServer(const TempDir& tmp, const Env& env = {}, bool lanDirect = true) {
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(base + "/owner");
  Json st = {{"base", base},
             {"owner", {{"root", base + "/owner"}}},
             {"lanDirect", lanDirect},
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

const std::string kStarted = "點對點連線：已啟動（";

// The owner's PIN set, or entered again after a restart.
void pinOpen(Client& c) {
  const std::string pin = Json{{"code", "135792"}}.dump();
  if (parseJson(c.postJSON("/rapi/pin/set", pin).body).value("ok", false)) return;
  c.postJSON("/rapi/pin/unlock", pin);
}

// The node's own peer id, as the owner's admin object gives it.
std::string nodeIdOf(const ServerProc& srv) {
  Client c(srv.base());
  c.defaultHeaders = {{"X-TH", "1"}};
  c.setCookie("th", "dOwner.s-owner");
  pinOpen(c);
  return parseJson(c.get("/rapi/admin/p2p").body).value("peer", "");
}

// The owner's client, with a PIN set so that invitations can be made.
void signInOwner(Client& owner) {
  owner.defaultHeaders = {{"X-TH", "1"}, {"X-Dev-IP", "192.168.1.20"}};
  owner.setCookie("th", "dOwner.s-owner");
  pinOpen(owner);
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
  std::string id = nodeIdOf(srv);
  ASSERT_FALSE(id.empty());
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
  auto starts = [&] { return countOf(srv.log(), started); };
  ASSERT_TRUE(eventually([&] { return starts() == 2; }, std::chrono::seconds(30))) << srv.log();
  EXPECT_EQ(nodeIdOf(srv), id);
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
  const std::string id = nodeIdOf(*srv);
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

// The owner's client: at home, or from this machine with `fromHome` false.
std::unique_ptr<Client> ownerAt(const std::string& base, bool fromHome = true) {
  auto c = std::make_unique<Client>(base);
  c->defaultHeaders = {{"X-TH", "1"}};
  if (fromHome) c->defaultHeaders.push_back({"X-Dev-IP", "192.168.1.20"});
  c->setCookie("th", "dOwner.s-owner");
  pinOpen(*c);
  return c;
}

std::string shortPeer(const std::string& p) { return p.substr(0, 6) + "…" + p.substr(p.size() - 6); }

Json body(const Response& r) { return r.body.empty() ? Json() : parseJson(r.body); }

class RemoteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!JsPeer::available()) GTEST_SKIP() << "node or the js-libp2p packages are missing";
    ASSERT_TRUE(addPrivateAddress());
  }
};

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A phone of the companion app: a js peer whose local port is a tunnel to the server's
// service "tarnhold".
struct Phone {
  explicit Phone(const std::string& serverAddr) : peer("forward-client", {serverAddr, "tarnhold"}) {
    id = peer.hello()["peerId"].get<std::string>();
    code = peer.hello()["code"].get<std::string>();
    tunnel = std::make_unique<Client>("http://127.0.0.1:" + std::to_string(peer.hello()["port"].get<int>()));
    tunnel->defaultHeaders = {{"X-TH", "1"}};
    tunnel->freshConnect = true;
    tunnel->timeoutMs = 15000;
    tunnel->setCookie("th", "dOwner.s-owner");
  }
  Json me() { return body(tunnel->get("/rapi/me")); }
  JsPeer peer;
  std::string id, code;
  std::unique_ptr<Client> tunnel;
};

TEST_F(RemoteE2E, ClaimsTunnelsReplacementAndAMovedEntryPort) {
  TempDir tmp;
  auto srv = startServer(tmp);
  ASSERT_TRUE(srv->waitFor(kStarted, 30000)) << srv->output();
  auto owner = ownerAt(srv->base());
  Json info = body(owner->get("/rapi/p2p/info"));
  ASSERT_EQ(info["state"], "ready") << info.dump();
  auto rec = velda::ParsePairingCode(info["code"].get<std::string>());
  EXPECT_EQ(rec.PeerID, info["peer"]);
  EXPECT_NE(srv->log().find(kStarted + shortPeer(info["peer"].get<std::string>()) + "，0 台手機）"), std::string::npos) << srv->log();
  const std::string serverAddr = rec.Addrs.at(0);
  EXPECT_NE(serverAddr.find("/udp/8870/"), std::string::npos) << serverAddr;

  // Codes that cannot be claimed, and bodies that are not claims.
  struct Bad {
    std::string body, error;
  };
  for (const Bad& b : {Bad{"{not json", "E:badAction:"}, Bad{R"({"code":7})", "E:p2pBadCode:"},
                       Bad{Json{{"code", std::string(16385, 'A')}}.dump(), "E:p2pBadCode:"},
                       Bad{Json{{"code", info["code"]}}.dump(), "E:p2pBadCode:"}}) {
    auto r = owner->postJSON("/rapi/p2p/claim", b.body);
    EXPECT_EQ(body(r)["error"], b.error) << b.body.substr(0, 40) << " " << r.body;
    EXPECT_NE(r.status, 500);
  }
  EXPECT_EQ(owner->get("/rapi/p2p/claim").status, 405);

  // The first claim makes the service with this phone alone; the tunnel then serves the API.
  Phone first(serverAddr);
  Json reply = body(owner->postJSON("/rapi/p2p/claim", Json{{"code", first.code}}.dump()));
  EXPECT_EQ(reply, body(owner->get("/rapi/p2p/info")));
  EXPECT_TRUE(reply.contains("code") && reply.contains("peer")) << reply.dump();
  Json app = parseJson(fileText(srv->dataFile("p2p/application.json")));
  ASSERT_EQ(app["services"].size(), 1u) << app.dump();
  EXPECT_EQ(app["services"][0]["id"], "tarnhold");
  EXPECT_EQ(app["services"][0]["target"], "127.0.0.1:8869");
  EXPECT_EQ(app["services"][0]["allowed_peers"], Json::array({first.id}));
  Json me = first.me();
  EXPECT_EQ(me["via"], "p2p") << me.dump();
  EXPECT_EQ(me["net"], "lan");
  EXPECT_EQ(me["p2pPhones"], true);
  EXPECT_EQ(body(owner->postJSON("/rapi/p2p/claim", Json{{"code", first.code}}.dump())), reply);
  EXPECT_EQ(srv->log().find("撤銷"), std::string::npos);
  EXPECT_NE(srv->log().find("點對點連線：Owner 認領完成（" + shortPeer(first.id) + "）"), std::string::npos);
  // A claim through the tunnel is not a claim from home; the remote switch cannot be turned
  // off from outside.
  EXPECT_EQ(body(first.tunnel->postJSON("/rapi/p2p/claim", Json{{"code", first.code}}.dump()))["error"], "E:p2pAtHome:");
  EXPECT_EQ(body(first.tunnel->postJSON("/rapi/admin/p2p/remote", R"({"on":false})"))["error"], "E:p2pSelfLock:");

  // A new phone on the same device takes the place of the first, whose tunnel closes.
  Phone second(serverAddr);
  ASSERT_EQ(body(owner->postJSON("/rapi/p2p/claim", Json{{"code", second.code}}.dump())), reply);
  EXPECT_NE(srv->log().find("點對點連線：撤銷 " + shortPeer(first.id)), std::string::npos) << srv->log();
  EXPECT_EQ(second.me()["via"], "p2p");
  EXPECT_FALSE(first.tunnel->get("/rapi/me").status == 200);
  app = parseJson(fileText(srv->dataFile("p2p/application.json")));
  EXPECT_EQ(app["services"][0]["allowed_peers"], Json::array({second.id}));

  // The admin object lists the phone as the owner's.
  Json adm = body(owner->get("/rapi/admin/p2p"));
  EXPECT_EQ(adm["state"], "ready");
  EXPECT_EQ(adm["remote"], true);
  EXPECT_EQ(adm["relay"], false);
  EXPECT_EQ(adm["error"], "未設定 Relay（TARNHOLD_RELAY），只用直接連線");
  bool listed = false;
  for (auto& p : adm["peers"])
    if (p["name"] == "Owner") {
      listed = true;
      EXPECT_EQ(p["whoKind"], "owner");
      EXPECT_EQ(p["who"], "owner");
    }
  EXPECT_TRUE(listed) << adm.dump();
  // The connection details carry the running node's id, its helper addresses and its own
  // addresses without the trailing id.
  const Json& net = adm["net"];
  EXPECT_EQ(net["peer"], adm["peer"]) << net.dump();
  auto [mac, win] = connectURLs(adm["peer"].get<std::string>());
  EXPECT_EQ(net["connectMac"], mac);
  EXPECT_EQ(net["connectWin"], win);
  EXPECT_TRUE(net["addrs"].is_array());
  EXPECT_FALSE(net["p2pAddrs"].empty()) << net.dump();
  for (auto& a : net["p2pAddrs"]) {
    if (a.get<std::string>().find("/p2p-circuit") == std::string::npos) {
      EXPECT_EQ(a.get<std::string>().find("/p2p/" + adm["peer"].get<std::string>()), std::string::npos) << a;
    }
  }

  // Started again with 8869 and UDP 8870 taken: the entry port is 8871, the service follows
  // it with the same phone, and the node listens on another port.
  srv->stop();
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_port = htons(8870);
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&ua), sizeof(ua)), 0);
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(8869);
  int one = 1;
  ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));  // the last run's connections may linger
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  const std::string peersBefore = fileText(srv->dataFile("p2p/peers.json"));
  const std::string idBefore = fileText(srv->dataFile("p2p/identity.json"));
  srv->start();
  ASSERT_TRUE(eventually([&] { return countOf(srv->log(), kStarted) == 2; }, 30s)) << srv->log();
  EXPECT_NE(srv->log().find("，1 台手機）"), std::string::npos);
  EXPECT_EQ(fileText(srv->dataFile("p2p/identity.json")), idBefore);
  EXPECT_EQ(fileText(srv->dataFile("p2p/peers.json")), peersBefore);
  app = parseJson(fileText(srv->dataFile("p2p/application.json")));
  EXPECT_EQ(app["services"][0]["target"], "127.0.0.1:8871") << app.dump();
  EXPECT_EQ(app["services"][0]["allowed_peers"], Json::array({second.id}));
  // A phone claiming now reaches the API on the moved entry port.
  pinOpen(*owner);  // the restart locked the owner's device
  info = body(owner->get("/rapi/p2p/info"));
  const std::string movedAddr = velda::ParsePairingCode(info["code"].get<std::string>()).Addrs.at(0);
  EXPECT_EQ(movedAddr.find("/udp/8870/"), std::string::npos) << movedAddr;
  Phone third(movedAddr);
  ASSERT_TRUE(body(owner->postJSON("/rapi/p2p/claim", Json{{"code", third.code}}.dump())).contains("peer"));
  EXPECT_EQ(third.me()["via"], "p2p");

  // Through the entry port every request comes from 198.18.0.1 with role "lan" and is never
  // local, whatever forwarding headers it carries.
  Client entry("http://127.0.0.1:8871");
  const std::vector<std::vector<std::pair<std::string, std::string>>> headers = {
      {},
      {{"X-Forwarded-For", "192.168.1.9"}},
      {{"X-Forwarded-For", "127.0.0.1, 192.168.1.9"}, {"X-Forwarded-For", "127.0.0.1"}},
      {{"Forwarded", "for=127.0.0.1"}},
      {{"X-Real-IP", "127.0.0.1"}},
      {{"X-Dev-IP", "127.0.0.1"}},
  };
  for (auto& h : headers) {
    RequestOpts o;
    o.headers = h;
    Json m = body(entry.get("/rapi/me", o));
    EXPECT_EQ(m["paired"], false) << m.dump();
    EXPECT_EQ(m["net"], "lan") << m.dump();
    EXPECT_EQ(m["local"], false) << m.dump();
  }
  EXPECT_EQ(body(Client(srv->base()).get("/rapi/me"))["local"], true);
  ::close(tcp);
  ::close(udp);
}

// A claim whose save fails says so, and neither phone loses its way in: the new one keeps
// the pairing and grant it was given for the next try, the old one is not revoked.
TEST_F(RemoteE2E, AClaimWhoseSaveFailsKeepsBothPhones) {
  if (mntnsRun().empty()) GTEST_SKIP() << "no mount namespace here";
  TempDir tmp;
  auto srv = startServer(tmp);
  ASSERT_TRUE(srv->waitFor(kStarted, 30000)) << srv->output();
  auto owner = ownerAt(srv->base());
  Json info = body(owner->get("/rapi/p2p/info"));
  const std::string serverAddr = velda::ParsePairingCode(info["code"].get<std::string>()).Addrs.at(0);
  Phone first(serverAddr);
  ASSERT_TRUE(body(owner->postJSON("/rapi/p2p/claim", Json{{"code", first.code}}.dump())).contains("peer"));

  // Started again with the data folder read-only; the node's folder and the log are kept
  // outside it, reached through links.
  srv->stop();
  const std::string data = srv->dataFile("");
  for (const char* name : {"p2p", "tarnhold.log"}) {
    const std::string kept = tmp.path() + "/kept-" + name;
    std::filesystem::rename(srv->dataFile(name), kept);
    std::filesystem::create_symlink(kept, srv->dataFile(name));
  }
  {
    MountNsBin ns({"--ro", data});
    ASSERT_TRUE(ns.ok());
    srv->start();
  }
  ASSERT_TRUE(eventually([&] { return countOf(srv->log(), kStarted) == 2; }, 30s)) << srv->log();
  pinOpen(*owner);  // the restart locked the owner's device
  const std::string stateBefore = fileText(srv->dataFile("state.json"));
  Phone second(serverAddr);
  auto r = owner->postJSON("/rapi/p2p/claim", Json{{"code", second.code}}.dump());
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(body(r).value("error", "").empty()) << r.body;
  EXPECT_EQ(fileText(srv->dataFile("state.json")), stateBefore);
  EXPECT_EQ(countOf(srv->log(), "撤銷"), 0u) << srv->log();
  Json app = parseJson(fileText(srv->dataFile("p2p/application.json")));
  std::vector<std::string> allowed = app["services"][0]["allowed_peers"];
  std::sort(allowed.begin(), allowed.end());
  std::vector<std::string> both = {first.id, second.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(allowed, both) << app.dump();
  EXPECT_EQ(second.me()["via"], "p2p");

  // Writable again: the next try holds, and only then is the first phone revoked.
  srv->stop();
  srv->start();
  ASSERT_TRUE(eventually([&] { return countOf(srv->log(), kStarted) == 3; }, 30s)) << srv->log();
  pinOpen(*owner);
  EXPECT_EQ(body(owner->postJSON("/rapi/p2p/claim", Json{{"code", second.code}}.dump())), body(owner->get("/rapi/p2p/info")));
  EXPECT_NE(srv->log().find("點對點連線：撤銷 " + shortPeer(first.id)), std::string::npos) << srv->log();
  app = parseJson(fileText(srv->dataFile("p2p/application.json")));
  EXPECT_EQ(app["services"][0]["allowed_peers"], Json::array({second.id}));
}

// A family member's phone away from home joins by an invite link: it presents the invite on
// the invite stream of the node named by the link's pairing code, is paired and granted, and
// finishes joining through its tunnel. The invite then belongs to that phone alone.
TEST_F(RemoteE2E, InviteLinksJoinAPhoneFromOutside) {
  JsPeer relay("relay", {"none"});
  std::string quic;
  for (auto& a : relay.hello()["addrs"])
    if (a.get<std::string>().find("/quic-v1") != std::string::npos) quic = a.get<std::string>();
  ASSERT_FALSE(quic.empty()) << relay.hello().dump();
  const std::string wss = "/dns4/relay.test/tcp/4443/tls/ws/p2p/" + relay.hello()["peerId"].get<std::string>();
  TempDir tmp;
  auto srv = startServer(tmp, {{"TARNHOLD_P2P_WEB", "1"}, {"TARNHOLD_P2P_WEB_QUIC", quic}, {"TARNHOLD_P2P_WEB_WSS", wss}});
  ASSERT_TRUE(srv->waitFor(kStarted, 30000)) << srv->output();
  auto owner = ownerAt(srv->base());
  ASSERT_TRUE(eventually([&] { return body(owner->get("/rapi/admin/p2p")).value("webReady", false); }, 30s)) << srv->log();
  const Json info = body(owner->get("/rapi/p2p/info"));
  ASSERT_TRUE(info.contains("web")) << info.dump();

  // The app link: its keys in this order, "w" the browser dial address.
  RequestOpts opts;
  const std::string host = "192.168.1.5:" + std::to_string(srv->port());
  opts.headers = {{"Host", host}, {"Cookie", "th=dOwner.s-owner"}};
  Json inv = body(owner->postJSON("/rapi/admin/invite", Json{{"role", "admin"}}.dump(), opts));
  const std::string app = inv.value("app", "");
  ASSERT_EQ(app.rfind("tarnhold://invite?", 0), 0u) << inv.dump();
  std::vector<std::string> keys;
  std::map<std::string, std::string> q;
  for (auto& [k, v] : http::parseQuery(app.substr(app.find('?') + 1))) {
    keys.push_back(k);
    q[k] = v;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"fp", "i", "id", "oc", "u", "w"})) << app;
  EXPECT_EQ(q["w"], info["web"]);
  EXPECT_EQ(q["oc"], info["code"]);
  const std::string token = q["i"], serverAddr = velda::ParsePairingCode(q["oc"]).Addrs.at(0);

  auto bound = [&] {
    const Json st = parseJson(fileText(srv->dataFile("state.json")));
    for (auto& i : st["invites"])
      if (i["id"] == inv["id"]) return i.value("p2pPeer", "");
    return std::string("?");
  };
  auto allowed = [&] {
    Json a = parseJson(fileText(srv->dataFile("p2p/application.json")));
    return a["services"].empty() ? Json::array() : a["services"][0]["allowed_peers"];
  };
  const std::string okReply = "{\"error\":\"\",\"ok\":true}\n";
  JsPeer phone("phone");
  const std::string id = phone.hello()["peerId"];
  Json r = phone.result({{"op", "invite"}, {"oc", q["oc"]}, {"secret", token}});
  EXPECT_EQ(r["text"], okReply) << r.dump() << srv->log();
  EXPECT_EQ(bound(), id);
  EXPECT_EQ(allowed(), Json::array({id}));
  EXPECT_NE(fileText(srv->dataFile("p2p/peers.json")).find(id), std::string::npos);
  EXPECT_EQ(countOf(srv->log(), "點對點連線：遠端憑邀請連入（" + shortPeer(id) + "），等他完成加入"), 1u) << srv->log();
  // The same phone again: its own invite still.
  EXPECT_EQ(phone.result({{"op", "invite"}, {"oc", q["oc"]}, {"secret", token}})["text"], okReply);
  // Another phone with the same link is turned away; the first keeps the invite.
  JsPeer other("phone");
  const std::string otherId = other.hello()["peerId"];
  EXPECT_EQ(other.result({{"op", "invite"}, {"oc", q["oc"]}, {"secret", token}})["reply"],
            Json({{"error", "badInvite"}, {"ok", false}}));
  EXPECT_EQ(countOf(srv->log(), "點對點連線：邀請碼不對或過期（" + shortPeer(otherId) + "）"), 1u) << srv->log();
  EXPECT_EQ(bound(), id);
  EXPECT_EQ(allowed(), Json::array({id}));

  // Through its tunnel the phone claims the invite: the invite is used up and the new device
  // holds the phone's peer, which is what keeps the grant from now on.
  Client tunnel("http://127.0.0.1:" + std::to_string(phone.result({{"op", "forward"}, {"target", serverAddr}, {"service", "tarnhold"}}).get<int>()));
  tunnel.defaultHeaders = {{"X-TH", "1"}};
  tunnel.freshConnect = true;
  tunnel.timeoutMs = 15000;
  Json claimed = body(tunnel.postJSON("/rapi/claim", Json{{"secret", token}, {"name", "Mei's phone"}}.dump()));
  ASSERT_EQ(claimed.value("ok", false), true) << claimed.dump() << srv->log();
  const std::string dev = claimed["me"]["id"];
  std::string held;
  const Json st = parseJson(fileText(srv->dataFile("state.json")));
  for (auto& d : st["devices"])
    if (d["id"] == dev) held = d.value("p2pPeer", "");
  EXPECT_EQ(held, id);
  EXPECT_EQ(bound(), "?");
  EXPECT_EQ(allowed(), Json::array({id}));
}

// The owner's switch: off from home stops the node, on starts one at once; with the home
// LAN closed and no other way in it stays on.
TEST_F(RemoteE2E, RemoteSwitch) {
  TempDir tmp;
  auto srv = startServer(tmp, {}, false);
  ASSERT_TRUE(srv->waitFor(kStarted, 30000)) << srv->output();
  auto local = ownerAt(srv->base(), false);
  EXPECT_EQ(body(local->postJSON("/rapi/admin/p2p/remote", R"({"on":"yes"})"))["error"], "E:p2pNeeded:");
  EXPECT_EQ(body(local->postJSON("/rapi/admin/p2p/remote", "{}"))["error"], "E:p2pNeeded:");
  EXPECT_EQ(body(local->get("/rapi/admin/p2p/remote"))["error"], "E:badMethod:");
  // The home LAN opened: a non-boolean "on" counts as off.
  srv->stop();
  {
    Json st = parseJson(fileText(srv->dataFile("state.json")));
    st["lanDirect"] = true;
    std::ofstream(srv->dataFile("state.json")) << st.dump();
  }
  srv->start();
  ASSERT_TRUE(eventually([&] { return countOf(srv->log(), kStarted) == 2; }, 30s)) << srv->log();
  auto owner = ownerAt(srv->base());
  // A code whose only address is a black hole holds the claim no longer than the pairing's
  // limit of 5 s.
  blockUdpBetween(8870, 9);
  const std::string far = "12D3KooWEyoppNCUx8Yx66oV9fJnriXwCcXwDDUA2kj6vnc6iDEp";
  const std::string blackholed = velda::PairingCode({1, far, {"/ip4/10.200.0.1/udp/9/quic-v1/p2p/" + far}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(owner->postJSON("/rapi/p2p/claim", Json{{"code", blackholed}}.dump()).status, 500);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 12s);
  EXPECT_EQ(body(owner->postJSON("/rapi/admin/p2p/remote", R"({"on":"yes"})")), Json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return body(owner->get("/rapi/admin/p2p"))["state"] == "disabled"; }, 20s));
  Json adm = body(owner->get("/rapi/admin/p2p"));
  EXPECT_EQ(adm["remote"], false);
  EXPECT_FALSE(adm.contains("peer")) << adm.dump();
  EXPECT_EQ(body(owner->get("/rapi/p2p/info")), Json({{"state", "disabled"}, {"service", "tarnhold"}}));
  EXPECT_EQ(body(owner->postJSON("/rapi/p2p/claim", R"({"code":"x"})"))["error"], "E:p2pNotReady:");
  EXPECT_NE(srv->log().find("允許從外面連回家：關閉"), std::string::npos);
  EXPECT_EQ(body(owner->postJSON("/rapi/admin/p2p/remote", R"({"on":true})")), Json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return countOf(srv->log(), kStarted) == 3; }, 20s)) << srv->log();
  EXPECT_TRUE(eventually([&] { return body(owner->get("/rapi/admin/p2p")).contains("peer"); }, 20s));
}

TEST(RemoteOff, NoP2PAnswersOff) {
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::filesystem::create_directories(data);
  Json st = {{"lanDirect", true},
             {"devices", Json::array({{{"id", "dOwner"}, {"name", "Owner"}, {"role", "admin"},
                                       {"hash", hashSecret("s-owner")}}})}};
  std::ofstream(data + "/state.json") << st.dump();
  ServerProc::Options o;
  o.dataDir = data;
  o.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_NO_P2P", "1"}};
  ServerProc srv(o);
  auto owner = ownerAt(srv.base(), false);
  EXPECT_TRUE(eventually([&] {
    return body(owner->get("/rapi/p2p/info")) == Json({{"state", "off"}, {"service", "tarnhold"}});
  }, 20s));
  EXPECT_EQ(Client("http://127.0.0.1:8869").get("/rapi/me").status, 0);
}

}  // namespace
}  // namespace th::test
