#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// The local control API against the real binary, asked from this machine (loopback).
namespace th::test {
namespace {

// Only written into links; nothing contacts it.
constexpr const char* kLanIP = "192.168.1.9";

class Local : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data";
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> c;

  void SetUp() override {
    std::filesystem::create_directories(data);
    int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
    auto req = [&](const char* id, const char* net) {
      return Json{{"id", id}, {"hash", hashSecret(std::string("s-") + id)}, {"name", std::string("new-") + id},
                  {"net", net}, {"ip", "192.168.1.30"}, {"ua", "test"}, {"status", "pending"},
                  {"created", t}, {"expires", t + 3600}};
    };
    Json st = {{"lanMig", true}, {"lanDirect", true}, {"lang", "en"},
               {"requests", Json::array({req("rGuest", "guest"), req("rLan", "lan")})}};
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = {{"TARNHOLD_LAN_IP", kLanIP}};
    srv = std::make_unique<ServerProc>(o);
    c = std::make_unique<Client>(srv->base());
  }
  Response post(const std::string& path, const Json& body = Json::object()) {
    return c->postJSON(path, body.dump(), RequestOpts{{{"X-TH", "1"}}});
  }
  static std::string error(const Response& r) {
    Json j = parseJson(r.body);
    return j.is_object() ? j.value("error", "") : "";
  }
};

TEST_F(Local, StatusHasEveryKey) {
  Response r = c->get("/local/status");
  ASSERT_EQ(r.status, 200) << r.body;
  Json s = parseJson(r.body);
  for (const char* k : {"requests", "version", "port", "lanIp", "tarnlumeIp", "lan", "listen", "devices", "dataDir",
                        "root", "base", "suggestBase", "users", "lang", "os", "pc", "fda", "ffmpeg", "app",
                        "supervised", "docker", "remoteAdmin", "soffice", "home"})
    EXPECT_TRUE(s.contains(k)) << k;
  EXPECT_EQ(s.size(), 24u) << s.dump();
  EXPECT_TRUE(s["fda"].is_null());
  EXPECT_EQ(s["os"], "linux");
  EXPECT_EQ(s["requests"], 2);
  EXPECT_EQ(s["port"], srv->port());
  EXPECT_EQ(s["lanIp"], kLanIP);
  EXPECT_EQ(s["remoteAdmin"], false);
  EXPECT_EQ(s["dataDir"], data);
  for (const char* k : {"homeAny", "homeCount", "atHome", "hasGateway", "router"}) EXPECT_TRUE(s["home"].contains(k));

  Response q = c->get("/local/requests");
  ASSERT_EQ(parseJson(q.body)["items"].size(), 2u) << q.body;
  EXPECT_EQ(parseJson(q.body)["items"][0]["net"], "guest");

  Response page = c->get("/setup");  // outside container mode the front door sends it to "/"
  EXPECT_NE(page.status, 200);
  EXPECT_EQ(c->get("/local/nothing").status, 404);
  EXPECT_EQ(parseJson(c->get("/local/nothing").body), Json({{"error", "not found"}}));
}

TEST_F(Local, LanguageAndLanSwitches) {
  Response bad = post("/local/lang", {{"lang", "fr"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error(bad), "E:badAction:");
  EXPECT_EQ(parseJson(c->get("/local/status").body)["lang"], "en");
  EXPECT_EQ(post("/local/lang", {{"lang", "ja"}}).status, 200);
  EXPECT_EQ(parseJson(c->get("/local/status").body)["lang"], "ja");

  EXPECT_EQ(parseJson(c->get("/local/status").body)["lan"], true);
  EXPECT_EQ(post("/local/lan", Json::object()).status, 200);  // an empty body turns it off
  EXPECT_EQ(parseJson(c->get("/local/status").body)["lan"], false);
  EXPECT_EQ(post("/local/lan", {{"on", true}}).status, 200);
  EXPECT_EQ(parseJson(c->get("/local/status").body)["lan"], true);
}

TEST_F(Local, ApprovingMakesOwnerDevicesButNotForGuestRequests) {
  Response g = post("/local/approve", {{"id", "rGuest"}, {"role", "admin"}});
  EXPECT_EQ(error(g), "E:needAdminUI:");
  EXPECT_EQ(parseJson(c->get("/local/status").body)["devices"], 0);

  Response ok = post("/local/approve", {{"id", "rLan"}, {"role", "guest"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parseJson(ok.body), Json({{"ok", true}}));
  Json st = parseJson(readFile(data + "/state.json"));
  ASSERT_EQ(st["devices"].size(), 1u);
  EXPECT_EQ(st["devices"][0]["role"], "admin");

  EXPECT_EQ(post("/local/deny", {{"id", "rGuest"}}).status, 200);
  EXPECT_EQ(post("/local/deny", {{"id", "nothing"}}).status, 200);
  EXPECT_EQ(parseJson(c->get("/local/requests").body)["items"].size(), 0u);
}

TEST_F(Local, PairPrintsTheLinkBlock) {
  RunResult p = srv->run({"pair"});
  ASSERT_EQ(p.exitCode, 0) << p.err;
  std::string port = std::to_string(srv->port());
  std::string head = "用手機打開下面的網址完成配對（10 分鐘內有效，只能用一次）：\n\n   http://" +
                     std::string(kLanIP) + ":" + port + "/#i=";
  ASSERT_EQ(p.out.rfind(head, 0), 0u) << p.out;
  size_t at = p.out.find("/#i=");
  ASSERT_NE(at, std::string::npos) << p.out;
  std::string token = p.out.substr(at + 4, 32);
  EXPECT_EQ(p.out.substr(at + 4 + 32),
            "\n\n（也可以在這台電腦打開設定頁掃 QR Code：http://127.0.0.1:" + port + "/setup）\n");
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  Json st = parseJson(readFile(data + "/state.json"));
  ASSERT_EQ(st["invites"].size(), 1u);
  EXPECT_EQ(st["invites"][0]["role"], "admin");
  EXPECT_EQ(st["invites"][0]["hash"], hashSecret(token));
}

TEST_F(Local, QuitNeedsPostThenExitsCleanly) {
  Response g = c->get("/local/quit");
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(error(g), "E:badMethod:");
  EXPECT_TRUE(srv->running());

  auto t0 = std::chrono::steady_clock::now();
  Response q = post("/local/quit");
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(parseJson(q.body), Json({{"ok", true}}));
  EXPECT_EQ(srv->waitExit(5000), 0);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 2000);
}

// Container mode: this machine changes the web-admin password without the old one; a
// browser of the home network with a web-admin session (here through a proxy on this
// machine) must give the current one.
TEST(LocalContainer, WebPassword) {
  ServerProc::Options o;
  o.env = {{"TARNHOLD_DOCKER", "1"}, {"TARNHOLD_LAN_IP", kLanIP}};
  ServerProc srv(o);
  Client c(srv.base());
  RequestOpts x{{{"X-TH", "1"}}};
  auto err = [](const Response& r) { return parseJson(r.body).value("error", ""); };
  EXPECT_EQ(err(c.postJSON("/local/webpass", Json({{"pass", "short"}}).dump(), x)), "E:passShort:");
  Response set = c.postJSON("/local/webpass", Json({{"pass", "first-pass-1"}}).dump(), x);
  ASSERT_EQ(set.status, 200) << set.body;
  std::string session = c.cookie("thadm");
  ASSERT_FALSE(session.empty());

  Client far(srv.base());
  far.setCookie("thadm", session);
  RequestOpts fx{{{"X-TH", "1"}, {"X-Forwarded-For", "192.168.1.40"}}};
  Response st = far.get("/local/status", fx);
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(parseJson(st.body)["remoteAdmin"], true);
  EXPECT_EQ(err(far.postJSON("/local/webpass", Json({{"old", "wrong"}, {"pass", "second-pass"}}).dump(), fx)),
            "E:badPass:");
  Response ok = far.postJSON("/local/webpass", Json({{"old", "first-pass-1"}, {"pass", "second-pass"}}).dump(), fx);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(far.cookie("thadm"), session);  // a fresh session for the caller
}

}  // namespace
}  // namespace th::test
