#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "household/webadmin.h"
#include "server/state.h"
#include "support/app_client.h"
#include "support/curl.h"
#include "support/proc.h"

// The companion app against the real binary over loopback: pairing, keys, backup in both
// modes, and twin identities. The LAN address is a fixed text that nothing contacts.
namespace th::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kShot = 1718000000;  // the capture time of the test photos

Json device(const std::string& id, const std::string& role, const std::string& user = "",
            const std::string& folder = "") {
  return {{"id", id},     {"name", "n-" + id}, {"role", role},          {"hash", hashSecret("s-" + id)},
          {"user", user}, {"folder", folder},  {"canUpload", true}};
}

Json pinRec(const std::string& pin) {
  std::string salt = "0123456789abcdef";
  return {{"salt", bytesToB64(salt)}, {"hash", bytesToB64(pbkdf2Sha256(pin, salt, 1000, 32))}, {"iter", 1000},
          {"set", 1}, {"digits", true}};
}

std::string month(int64_t t) {
  time_t tt = t;
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class AppE2E : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::string owner = base + "/owner", mei = base + "/mei";
  std::unique_ptr<ServerProc> srv;

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(owner);
    fs::create_directories(mei);
    Json st = {{"base", base},
               {"owner", {{"root", owner}}},
               {"users", Json::array({{{"id", "u1"}, {"name", "Mei"}, {"folder", mei}, {"canUpload", true}}})},
               {"lanDirect", true},
               {"lanMig", true},
               {"lang", "en"},
               {"accounts", Json::array({{{"name", "Mei"}, {"salt", "salt1"}, {"hash", waHash("mei-pass", "salt1", 1000)},
                                          {"iter", 1000}, {"created", 1}}})},
               {"pins", {{"@owner", pinRec("135792")}, {"u1", pinRec("975318")}}},
               {"devices", Json::array({device("dOwner", "admin"), device("dMei", "guest", "u1", mei)})}};
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    o.env = {{"TARNHOLD_LAN_IP", "192.168.1.9"}};
    srv = std::make_unique<ServerProc>(o);
  }

  std::unique_ptr<AppClient> browser(const std::string& id) {
    auto c = std::make_unique<AppClient>(srv->base(), "Mozilla/5.0");
    c->http.setCookie("th", id + ".s-" + id);
    return c;
  }
  // A paired app of the device `from` (unlocked with `pin`).
  std::unique_ptr<AppClient> pairApp(AppClient& from, const std::string& pin, const std::string& name = "") {
    EXPECT_EQ(from.post("/rapi/pin/unlock", {{"code", pin}}).status, 200);
    AppReply code = from.post("/rapi/app/link");
    EXPECT_EQ(code.status, 200) << code.body;
    auto app = std::make_unique<AppClient>(srv->base());
    AppReply c = app->claim(code.body.value("qr", ""), name);
    EXPECT_EQ(c.status, 200) << c.body;
    EXPECT_EQ(app->post("/rapi/pin/unlock", {{"code", pin}}).status, 200);
    return app;
  }
  std::string iphoneDir(const std::string& root) { return root + "/Photos/iPhone Backup/" + month(kShot); }
};

TEST_F(AppE2E, HelloPairingAndKeys) {
  AppReply hello = AppClient(srv->base()).post("/rapi/hello");
  EXPECT_EQ(hello.body["tarnhold"], true);
  EXPECT_EQ(hello.body["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(hello.body["port"], srv->port());
  EXPECT_EQ(hello.body["lan"], "http://192.168.1.9:" + std::to_string(srv->port()) + "/");
  EXPECT_TRUE(hello.body.contains("name"));

  auto mei = browser("dMei");
  EXPECT_EQ(mei->post("/rapi/pin/unlock", {{"code", "975318"}}).status, 200);
  AppReply code = mei->post("/rapi/app/link");
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string qr = code.body["qr"];
  EXPECT_EQ(qr.rfind("tarnhold://pair?", 0), 0u);
  EXPECT_EQ(payloadParam(qr, "id"), hello.body["id"]);
  EXPECT_EQ(payloadParam(qr, "u"), code.body["base"]);
  EXPECT_EQ(code.body["expires"], 300);

  AppClient app(srv->base());
  AppReply me = app.claim(qr, "Mei's phone");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body["me"]["name"], "Mei's phone");
  EXPECT_EQ(me.body["me"]["role"], "guest");
  EXPECT_EQ(app.claim(qr, "again").error(), "E:badInvite:");

  // Keys are for the app only; the browser may still switch its own unlock key off.
  EXPECT_EQ(mei->post("/rapi/app/key").error(), "E:badAction:");
  EXPECT_EQ(mei->post("/rapi/app/keyoff").status, 200);
  EXPECT_EQ(app.post("/rapi/pin/unlock", {{"code", "975318"}}).status, 200);
  ASSERT_EQ(app.askKey().status, 200);
  EXPECT_EQ(app.unlockKey.size(), 43u);
  ASSERT_EQ(app.post("/rapi/pin/lock").status, 200);
  EXPECT_EQ(app.post("/rapi/pin/appunlock", {{"key", app.unlockKey}}).status, 200);
  EXPECT_EQ(app.post("/rapi/app/verify", {{"items", Json::array()}}).status, 200);
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(app.post("/rapi/pin/appunlock", {{"key", "wrong"}}).error(), "E:appNoKey:");
  EXPECT_EQ(app.post("/rapi/pin/appunlock", {{"key", app.unlockKey}}).error(), "E:tooMany:");
}

TEST_F(AppE2E, BackupInChunksAndPieces) {
  auto meiWeb = browser("dMei");
  auto app = pairApp(*meiWeb, "975318");
  ASSERT_EQ(app->askBackupKey().status, 200);
  ASSERT_EQ(app->post("/rapi/pin/lock").status, 200);
  ASSERT_EQ(app->post("/rapi/app/verify", {{"items", Json::array()}}).status, 423);

  // Chunks in reverse order, while the app is locked: the backup key lets them through.
  const std::string photo = "0123456789abcdefghij-photo";
  AppReply done = app->sendChunks("upload-one", "DCIM\\IMG_1.jpg", photo, 8, kShot, {3, 2, 1, 0});
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string path = iphoneDir(mei) + "/IMG_1.jpg";
  EXPECT_EQ(done.body["path"], path);
  EXPECT_EQ(slurp(path), photo);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kShot);

  // The same name and size is skipped; another size is a numbered variant.
  EXPECT_EQ(app->sendChunks("upload-two", "IMG_1.jpg", photo, 8, kShot, {0}).body,
            Json({{"done", true}, {"skipped", true}}));
  done = app->sendOffset("upload-three", "IMG_1.jpg", photo + "!", 0, 10, kShot);
  EXPECT_EQ(done.body["path"], iphoneDir(mei) + "/IMG_1-2.jpg");

  // Offset mode: a piece beyond the part file's end answers 409 with where to resume.
  const std::string video = std::string(30, 'v');
  const std::string movQ = "id=upload-four&name=MOV_1.mov&total=30&time=" + std::to_string(kShot);
  EXPECT_EQ(app->backup(movQ + "&offset=0", video.substr(0, 10)).body["ok"], true);
  AppReply gap = app->backup(movQ + "&offset=20", video.substr(20));
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.body, Json({{"error", "E:uploadGap:"}, {"have", 10}}));
  done = app->sendOffset("upload-four", "MOV_1.mov", video, 10, 10, kShot);
  EXPECT_EQ(slurp(done.body.value("path", "")), video);

  // Shared albums, sizes and names.
  done = app->sendChunks("upload-five", "P.jpg", "p", 4, kShot, {}, "&dest=shared&album=" +
                                                                        http::queryEscape("Trip: 2024/5"));
  EXPECT_EQ(done.body["path"], mei + "/Photos/Shared Albums/Trip： 2024－5/P.jpg");
  const std::string q = "id=upload-six&time=1&offset=0";
  EXPECT_EQ(app->backup(q + "&name=A.jpg&total=21474836481", "").error(), "E:badAction:");
  EXPECT_EQ(app->backup(q + "&name=.DS_Store&total=0", "").error(), "E:badName:");
  EXPECT_EQ(app->backup(q + "&name=" + std::string(201, 'n') + "&total=0", "").error(), "E:badName:");
  EXPECT_EQ(app->backup("check=1&name=IMG_1.jpg&total=26&time=" + std::to_string(kShot), "").body["exists"], true);

  ASSERT_EQ(app->post("/rapi/pin/unlock", {{"code", "975318"}}).status, 200);
  Json items = Json::array({{{"name", "x/IMG_1.jpg"}, {"total", 26}, {"time", kShot}},
                            {{"name", "IMG_1.jpg"}, {"total", 5}, {"time", kShot}},
                            {{"name", ".jpg"}, {"total", 26}, {"time", kShot}},
                            {{"name", "IMG_1.jpg"}, {"total", 26}, {"time", 0}}});
  EXPECT_EQ(app->post("/rapi/app/verify", {{"items", items}}).body["exists"], Json({true, false, false, false}));
  Json many = Json::array();
  for (int i = 0; i < 2001; ++i) many.push_back({{"name", "a.jpg"}, {"total", 1}, {"time", 1}});
  EXPECT_EQ(app->post("/rapi/app/verify", {{"items", many}}).error(), "E:badAction:");
}

TEST_F(AppE2E, TwinIdentities) {
  auto ownerBrowser = browser("dOwner");
  auto app = pairApp(*ownerBrowser, "135792");
  ASSERT_EQ(app->askBackupKey().status, 200);

  AppReply list = app->post("/rapi/twin");
  ASSERT_EQ(list.body["list"].size(), 1u);
  EXPECT_EQ(list.body["list"][0]["me"], true);
  EXPECT_EQ(app->post("/rapi/twin/switch", {{"id", "dMei"}}).error(), "E:noDevice:");

  AppReply added = app->post("/rapi/twin/acct", {{"user", " mei "}, {"pass", "mei-pass"}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string meiID = added.body["id"];
  EXPECT_EQ(app->post("/rapi/twin/acct", {{"user", "MEI"}, {"pass", "mei-pass"}}).body["id"], meiID);

  // Switching gives a new session of the other identity; both are locked afterwards.
  const std::string before = app->http.cookie("th");
  ASSERT_EQ(app->post("/rapi/twin/switch", {{"id", meiID}}).status, 200);
  EXPECT_NE(app->http.cookie("th"), before);
  EXPECT_EQ(app->http.cookie("th").rfind(meiID + ".", 0), 0u);
  EXPECT_EQ(app->post("/rapi/twin/backup").error(), "E:appLocked:");
  ASSERT_EQ(app->post("/rapi/pin/unlock", {{"code", "975318"}}).status, 200);

  // A photo sent with the backup key lands in the key holder's folder, then in Mei's once she takes it.
  AppReply done = app->sendChunks("upload-own1", "IMG_9.jpg", "owner's", 64, kShot);
  EXPECT_EQ(done.body["path"], iphoneDir(owner) + "/IMG_9.jpg");
  ASSERT_EQ(app->post("/rapi/twin/backup").status, 200);
  list = app->post("/rapi/twin");
  for (auto& row : list.body["list"]) EXPECT_EQ(row.value("bk", false), row["id"] == meiID) << row;
  done = app->sendChunks("upload-mei1", "IMG_9.jpg", "mei's", 64, kShot);
  EXPECT_EQ(done.body["path"], iphoneDir(mei) + "/IMG_9.jpg");

  // A code approved on Mei's own browser adds nothing new and is reported once.
  ASSERT_EQ(app->post("/rapi/pin/lock").status, 200);
  ASSERT_EQ(app->post("/rapi/twin/switch", {{"id", list.body["list"][0]["id"]}}).status, 200);
  ASSERT_EQ(app->post("/rapi/pin/unlock", {{"code", "135792"}}).status, 200);
  AppReply code = app->post("/rapi/twin/code");
  ASSERT_EQ(code.status, 200) << code.body;
  auto meiBrowser = browser("dMei");
  ASSERT_EQ(meiBrowser->post("/rapi/pin/unlock", {{"code", "975318"}}).status, 200);
  AppReply ok = meiBrowser->post("/rapi/mydev/code", {{"code", code.body["code"]}, {"go", true}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json check = {{"req", code.body["req"]}};
  EXPECT_EQ(app->post("/rapi/twin/check", check).body, Json({{"status", "approved"}, {"id", meiID}}));
  EXPECT_EQ(app->post("/rapi/twin/check", check).body, Json({{"status", "pending"}}));
}

}  // namespace
}  // namespace th::test
