#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "base/http/http.h"
#include "base/json.h"
#include "base/text.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// The first start of a fresh server: the setup code, the first run from this machine, from
// the home network and by the setup QR code, and the container web admin. Home-network
// clients come from X-Dev-IP (developer mode) inside a LAN that nothing contacts.
namespace th::test {
namespace {

constexpr const char* kLan = "192.168.1.9";
constexpr const char* kPhone = "192.168.1.20";

// Runs the binary with the machine's boot time moved so that /proc/uptime reads `seconds`
// (a time namespace of its own); unset when the system cannot make one.
class BootedAgo {
 public:
  explicit BootedAgo(int seconds) : tmp_() {
    if (std::system("unshare --time --boottime 0 true >/dev/null 2>&1") != 0) return;
    std::string script = tmp_.file("booted.sh");
    std::ofstream(script) << "#!/bin/sh\nup=$(cut -d. -f1 /proc/uptime)\n"
                          << "exec unshare --time --boottime $((" << seconds << " - up)) \"" << binPath()
                          << "\" \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    if (const char* b = std::getenv("TH_BIN")) old_ = b;
    ::setenv("TH_BIN", script.c_str(), 1);
    ok_ = true;
  }
  ~BootedAgo() {
    if (!ok_) return;
    if (old_) ::setenv("TH_BIN", old_->c_str(), 1);
    else ::unsetenv("TH_BIN");
  }
  bool ok() const { return ok_; }

 private:
  TempDir tmp_;
  std::optional<std::string> old_;
  bool ok_ = false;
};

class Setup : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/house";
  std::unique_ptr<ServerProc> srv;

  void start(Env env = {}) {
    std::filesystem::create_directories(data);
    std::ofstream(data + "/state.json") << Json{{"lanDirect", true}, {"lanMig", true}, {"lang", "en"}}.dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = {{"TARNHOLD_DEV", "1"}, {"TARNHOLD_LAN_IP", kLan}, {"TARNHOLD_DEV_LAN", kLan}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    srv = std::make_unique<ServerProc>(o);
    ASSERT_TRUE(srv->waitFor("設定代碼：", 20000)) << srv->output();
  }
  std::string code() const { return trimSpace(readFile(data + "/setup-code.txt")); }
  // A browser on this machine (no X-Dev-IP) or at a home-network address.
  std::unique_ptr<Client> browser(const std::string& ip = "") {
    auto c = std::make_unique<Client>(srv->base());
    c->defaultHeaders = {{"X-TH", "1"}};
    if (!ip.empty()) c->defaultHeaders.emplace_back("X-Dev-IP", ip);
    return c;
  }
  static Json post(Client& c, const std::string& path, const Json& body = Json::object()) {
    Response r = c.postJSON(path, body.dump());
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  Json form(Json extra = Json::object()) const {
    Json b = {{"user", "mia"}, {"pass", "secret-1"}, {"base", base}, {"name", "Laptop"}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  Json storedState() const { return parseJson(readFile(data + "/state.json")); }
};

TEST_F(Setup, FreshStartShowsTheCodeAndThisMachineSetsUpWithoutIt) {
  start();
  std::string c = code();
  EXPECT_TRUE(RE2::FullMatch(c, "[A-HJKMNP-Z2-9]{8}")) << c;
  struct stat st{};
  ASSERT_EQ(::stat((data + "/setup-code.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(srv->waitFor("設定代碼：" + c, 20000));
  EXPECT_TRUE(srv->waitFor(std::string(50, '='), 20000));

  auto pc = browser();
  Response r = pc->postJSON("/rapi/firstrun", form().dump());
  ASSERT_EQ(r.status, 200) << r.body;
  std::string set = r.header("Set-Cookie");
  EXPECT_EQ(set.rfind("th=", 0), 0u) << set;
  for (const char* attr : {"Path=/", "Max-Age=315360000", "HttpOnly", "SameSite=Strict"})
    EXPECT_NE(set.find(attr), std::string::npos) << set;
  Json me = parseJson(r.body)["me"];
  EXPECT_EQ(me["role"], "admin");

  Json s = storedState();
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0]["role"], "admin");
  EXPECT_EQ(s["ownerNas"], "mia");
  EXPECT_EQ(s["accounts"][0]["name"], "mia");
  EXPECT_EQ(s["base"], base);
  EXPECT_TRUE(std::filesystem::is_directory(base));
  EXPECT_FALSE(std::filesystem::exists(data + "/setup-code.txt"));

  // The new cookie is a paired session; a second first run is refused.
  EXPECT_EQ(parseJson(pc->get("/rapi/me").body)["paired"], true);
  EXPECT_EQ(post(*browser(), "/rapi/firstrun", form())["error"], "E:alreadySetup:");

  // The next start finds the admin device: no code, no file.
  srv->stop();
  srv->start();
  EXPECT_FALSE(std::filesystem::exists(data + "/setup-code.txt"));
}

TEST_F(Setup, HomeNetworkNeedsTheCodeAndIsThrottled) {
  start();
  std::string c = code();
  auto phone = browser(kPhone);
  EXPECT_EQ(post(*phone, "/rapi/firstrun", form())["error"], "E:badCode:");
  for (int i = 0; i < 4; i++) post(*phone, "/rapi/firstrun", form({{"code", "WRONG"}}));
  EXPECT_EQ(post(*phone, "/rapi/firstrun", form({{"code", c}}))["error"], "E:loginLocked:");

  auto other = browser("192.168.1.21");
  Json ok = post(*other, "/rapi/firstrun", form({{"code", " " + toLowerAscii(c) + " "}}));
  EXPECT_EQ(ok["ok"], true) << ok.dump();
}

TEST_F(Setup, FirstRunWindowAfterBootNeedsNoCode) {
  BootedAgo booted(300);
  if (!booted.ok()) GTEST_SKIP() << "no time namespaces here";
  start({{"TARNHOLD_FIRSTRUN_OPEN_MIN", "10"}});
  auto phone = browser(kPhone);
  Json me = parseJson(phone->get("/rapi/me").body);
  EXPECT_EQ(me["firstRun"], true);
  EXPECT_EQ(me["local"], true);
  Json ok = post(*phone, "/rapi/firstrun", form());
  EXPECT_EQ(ok["ok"], true) << ok.dump();
}

TEST_F(Setup, SetupQRKeyLetsThePhoneIn) {
  start();
  auto pc = browser();
  Json a = parseJson(pc->get("/rapi/firstrun/qr").body);
  Json b = parseJson(pc->get("/rapi/firstrun/qr").body);
  ASSERT_TRUE(a.contains("qr")) << a.dump();
  EXPECT_EQ(a, b);
  std::string link = a["qr"];
  EXPECT_EQ(link.rfind("tarnhold://setup?", 0), 0u) << link;
  std::string key;
  for (auto& [k, v] : http::parseQuery(link.substr(link.find('?') + 1))) {
    if (k == "k") key = v;
    if (k == "u") {
      EXPECT_EQ(v, "http://" + std::string(kLan) + ":" + std::to_string(srv->port()) + "/");
    }
  }
  ASSERT_EQ(key.size(), 43u);

  auto phone = browser(kPhone);
  EXPECT_EQ(post(*phone, "/rapi/firstrun/qr")["error"], "E:localOnly:");
  EXPECT_EQ(post(*phone, "/rapi/firstrun", form({{"qr", "not-the-key"}}))["error"], "E:badCode:");
  Json ok = post(*phone, "/rapi/firstrun", form({{"qr", key}}));
  EXPECT_EQ(ok["ok"], true) << ok.dump();
}

TEST_F(Setup, ContainerWebAdminOpensTheLocalPage) {
  start({{"TARNHOLD_DOCKER", "1"}});
  std::string c = code();
  auto admin = browser(kPhone);
  EXPECT_EQ(parseJson(admin->get("/admin/status").body)["set"], false);
  // The local page is closed without a session.
  EXPECT_EQ(admin->get("/local/status").status, 403);

  Json in = post(*admin, "/admin/login", {{"code", c}, {"pass", "12345678"}});
  ASSERT_EQ(in["ok"], true) << in.dump();
  EXPECT_EQ(admin->cookie("thadm").size(), 43u);
  Json st = parseJson(admin->get("/admin/status").body);
  EXPECT_EQ(st["set"], true);
  EXPECT_EQ(st["in"], true);
  EXPECT_EQ(admin->get("/setup").status, 200);
  Response local = admin->get("/local/status");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(parseJson(local.body)["remoteAdmin"], true);

  // The guest overlay range never reaches the admin.
  Response guest = browser("10.100.255.7")->get("/admin/status");
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(parseJson(guest.body), (Json{{"error", "lan only"}}));

  // A password change needs the old password, and keeps the browser that made it signed in.
  EXPECT_EQ(post(*admin, "/local/webpass", {{"old", "wrong-old"}, {"pass", "newpass-99"}})["error"], "E:badPass:");
  EXPECT_EQ(post(*admin, "/local/webpass", {{"old", "12345678"}, {"pass", "newpass-99"}})["ok"], true);
  EXPECT_EQ(admin->get("/local/status").status, 200);
  auto second = browser("192.168.1.21");
  EXPECT_EQ(post(*second, "/admin/login", {{"pass", "12345678"}})["error"], "E:badPass:");
  EXPECT_EQ(post(*second, "/admin/login", {{"pass", "newpass-99"}})["ok"], true);

  // In container mode this machine itself still needs the code for the first run; the
  // code was used up by the password, so nothing admits it before a restart.
  EXPECT_EQ(post(*browser(), "/rapi/firstrun", form({{"skipNas", true}, {"user", ""}}))["error"], "E:badCode:");
}

}  // namespace
}  // namespace th::test
