#include <gtest/gtest.h>

#include <filesystem>

#include "server/config.h"
#include "server/seal.h"
#include "support/household.h"
#include "support/netns.h"
#include "support/smbserver.h"

// Network folders against the real binary and a private smbd, inside the suite's namespace.
namespace th::test {
namespace {

class NetFolders : public Household {
 protected:
  std::unique_ptr<SmbServer> smb;  // port 4450, account alice
  void SetUp() override {
    std::string why;
    if (!isolatedNetns(&why, {"smbd", "smbpasswd"})) GTEST_SKIP() << why;
    smb = std::make_unique<SmbServer>(4450);
    smb->addUser("alice", "secret1");
    smb->start();
    std::filesystem::create_directories(smb->shareDir("photos") + "/2020");
  }
  static Json save(Member& m, Json body) { return post(m, "/rapi/smb/save", body); }
  static Json list(Member& m) { return get(m, "/rapi/smb/list")["items"]; }
  Json stored() { return parseJson(readFile(srv->dataFile("state.json"))).value("mounts", Json::array()); }
  // Every file of the data folder, for a text that must not be there.
  bool dataHolds(const std::string& needle) {
    for (auto& e : std::filesystem::recursive_directory_iterator(data))
      if (e.is_regular_file() && readFile(e.path()).find(needle) != std::string::npos) return true;
    return false;
  }
  // A new process: the device unlocks its app PIN again.
  void restart() {
    srv->stop();
    srv->start();
    ASSERT_EQ(post(amy, "/rapi/pin/unlock", {{"code", "135792"}})["ok"], true);
  }
  Json photos(const std::string& pass, bool remember) {
    return {{"addr", "127.0.0.1:4450/photos"}, {"user", "alice"}, {"pass", pass}, {"remember", remember}};
  }
};

TEST_F(NetFolders, SaveSealsTheRememberedPasswordAndRefusesFailedTests) {
  start();
  Json p = save(amy, photos("secret1", true));
  ASSERT_EQ(p.value("error", ""), "") << p;
  EXPECT_EQ(p["locked"], false);
  EXPECT_EQ(p["addr"], "127.0.0.1:4450/photos");
  EXPECT_EQ(p["name"], "photos");
  EXPECT_EQ(p["path"], "smb://" + p["id"].get<std::string>() + "/");
  EXPECT_FALSE(p.contains("pass"));

  Json st = stored();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0]["owner"], "ua");
  settings().dataDir = data;
  vaultResetForTest();
  EXPECT_EQ(vaultOpen(st[0]["pass"].get<std::string>()), "secret1");

  struct Bad {
    Json body;
    std::string error;
  } bad[] = {
      {photos("wrong", true), "E:smbLogin:"},
      {{{"addr", "127.0.0.1:4450/nope"}, {"user", "alice"}, {"pass", "secret1"}}, "E:smbNoShare:nope"},
      {{{"addr", "127.0.0.1:4450/photos/missing"}, {"user", "alice"}, {"pass", "secret1"}}, "E:noFolder:"},
      {{{"addr", "127.0.0.1:4459/photos"}, {"user", "alice"}, {"pass", "secret1"}}, "E:smbNoConn:127.0.0.1"},
      {{{"addr", "nosuchhost.invalid/photos"}, {"user", "alice"}, {"pass", "secret1"}}, "E:smbNoHost:nosuchhost.invalid"},
      {{{"addr", "user@nas"}}, "E:smbBadAddr:"},
      {{{"addr", "127.0.0.1:4450/photos"}, {"name", std::string(61, 'n')}}, "E:badName:"},
  };
  for (auto& b : bad) EXPECT_EQ(save(amy, b.body).value("error", ""), b.error) << b.body;
  EXPECT_TRUE(srv->waitFor("網路資料夾連線失敗：127.0.0.1：", 5000));
  EXPECT_EQ(stored().size(), 1u) << "a failed save stores nothing";

  Json sub = save(amy, {{"addr", "127.0.0.1:4450/photos/2020"}, {"user", "alice"}, {"pass", "secret1"}});
  EXPECT_EQ(sub["name"], "2020");
  EXPECT_EQ(list(amy).size(), 2u);
  EXPECT_EQ(get(amy, "/rapi/roots")["mounts"], list(amy));
  EXPECT_FALSE(dataHolds("secret1"));
  EXPECT_EQ(srv->log().find("secret1"), std::string::npos);
}

TEST_F(NetFolders, PasswordsInMemoryGuestsAndUnlocking) {
  start();
  Json mem = save(amy, photos("secret1", false));
  Json guest = save(amy, {{"addr", "127.0.0.1:4450/guest"}});
  ASSERT_EQ(mem["locked"], false) << mem;
  ASSERT_EQ(guest["locked"], false) << guest;
  for (auto& r : stored()) EXPECT_FALSE(r.contains("pass")) << r;
  EXPECT_FALSE(dataHolds("secret1"));

  restart();
  Json l = list(amy);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]["locked"], true);
  EXPECT_EQ(l[1]["locked"], false) << "a guest folder is never locked";

  std::string id = mem["id"];
  EXPECT_EQ(post(amy, "/rapi/smb/unlock", {{"id", id}, {"pass", "nope"}})["error"], "E:smbLogin:");
  EXPECT_EQ(list(amy)[0]["locked"], true);
  EXPECT_EQ(post(amy, "/rapi/smb/unlock", {{"id", id}, {"pass", "secret1"}})["ok"], true);
  EXPECT_EQ(list(amy)[0]["locked"], false);
  EXPECT_FALSE(stored()[0].contains("pass"));
  EXPECT_EQ(post(amy, "/rapi/smb/unlock", {{"id", id}, {"pass", "secret1"}, {"remember", true}})["ok"], true);
  EXPECT_EQ(stored()[0]["remember"], true);
  restart();
  EXPECT_EQ(list(amy)[0]["locked"], false) << "unlocked with remember: usable after a restart";
  EXPECT_FALSE(dataHolds("secret1"));
}

TEST_F(NetFolders, PersonKeysLimitsAndMovedAddresses) {
  SmbServer other(445);
  other.addUser("alice", "secret1");
  other.start();
  // Twenty folders of Ben's already stored.
  Json seeded = Json::array();
  for (int i = 0; i < 20; i++)
    seeded.push_back({{"id", "seed" + std::to_string(i) + "xx"}, {"owner", "ub"}, {"name", "n"}, {"host", "127.0.0.1"},
                      {"port", 4450}, {"share", "guest"}, {"remember", false}, {"created", 1}});
  start({{"mounts", seeded}});
  Json mine = save(amy, photos("secret1", true));
  std::string id = mine["id"];
  Json owners = save(own, {{"addr", "127.0.0.1:4450/guest"}});
  ASSERT_EQ(owners.value("error", ""), "");

  Json r21 = save(ben, {{"addr", "127.0.0.1:4450/guest"}});
  EXPECT_EQ(r21["error"], "E:tooMany:");
  EXPECT_EQ(ben.c->postJSON("/rapi/smb/save", Json{{"addr", "x/guest"}}.dump()).status, 400);
  Response r = ben.c->postJSON("/rapi/smb/save", Json{{"addr", "127.0.0.1:4450/guest"}}.dump());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(save(ben, {{"id", "seed3xx"}, {"addr", "127.0.0.1:4450/guest"}, {"name", "renamed"}})["name"], "renamed");

  std::string before = readFile(srv->dataFile("state.json"));
  EXPECT_EQ(save(ben, {{"id", id}, {"addr", "127.0.0.1:4450/guest"}})["error"], "E:smbGone:");
  EXPECT_EQ(post(ben, "/rapi/smb/unlock", {{"id", id}, {"pass", "secret1"}})["error"], "E:smbGone:");
  EXPECT_EQ(post(ben, "/rapi/smb/remove", {{"id", id}})["error"], "E:smbGone:");
  EXPECT_EQ(readFile(srv->dataFile("state.json")), before);

  for (Member* m : {&own, &amy}) {
    Json l = list(*m);
    ASSERT_EQ(l.size(), 1u) << m->id;
    EXPECT_EQ(l[0]["id"], m == &own ? owners["id"] : mine["id"]);
    EXPECT_EQ(get(*m, "/rapi/roots")["mounts"], l);
  }

  // The same account on another server: the stored password does not go there.
  EXPECT_EQ(save(amy, {{"id", id}, {"addr", "127.0.0.1/photos"}, {"user", "alice"}, {"remember", true}})["error"],
            "E:smbLogin:");
  Json created = stored()[20]["created"];
  Json renamed = save(amy, {{"id", id}, {"addr", "127.0.0.1:4450/photos"}, {"user", "alice"}, {"remember", true},
                            {"name", "Study PC"}});
  EXPECT_EQ(renamed["name"], "Study PC") << renamed;
  EXPECT_EQ(stored()[20]["created"], created) << "an update keeps the first save's time";

  EXPECT_EQ(post(amy, "/rapi/smb/remove", {{"id", id}})["ok"], true);
  EXPECT_EQ(list(amy).size(), 0u);
  EXPECT_EQ(post(own, "/rapi/admin/users/remove", {{"id", "ub"}})["ok"], true);
  for (auto& m : stored()) EXPECT_NE(m["owner"], "ub");
  EXPECT_EQ(stored().size(), 1u) << "the owner's folder stays";
}

TEST_F(NetFolders, ConnectionTestsAreLimited) {
  start();
  // Each refused login is logged once; the eleventh test within five minutes is not made.
  for (int i = 0; i < 10; i++) EXPECT_EQ(save(cy, photos("guess" + std::to_string(i), false))["error"], "E:smbLogin:");
  EXPECT_EQ(save(cy, photos("secret1", false))["error"], "E:tooMany:");
  EXPECT_EQ(post(cy, "/rapi/smb/unlock", {{"id", "x"}})["error"], "E:smbGone:");
  std::string log = srv->log();
  size_t n = 0;
  for (size_t at = log.find("網路資料夾連線失敗"); at != std::string::npos; at = log.find("網路資料夾連線失敗", at + 1)) n++;
  EXPECT_EQ(n, 10u);
}

}  // namespace
}  // namespace th::test
