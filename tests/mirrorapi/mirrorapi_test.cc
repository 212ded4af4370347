#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "household/webadmin.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/wait.h"

// The second-copy routes against the real binary. The suite runs in a mount namespace of its
// own (scripts/mntns-run) where /tmp, and with it the household's folders, is a tmpfs, and two
// ext4 images stand for USB disks: /media/backup with room for the household and /media/small
// without.
namespace th::test {
namespace {

namespace fs = std::filesystem;

const std::string kBackup = "/media/backup", kSmall = "/media/small";
constexpr int kFiles = 3000, kFileSize = 2048;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string errOf(const Response& r) {
  try {
    return jstr(parseJson(r.body), "error");
  } catch (const std::exception&) {
    return "";
  }
}

std::vector<std::string> keysOf(const Json& o) {
  std::vector<std::string> keys;
  for (auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

size_t filesBelow(const std::string& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n++;
  return n;
}

class MirrorRoutes : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.file("data"), base = tmp.file("base"), extra = tmp.file("extra");
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> own, kim;

  void SetUp() override {
    const char* in = std::getenv("TH_IN_MNTNS");
    if (!in || std::string(in) != "1") GTEST_SKIP() << "needs its own mount namespace (scripts/mntns-run)";
    for (const std::string& d : {kBackup, kSmall})
      for (auto& e : fs::directory_iterator(d))
        if (e.path().filename() != "lost+found") fs::remove_all(e.path());
    fs::create_directories(data);
    fs::create_directories(base + "/mom");
    fs::create_directories(base + "/kim");
    fs::create_directories(extra);
  }

  // The household's photos: kFiles files of kFileSize bytes below the base folder.
  void photos() {
    const std::string block(kFileSize, 'p');
    for (int i = 0; i < kFiles; i++) {
      const std::string dir = base + "/mom/Photos/" + std::to_string(i / 100);
      fs::create_directories(dir);
      std::ofstream(dir + "/" + std::to_string(i) + ".jpg", std::ios::binary) << block;
    }
  }

  // Writes the household (an owner account "Mom" with password secret1, a member Kim whose
  // folder lies outside the base folder) and starts the server.
  void start(Json extraKeys = nullptr, Env env = {}) {
    Json st = {
        {"lang", "en"},
        {"base", base},
        {"owner", {{"root", base + "/mom"}}},
        {"ownerNas", "Mom"},
        {"accounts", Json::array({{{"name", "Mom"}, {"salt", "x1"}, {"hash", waHash("secret1", "x1", 1000)},
                                   {"iter", 1000}}})},
        {"users", Json::array({{{"id", "uk"}, {"name", "Kim"}, {"folder", extra}}})},
        {"devices", Json::array({{{"id", "dOwn"}, {"name", "laptop"}, {"role", "admin"}, {"hash", hashSecret("s-own")}},
                                 {{"id", "dKim"}, {"name", "tab"}, {"role", "guest"}, {"hash", hashSecret("s-kim")},
                                  {"user", "uk"}, {"folder", extra}}})},
    };
    if (extraKeys.is_object())
      for (auto& [k, v] : extraKeys.items()) st[k] = v;
    std::ofstream(data + "/state.json", std::ios::trunc) << st.dump();
    srv.reset();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = env;
    srv = std::make_unique<ServerProc>(o);
    own = client("dOwn.s-own");
    kim = client("dKim.s-kim");
  }
  std::unique_ptr<Client> client(const std::string& cookie) {
    auto c = std::make_unique<Client>(srv->base());
    c->setCookie("th", cookie);
    c->defaultHeaders = {{"X-TH", "1"}};
    Response r = c->postJSON("/rapi/pin/set", R"({"code":"135792"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }
  Response post(const std::string& path, const Json& body) { return own->postJSON(path, body.dump()); }
  Json status() {
    Response r = own->get("/rapi/admin/mirror");
    EXPECT_EQ(r.status, 200) << r.body;
    return parseJson(r.body);
  }
  Json warnings() { return parseJson(own->get("/rapi/admin/netwarn").body)["items"]; }
  Json mirrorWarns() {
    Json out = Json::array();
    for (auto& w : warnings())
      if (jstr(w, "code").rfind("mirror", 0) == 0) out.push_back(w);
    return out;
  }
  bool running() { return status()["prog"].value("running", false); }
  bool waitPhase(const std::string& phase) {
    return eventually([&] { return jstr(status()["prog"], "phase") == phase; }, std::chrono::seconds(60));
  }
  bool waitIdle() { return eventually([&] { return !running(); }, std::chrono::seconds(90)); }
  Json drive(const Json& st, const std::string& path) {
    for (auto& d : st["drives"])
      if (jstr(d, "path") == path) return d;
    return nullptr;
  }
};

TEST_F(MirrorRoutes, StatusListsTheDisksAndSetChecksThePasswordThenCopies) {
  photos();
  std::ofstream(extra + "/notes.txt") << "kim";
  start();
  Json st = status();
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["need"], int64_t(kFiles) * kFileSize + 3);
  EXPECT_EQ(st["roots"], (Json{base, extra}));
  EXPECT_EQ(keysOf(st), (std::vector<std::string>{"available", "cfg", "prog", "need", "roots", "drives"}));
  ASSERT_TRUE(drive(st, kBackup).is_object()) << st.dump();
  ASSERT_TRUE(drive(st, kSmall).is_object()) << st.dump();
  EXPECT_EQ(drive(st, kBackup)["enough"], true);
  EXPECT_EQ(drive(st, kSmall)["enough"], false);
  EXPECT_EQ(drive(st, kBackup)["removable"], true);
  EXPECT_EQ(drive(st, kBackup)["label"], "backup");
  for (auto& d : st["drives"]) {
    EXPECT_NE(jstr(d, "path"), "/");
    EXPECT_NE(jstr(d, "path").rfind("/tmp", 0), 0u) << d.dump();
  }
  // The writability test leaves nothing behind.
  for (auto& e : fs::directory_iterator(kBackup)) EXPECT_EQ(e.path().filename().string().rfind(".tarnhold-w", 0), std::string::npos);

  // Gates and bad input: nothing is stored until the password is right.
  EXPECT_EQ(own->get("/rapi/admin/mirror/set").status, 405);
  EXPECT_EQ(errOf(own->get("/rapi/admin/mirror/now")), "E:badMethod:");
  EXPECT_EQ(errOf(own->get("/rapi/admin/mirror/pause")), "E:badMethod:");
  EXPECT_EQ(errOf(kim->get("/rapi/admin/mirror")), "E:adminOnly:");
  EXPECT_EQ(errOf(kim->postJSON("/rapi/admin/mirror/set", Json{{"dest", kBackup}, {"pass", "secret1"}}.dump())),
            "E:adminOnly:");
  struct Case {
    Json body;
    std::string code;
  } cases[] = {
      {{{"dest", kBackup}, {"pass", "wrong11"}}, "E:acctBadLogin:"},
      {{{"dest", kBackup}}, "E:acctBadLogin:"},
      {{{"dest", 5}, {"pass", Json::array()}}, "E:mirrorNoDisk:"},
      {{{"dest", "media/backup"}, {"pass", "secret1"}}, "E:mirrorNoDisk:"},
      {{{"dest", ".."}, {"pass", "secret1"}}, "E:mirrorNoDisk:"},
      {{{"dest", extra + "/notes.txt"}, {"pass", "secret1"}}, "E:mirrorNoDisk:"},
      {{{"dest", base}, {"pass", "secret1"}}, "E:mirrorInside:"},
      {{{"dest", base + "/mom/Photos"}, {"pass", "secret1"}}, "E:mirrorInside:"},
      {{{"dest", "/"}, {"pass", "secret1"}}, "E:mirrorInside:"},
      {{{"dest", std::string(300000, 'a')}, {"pass", "secret1"}}, "E:mirrorNoDisk:"},
  };
  for (auto& c : cases) EXPECT_EQ(errOf(post("/rapi/admin/mirror/set", c.body)), c.code) << c.body.dump().substr(0, 80);
  EXPECT_FALSE(fs::exists(data + "/mirror-key.json"));
  EXPECT_FALSE(parseJson(readFile(data + "/state.json")).contains("mirror"));

  // The right password: the key is stored, the pass runs and its outcome shows.
  Response ok = post("/rapi/admin/mirror/set", {{"dest", kBackup + "/"}, {"pass", "secret1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json set = parseJson(ok.body);
  EXPECT_EQ(set["cfg"]["dest"], kBackup);
  EXPECT_EQ(set["connected"], true);
  EXPECT_GT(set["destFree"].get<uint64_t>(), 0u);
  EXPECT_GE(set["destTotal"].get<uint64_t>(), set["destFree"].get<uint64_t>());
  EXPECT_TRUE(fs::exists(data + "/mirror-key.json"));
  EXPECT_EQ(srv->output().find("secret1"), std::string::npos);
  EXPECT_TRUE(srv->waitFor("第二份備份：設定為 " + kBackup, 20000)) << srv->output();
  ASSERT_TRUE(waitPhase("copy")) << srv->output();
  ASSERT_TRUE(waitIdle());
  Json cfg = status()["cfg"];
  EXPECT_GT(cfg.value("lastOk", int64_t(0)), 0) << cfg.dump();
  EXPECT_EQ(cfg["files"], kFiles + 1);
  EXPECT_EQ(cfg["bytes"], int64_t(kFiles) * kFileSize + 3);
  EXPECT_EQ(mirrorWarns(), Json::array());

  // Kim's folder empties: the next pass leaves its copy alone and the admin home says so.
  fs::remove(extra + "/notes.txt");
  ASSERT_EQ(parseJson(post("/rapi/admin/mirror/now", Json::object()).body), (Json{{"ok", true}}));
  ASSERT_TRUE(srv->waitFor("第二份備份：略過 " + extra, 30000)) << srv->output();
  ASSERT_TRUE(eventually([&] { return !mirrorWarns().empty(); }, std::chrono::seconds(30)));
  Json items = warnings();
  EXPECT_EQ(items.back(), (Json{{"code", "mirrorSkipRoot"}, {"name", extra}})) << items.dump();
}

TEST_F(MirrorRoutes, PauseEndsThePassAndNowRunsOneWhilePaused) {
  photos();
  start();
  // Without a destination a pass records nothing.
  ASSERT_EQ(post("/rapi/admin/mirror/now", Json::object()).status, 200);
  EXPECT_TRUE(srv->waitFor("第二份備份：mirrorNoDisk", 20000)) << srv->output();
  EXPECT_FALSE(parseJson(readFile(data + "/state.json")).contains("mirror"));
  EXPECT_EQ(mirrorWarns(), (Json::array({{{"code", "mirrorNone"}}})));
  // A pause before any destination changes nothing and is no error.
  EXPECT_EQ(post("/rapi/admin/mirror/pause", {{"off", true}}).status, 200);

  ASSERT_EQ(post("/rapi/admin/mirror/set", {{"dest", kBackup}, {"pass", "secret1"}}).status, 200);
  ASSERT_TRUE(waitPhase("copy")) << srv->output();
  Response p = post("/rapi/admin/mirror/pause", {{"off", true}});
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(parseJson(p.body)["cfg"]["off"], true);
  ASSERT_TRUE(waitIdle());
  Json cfg = status()["cfg"];
  EXPECT_EQ(cfg.value("lastOk", int64_t(0)), 0) << cfg.dump();
  EXPECT_LT(filesBelow(kBackup + "/Tarnhold-Backup"), size_t(kFiles));
  Json items = warnings();
  EXPECT_EQ(items.back(), (Json{{"code", "mirrorPaused"}})) << items.dump();

  // Anything but true resumes.
  Response r = post("/rapi/admin/mirror/pause", {{"off", "yes"}});
  EXPECT_EQ(parseJson(r.body)["cfg"].value("off", false), false) << r.body;
  EXPECT_EQ(mirrorWarns(), Json::array());

  // Paused again, "Copy now" still runs a whole pass.
  ASSERT_EQ(post("/rapi/admin/mirror/pause", {{"off", true}}).status, 200);
  ASSERT_EQ(post("/rapi/admin/mirror/now", "ignored").status, 200);
  ASSERT_TRUE(eventually([&] { return status()["cfg"].value("lastOk", int64_t(0)) > 0; }, std::chrono::seconds(90)))
      << srv->output();
  EXPECT_EQ(status()["cfg"]["off"], true);
}

TEST_F(MirrorRoutes, ChoosingAnotherDiskEndsThePassToTheOldOne) {
  photos();
  start();
  ASSERT_EQ(post("/rapi/admin/mirror/set", {{"dest", kBackup}, {"pass", "secret1"}}).status, 200);
  ASSERT_TRUE(waitPhase("copy")) << srv->output();
  Response r = post("/rapi/admin/mirror/set", {{"dest", kSmall}, {"pass", "secret1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body)["cfg"], (Json{{"dest", kSmall}}));
  ASSERT_TRUE(srv->waitFor("第二份備份：開始（" + kSmall + "/Tarnhold-Backup）", 60000)) << srv->output();
  ASSERT_TRUE(waitIdle());
  // The old pass stopped short and left nothing on the new record; the new disk is too small.
  EXPECT_LT(filesBelow(kBackup + "/Tarnhold-Backup"), size_t(kFiles));
  Json cfg = status()["cfg"];
  EXPECT_EQ(cfg["dest"], kSmall);
  EXPECT_EQ(cfg.value("lastOk", int64_t(0)), 0) << cfg.dump();
  EXPECT_EQ(cfg.value("files", 0), 0) << cfg.dump();
  EXPECT_EQ(cfg["lastErr"], "mirrorFull");
  EXPECT_TRUE(fs::is_directory(kSmall + "/Tarnhold-Backup"));
}

TEST_F(MirrorRoutes, ContainersAndNASHostsHaveNoSecondCopy) {
  for (auto env : {Env{{"TARNHOLD_DOCKER", "1"}}, Env{{"TARNHOLD_QNAP", "1"}}}) {
    start({{"mirror", {{"dest", "/media/gone"}}}}, env);
    Json st = status();
    EXPECT_EQ(keysOf(st), (std::vector<std::string>{"available", "cfg", "prog"})) << st.dump();
    EXPECT_EQ(st["available"], false);
    EXPECT_EQ(errOf(post("/rapi/admin/mirror/set", {{"dest", kBackup}, {"pass", "secret1"}})), "E:mirrorNA:");
    EXPECT_EQ(mirrorWarns(), Json::array());
  }
  // Without an owner account there is no password to seal the settings with.
  start({{"ownerNas", ""}, {"accounts", Json::array()}});
  EXPECT_EQ(errOf(post("/rapi/admin/mirror/set", {{"dest", kBackup}, {"pass", "secret1"}})), "E:mirrorNoAcct:");
}

TEST_F(MirrorRoutes, WarningsFollowTheStoredRecord) {
  const int64_t t = unixNow(), day = 86400;
  struct Case {
    const char* what;
    Json keys;
    Json want;
  } cases[] = {
      {"no destination", Json::object(), Json::array({{{"code", "mirrorNone"}}})},
      {"no base folder", {{"base", ""}}, Json::array()},
      {"paused", {{"mirror", {{"dest", kBackup}, {"off", true}}}}, Json::array({{{"code", "mirrorPaused"}}})},
      {"full", {{"mirror", {{"dest", kBackup}, {"lastOk", t - 3600}, {"lastErr", "mirrorFull"}}}},
       Json::array({{{"code", "mirrorFull"}, {"name", kBackup}}})},
      {"stale", {{"mirror", {{"dest", kBackup}, {"lastOk", t - 4 * day}}}},
       Json::array({{{"code", "mirrorOld"}, {"at", t - 4 * day}}})},
      {"fresh", {{"mirror", {{"dest", kBackup}, {"lastOk", t - day}}}}, Json::array()},
      {"gone, never copied", {{"mirror", {{"dest", "/media/gone"}}}},
       Json::array({{{"code", "mirrorGone"}, {"name", "/media/gone"}}})},
      {"gone for days", {{"mirror", {{"dest", "/media/gone"}, {"lastOk", t - 4 * day}}}},
       Json::array({{{"code", "mirrorGone"}, {"name", "/media/gone"}}})},
      {"gone a day", {{"mirror", {{"dest", "/media/gone"}, {"lastOk", t - day}}}}, Json::array()},
  };
  for (auto& c : cases) {
    start(c.keys);
    EXPECT_EQ(mirrorWarns(), c.want) << c.what;
    // The second copy's warning comes after every network warning.
    Json items = warnings();
    if (!c.want.empty()) EXPECT_EQ(items.back(), c.want.back()) << c.what << " " << items.dump();
  }
}

}  // namespace
}  // namespace th::test
