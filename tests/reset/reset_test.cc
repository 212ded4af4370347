// The household reset against the real binary under its supervisor: the request writes the
// plan and restarts, the next start carries it out and the household starts over.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/household.h"
#include "support/wait.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

std::string errOf(const Response& r) {
  try {
    return jstr(parseJson(r.body), "error");
  } catch (...) {
    return r.body;
  }
}

class ResetE2E : public Household {
 protected:
  std::string outside = tmp.path() + "/outside";

  Response reset(const Json& body, Member* m = nullptr) {
    return (m ? m : &own)->c->postJSON("/rapi/admin/reset", body.dump());
  }
  // Waits until the server that answers is a fresh household asking for its first setup.
  bool firstRun() {
    Client fresh(srv->base());
    return eventually(
        [&] {
          Response me = fresh.get("/rapi/me");
          return me.status == 200 && me.body.find("\"firstRun\":true") != std::string::npos;
        },
        std::chrono::seconds(60));
  }
  void startRun(Json extra = nullptr) {
    ServerProc::Options o;
    o.args = {"run"};
    start(std::move(extra), o);
  }
};

TEST_F(ResetE2E, SettingsResetKeepsEveryFolderAndOnlyTheLauncherPayloadsAndLog) {
  putFile(a + "/trip/IMG_1.jpg", "photo");
  putFile(owner + "/doc.pdf", "doc");
  startRun();
  for (auto n : {"bin/keep.txt", "App/keep.txt", "thumbs/old.jpg", "notify.json", "update/x.zip"})
    putFile(data + "/" + n, "old");
  ASSERT_TRUE(eventually([&] { return fs::exists(data + "/tls-key.pem"); })) << srv->output();
  const std::string oldKey = readFile(data + "/tls-key.pem");

  Response r = reset({{"mode", "settings"}, {"pin", "135792"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parseJson(r.body), (Json{{"ok", true}}));
  ASSERT_TRUE(firstRun()) << srv->output();
  ASSERT_TRUE(srv->waitFor("已重置潭赫匯所（settings，dOwner）：回到第一次設定", 20000)) << srv->output();

  EXPECT_EQ(readFile(a + "/trip/IMG_1.jpg"), "photo");
  EXPECT_EQ(readFile(owner + "/doc.pdf"), "doc");
  for (auto& f : {b, cy.folder}) EXPECT_TRUE(fs::is_directory(f)) << f;
  EXPECT_EQ(readFile(data + "/bin/keep.txt"), "old");
  EXPECT_EQ(readFile(data + "/App/keep.txt"), "old");
  for (auto n : {"thumbs/old.jpg", "notify.json", "update/x.zip", "reset-pending.json"})
    EXPECT_FALSE(fs::exists(data + "/" + n)) << n;
  // The restarted server writes its own files beside the kept ones: a new household and key.
  ASSERT_TRUE(eventually([&] { return fs::exists(data + "/tls-key.pem"); }));
  EXPECT_NE(readFile(data + "/tls-key.pem"), oldKey);
  EXPECT_EQ(readFile(data + "/state.json").find("dOwner"), std::string::npos);
}

TEST_F(ResetE2E, FullResetDeletesExactlyThePreviewsFolders) {
  // The data folder inside a folder of the base, a person outside the base, one whose folder
  // is the base, and one whose folder differs from Amy's only in case.
  const std::string holder = base + "/holder";
  data = holder + "/data";
  for (auto& p : {outside, holder, base + "/A", base + "/.tarnhold-trash/x", base + "/.tarnhold-vault"})
    fs::create_directories(p);
  putFile(b + "/deep/er/f.txt");
  putFile(outside + "/keep.txt");
  putFile(base + "/A/keep.txt");
  Json users = Json::array();
  for (auto& [id, folder] : std::vector<std::pair<std::string, std::string>>{
           {"ua", a}, {"ub", b}, {"uc", cy.folder}, {"uo", outside}, {"ux", base}, {"uA", base + "/A"}, {"uh", holder}})
    users.push_back({{"id", id}, {"name", "n" + id}, {"folder", folder}, {"canUpload", true}});
  startRun({{"users", users}});

  Response pv = own.c->get("/rapi/admin/reset/preview");
  ASSERT_EQ(pv.status, 200) << pv.body;
  Json preview = parseJson(pv.body);
  EXPECT_EQ(preview["allowAll"], true);
  const Json want = {owner, a, b, cy.folder, base + "/.tarnhold-trash", base + "/.tarnhold-vault"};
  ASSERT_EQ(preview["folders"], want);
  // A guest sees neither.
  EXPECT_EQ(errOf(amy.c->get("/rapi/admin/reset/preview")), "E:adminOnly:");

  Response r = reset({{"mode", "all"}, {"pin", "135792"}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(firstRun()) << srv->output();
  for (auto& f : want) EXPECT_FALSE(fs::exists(f.get<std::string>())) << f;
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(base + "/A/keep.txt"));
  EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(ResetE2E, RefusedRequestsWriteNoPlan) {
  start();
  const std::string planFile = data + "/reset-pending.json";
  struct Case {
    Json body;
    Member* who;
    std::string err;
  } cases[] = {
      {{{"mode", "settings"}, {"pin", "000000"}}, &own, "E:pinBad:"},
      {{{"mode", Json::array({"all"})}, {"pin", "135792"}}, &own, "E:badAction:"},
      {{{"mode", "nuke"}, {"pin", "135792"}}, &own, "E:badAction:"},
      {{{"mode", "settings"}, {"pin", 135792}}, &own, "E:pinBad:"},
      {{{"mode", "settings"}, {"pin", "135792"}}, &amy, "E:adminOnly:"},
  };
  for (auto& c : cases) {
    Response r = reset(c.body, c.who);
    EXPECT_EQ(errOf(r).substr(0, c.err.size()), c.err) << c.body.dump() << " " << r.body;
    EXPECT_GE(r.status, 400);
    EXPECT_FALSE(fs::exists(planFile)) << c.body.dump();
  }
  EXPECT_NE(own.c->get("/rapi/admin/reset").status, 200);  // POST only
  EXPECT_TRUE(srv->running());
}

TEST_F(ResetE2E, ContainerModeOnlyClearsSettings) {
  ServerProc::Options o;
  o.env = {{"TARNHOLD_DOCKER", "1"}};
  start(nullptr, o);
  Response pv = own.c->get("/rapi/admin/reset/preview");
  ASSERT_EQ(pv.status, 200) << pv.body;
  EXPECT_EQ(parseJson(pv.body), (Json{{"folders", Json::array()}, {"allowAll", false}}));
  EXPECT_EQ(errOf(reset({{"mode", "all"}, {"pin", "135792"}})), "E:resetAllDocker:");
  EXPECT_FALSE(fs::exists(data + "/reset-pending.json"));
}

// Plans put there by hand: checked against the household on disk at the start.
TEST_F(ResetE2E, APlantedPlanDeletesNothingOutsideTheBase) {
  putFile(outside + "/keep.txt");
  putFile(a + "/trip/IMG_1.jpg");
  startRun();
  srv->stop();
  putFile(data + "/reset-pending.json", Json{{"mode", "all"}, {"by", "x"}, {"folders", {outside, base, a}}}.dump());
  srv->start();
  ASSERT_TRUE(firstRun()) << srv->output();
  EXPECT_TRUE(srv->waitFor("重置：無法刪除 " + outside + "：不在根目錄裡", 20000)) << srv->log();
  EXPECT_TRUE(srv->waitFor("重置：無法刪除 " + base + "：這是根目錄本身", 20000)) << srv->log();
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_FALSE(fs::exists(a));

  // One that does not parse still empties the data folder and deletes no folder.
  putFile(b + "/f.txt");
  srv->stop();
  putFile(data + "/notify.json", "{}");
  putFile(data + "/reset-pending.json", "{\"mode\":\"all\",\"folders\":[" + Json(b).dump());
  srv->start();
  ASSERT_TRUE(eventually([&] { return !fs::exists(data + "/reset-pending.json") && !fs::exists(data + "/notify.json"); }))
      << srv->log();
  EXPECT_TRUE(fs::exists(b + "/f.txt"));
  // And a start without a plan changes nothing.
  srv->stop();
  putFile(data + "/notify.json", "{}");
  srv->start();
  EXPECT_TRUE(fs::exists(data + "/notify.json"));
  EXPECT_TRUE(fs::exists(b + "/f.txt"));
}

}  // namespace
}  // namespace th::test
