#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/tempdir.h"
#include "support/wait.h"

// The restore of the first-run screen against the real binary, on a fresh data folder, with
// an ext4 image standing in for the backup disk at /media/backup (the suite runs in a mount
// namespace of its own, scripts/mntns-run).
namespace th::test {
namespace {

namespace fs = std::filesystem;

const std::string kDisk = "/media/backup";
const std::string kFile = kDisk + "/Tarnhold-Backup/tarnhold-settings.thk";
const std::string kSubFile = kDisk + "/sub/Tarnhold-Backup/tarnhold-settings.thk";

// The household of the backup: one admin device and the owner account's name.
Json household() {
  return {{"devices", Json::array({{{"id", "dOwner"}, {"name", "owner"}, {"role", "admin"},
                                    {"hash", hashSecret("s-owner")}}})},
          {"ownerNas", "Mom"},
          {"lang", "en"}};
}

// A settings file made by the independent writer (tests/mirror/thk.py).
void makeBackup(const std::string& file, const std::string& pass) {
  fs::create_directories(fs::path(file).parent_path());
  Json entries = Json::array({Json{"data/state.json", household().dump()}, Json{"data/vault.key", "vk"}});
  std::string cmd = "python3 '" + std::string(std::getenv("TH_SRC")) + "/tests/mirror/thk.py' make '" + file +
                    "' '" + pass + "' '" + entries.dump() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string errOf(const Response& r) {
  try {
    return jstr(parseJson(r.body), "error");
  } catch (const std::exception&) {
    return "";
  }
}

class RestoreE2E : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.file("data");
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> c;

  void SetUp() override {
    const char* in = std::getenv("TH_IN_MNTNS");
    if (!in || std::string(in) != "1") GTEST_SKIP() << "needs its own mount namespace (scripts/mntns-run)";
    fs::create_directories(data);
    makeBackup(kFile, "secret1");
  }
  void start(ServerProc::Options o = {}) {
    o.dataDir = data;
    srv = std::make_unique<ServerProc>(o);
    c = std::make_unique<Client>(srv->base());
    c->defaultHeaders = {{"X-TH", "1"}};
  }
  Response restore(const std::string& path, const std::string& pass, bool useBackup = false) {
    return c->postJSON("/rapi/firstrun/restore", Json{{"path", path}, {"pass", pass}, {"useBackup", useBackup}}.dump());
  }
  // The listed files on the backup disk.
  Json listed() {
    Response r = c->get("/rapi/firstrun/restore");
    EXPECT_EQ(r.status, 200) << r.body;
    Json out = Json::array(), got = parseJson(r.body);
    for (auto& it : got["items"])
      if (jstr(it, "path").rfind(kDisk + "/", 0) == 0) out.push_back(jstr(it, "path"));
    return out;
  }
};

TEST_F(RestoreE2E, ListsTheDiskAndRefusesWrongPasswordsOtherFilesAndTooManyTries) {
  makeBackup(kSubFile, "secret1");
  start();
  EXPECT_EQ(listed(), (Json{kFile, kSubFile}));

  Response wrong = restore(kFile, "wrong11");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(errOf(wrong), "E:acctBadLogin:");
  // A copy elsewhere on this machine is not offered, so it is not read.
  const std::string copy = tmp.file("x/tarnhold-settings.thk");
  fs::create_directories(tmp.file("x"));
  fs::copy_file(kFile, copy);
  EXPECT_EQ(errOf(restore(copy, "secret1")), "E:badAction:");
  EXPECT_EQ(errOf(restore(kDisk + "/other.thk", "secret1")), "E:badAction:");
  for (int i = 4; i <= 10; i++) EXPECT_EQ(errOf(restore(copy, "secret1")), "E:badAction:") << i;
  EXPECT_EQ(errOf(restore(kFile, "secret1")), "E:tooMany:");
  EXPECT_EQ(fs::exists(data + "/vault.key"), false);

  // In container mode the route is closed.
  srv.reset();
  ServerProc::Options o;
  o.env = {{"TARNHOLD_DOCKER", "1"}};
  start(o);
  EXPECT_EQ(errOf(c->get("/rapi/firstrun/restore")), "E:localOnly:");
}

TEST_F(RestoreE2E, RightPasswordRestartsIntoTheRestoredHousehold) {
  ServerProc::Options o;
  o.args = {"run"};
  start(o);
  ASSERT_EQ(listed(), (Json{kFile}));
  Response r = restore(kFile, "secret1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body), (Json{{"ok", true}}));
  ASSERT_TRUE(srv->waitFor("從第二份備份還原設定：" + kFile, 10000)) << srv->output();

  // The supervisor starts the server again on the restored data folder: the owner's device is
  // known, the first run is over and the route closed.
  Client owner(srv->base());
  owner.setCookie("th", "dOwner.s-owner");
  ASSERT_TRUE(eventually([&] {
    Response me = owner.get("/rapi/me");
    return me.status == 200 && me.body.find("\"paired\":true") != std::string::npos;
  })) << srv->output();
  EXPECT_EQ(errOf(c->get("/rapi/firstrun/restore")), "E:localOnly:");
  EXPECT_EQ(readFile(data + "/vault.key"), "vk");
}

}  // namespace
}  // namespace th::test
