/*
 * Seeds a state file with an owner, one person, their devices, an invite and a share, starts the
 * server on it and works through the admin and personal routes. Two clients act side by side, one
 * with the owner's admin device and one with Kim's guest device. Results are read from the
 * replies, from the folders and from state.json, which is loaded again after a change. Each test
 * gets its own server and data folder, while steps inside a test build on one another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json.h"
#include "household/webadmin.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"

// The owner sets up the storage base, persons and accounts against the real binary; a
// person's device changes its own password, language and theme.
namespace th::test {
namespace {

namespace fs = std::filesystem;

class Persons : public ::testing::Test {
 protected:
  // Declared first because the paths below are built from it, and destroyed last, after the
  // clients and the server that use the folder.
  TempDir tmp;
  std::string data = tmp.path() + "/data", base = tmp.path() + "/base";
  std::unique_ptr<ServerProc> srv;
  std::unique_ptr<Client> owner, kim;

  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(base + "/kim");
    // One hour ahead, so the seeded invite is still valid while the test runs.
    int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
    // Devices store only the hash of their secret, and the account keeps its salt and iteration
    // count beside the hash. There is no storage base in here, which the account test relies on
    // for E:noBase:.
    Json st = {
        {"lang", "en"},
        {"ownerNas", "mom"},
        {"accounts", Json::array({{{"name", "Mom"}, {"salt", "x1"}, {"hash", waHash("secret1", "x1", 1000)},
                                   {"iter", 1000}}})},
        {"users", Json::array({{{"id", "uk"}, {"name", "Kim"}, {"folder", base + "/kim"}}})},
        {"devices", Json::array({{{"id", "dOwn"}, {"name", "phone"}, {"role", "admin"}, {"hash", hashSecret("s-own")}},
                                 {{"id", "dKim"}, {"name", "tab"}, {"role", "guest"}, {"hash", hashSecret("s-kim")},
                                  {"user", "uk"}, {"folder", base + "/kim"}}})},
        {"invites", Json::array({{{"id", "iK"}, {"hash", hashSecret("t")}, {"role", "guest"}, {"name", "x"},
                                  {"user", "uk"}, {"expires", later}}})},
        {"shares", Json::array({{{"id", "sK"}, {"path", base + "/kim"}, {"from", "uk"}, {"to", "@owner"},
                                 {"perm", "ro"}}})},
    };
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server is started on it.
    std::ofstream(data + "/state.json") << st.dump();
    ServerProc::Options o;
    o.dataDir = data;
    srv = std::make_unique<ServerProc>(o);
    owner = client("dOwn.s-own");
    kim = client("dKim.s-kim");
  }
  // The cookie is the device id, a dot and the plain secret whose hash was seeded. The state holds
  // no PIN, so every client sets one before the test uses it.
  std::unique_ptr<Client> client(const std::string& cookie) {
    auto c = std::make_unique<Client>(srv->base());
    c->setCookie("th", cookie);
    c->defaultHeaders = {{"X-TH", "1"}};
    Response r = c->postJSON("/rapi/pin/set", R"({"code":"135792"})");
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }
  static Json post(Client& c, const std::string& path, const Json& body, long* status = nullptr) {
    Response r = c.postJSON(path, body.dump());
    if (status) *status = r.status;
    return r.body.empty() ? Json() : parseJson(r.body);
  }
  // Read from disk on every call. Tests call it right after a reply, so they require the server to
  // have saved before it answers.
  Json state() const { return parseJson(readFile(data + "/state.json")); }
};

TEST_F(Persons, BaseAndPersons) {
  Json r = post(*owner, "/rapi/admin/base", {{"path", base}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The folder follows the spelling in ownerNas, not that of the account called Mom.
  EXPECT_EQ(r["root"], base + "/mom");
  for (auto sub : {"Photos", "Videos", "Documents"}) EXPECT_TRUE(fs::is_directory(base + "/mom/" + sub)) << sub;
  EXPECT_TRUE(srv->waitFor("Tarnhold 根目錄：" + base + "（本人：" + base + "/mom）", 20000));

  long status = 0;
  r = post(*owner, "/rapi/admin/users/add", {{"name", " anna "}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The spaces around the name are gone from the folder.
  EXPECT_EQ(r["user"]["folder"], base + "/anna");
  r = post(*owner, "/rapi/admin/users/add", {{"name", "ANNA"}}, &status);
  EXPECT_EQ(status, 400);
  // Names are compared without regard to case, and the error quotes the name that is already
  // there.
  EXPECT_EQ(r["error"], "E:userExists:anna");
  // A name that leaves nothing usable for a folder gets the folder "user"; the person is still
  // listed as "." in the plan below.
  EXPECT_EQ(post(*owner, "/rapi/admin/users/add", {{"name", " . "}})["user"]["folder"], base + "/user");
  // "bo" is taken by another person's folder: the next number.
  ASSERT_EQ(post(*owner, "/rapi/admin/users/add", {{"name", "Zed"}, {"folder", base + "/bo"}})["ok"], true);
  EXPECT_EQ(post(*owner, "/rapi/admin/users/add", {{"name", "bo"}})["user"]["folder"], base + "/bo (2)");
  // This folder would lie inside the owner's own root, base/mom, and is refused.
  EXPECT_EQ(post(*owner, "/rapi/admin/users/add", {{"name", "Cy"}, {"folder", base + "/mom/cy"}})["error"],
            "E:overlapOwner:");

  // Zed's folder is deleted behind the server's back so that the plan has a problem to report.
  fs::remove_all(base + "/bo");
  Json plan = parseJson(owner->get("/rapi/admin/plan").body);
  EXPECT_EQ(plan["ownerProblem"], "");
  EXPECT_EQ(plan["ownerName"], "mom");
  std::map<std::string, std::string> problems;
  for (auto& u : plan["users"]) problems[u["name"]] = u.value("problem", "");
  // Comparing the whole map also shows that the refused entries, ANNA and Cy, left no person
  // behind.
  EXPECT_EQ(problems, (std::map<std::string, std::string>{
                          {"Kim", ""}, {"anna", ""}, {".", ""}, {"Zed", "missing"}, {"bo", ""}}));
  // Kim comes first because she was in the seeded state; the counts are her one device and one
  // invite.
  EXPECT_EQ(plan["users"][0]["devices"], 1);
  EXPECT_EQ(plan["users"][0]["invites"], 1);

  // Removing a person takes its devices, invites and shares; its folder stays.
  ASSERT_EQ(post(*owner, "/rapi/admin/users/remove", {{"id", "uk"}})["ok"], true);
  Json st = state();
  for (auto& u : st["users"]) EXPECT_NE(u["id"], "uk");
  ASSERT_EQ(st["devices"].size(), 1u);
  EXPECT_EQ(st["devices"][0]["id"], "dOwn");
  // An emptied list may be written as an empty array or left out, which reads as null; both are
  // accepted.
  EXPECT_TRUE(st["invites"].is_null() || st["invites"].empty()) << st["invites"].dump();
  EXPECT_TRUE(st["shares"].is_null() || st["shares"].empty()) << st["shares"].dump();
  EXPECT_TRUE(fs::is_directory(base + "/kim"));
  EXPECT_EQ(post(*owner, "/rapi/admin/users/remove", {{"id", "uk"}})["error"], "E:noUser:");
}

TEST_F(Persons, AccountsAndOwnPassword) {
  EXPECT_EQ(post(*owner, "/rapi/admin/account/add", {{"name", "kim"}, {"pass", "secret1"}})["error"], "E:noBase:");
  ASSERT_EQ(post(*owner, "/rapi/admin/base", {{"path", base}})["ok"], true);
  Json r = post(*owner, "/rapi/admin/account/add", {{"name", "kim"}, {"pass", "secret1"}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Item 0 is the owner's account. The account "kim" is joined to the existing person Kim despite
  // the different case, and so takes over her folder and her device.
  EXPECT_EQ(r["items"][1]["folder"], base + "/kim");
  EXPECT_EQ(r["items"][1]["devices"], 1);
  EXPECT_EQ(state()["users"].size(), 1u);  // no second person for Kim
  EXPECT_EQ(post(*owner, "/rapi/admin/account/add", {{"name", "MOM"}, {"pass", "secret1"}})["error"],
            "E:acctExists:Mom");
  EXPECT_EQ(post(*owner, "/rapi/admin/account/remove", {{"name", "mom"}})["error"], "E:acctOwner:");
  Json items = parseJson(owner->get("/rapi/admin/accounts").body)["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["owner"], true);
  EXPECT_EQ(items[0]["devices"], 1);  // the owner's admin device

  EXPECT_EQ(post(*kim, "/rapi/me/password", {{"old", "wrong1"}, {"new", "secret2"}})["error"], "E:acctOldWrong:");
  EXPECT_EQ(post(*kim, "/rapi/me/password", {{"old", "secret1"}, {"new", "secret2"}}), Json({{"ok", true}}));
  // The old password must fail now; this is what proves that the change above took effect.
  EXPECT_EQ(post(*kim, "/rapi/me/password", {{"old", "secret1"}, {"new", "secret3"}})["error"], "E:acctOldWrong:");
  EXPECT_TRUE(srv->waitFor("自己改密碼：Kim", 20000));
  std::string file = readFile(data + "/state.json");
  // The new password must not stand in the state file as plain text.
  EXPECT_EQ(file.find("secret2"), std::string::npos);
}

TEST_F(Persons, LanguageThemeAndNotices) {
  Json r = post(*kim, "/rapi/me/lang", {{"pref", "auto"}, {"detected", "ZH-cn"}});
  // The detected language is matched without regard to case, and a Chinese locale other than zh-TW
  // also ends up as zh-TW.
  EXPECT_EQ(r, Json({{"pref", "auto"}, {"lang", "zh-TW"}}));
  EXPECT_EQ(post(*kim, "/rapi/me/theme", {{"theme", "dark"}}), Json({{"theme", "dark"}}));
  EXPECT_EQ(post(*owner, "/rapi/me/theme", {{"theme", "light"}}), Json({{"theme", "light"}}));
  Json st = state();
  // Kim's choices are stored in her entry under users, while the owner's theme goes into the
  // separate owner object.
  EXPECT_EQ(st["users"][0]["theme"], "dark");
  EXPECT_EQ(st["users"][0]["lang"], "zh-TW");
  EXPECT_EQ(st["owner"]["theme"], "light");

  Json list = parseJson(owner->get("/rapi/notify/list").body);
  EXPECT_EQ(list, Json({{"items", Json::array()}, {"unread", 0}}));
  // Marking as read succeeds even with nothing to mark, and the count stays at 0.
  EXPECT_EQ(post(*owner, "/rapi/notify/read", Json::object()), Json({{"ok", true}, {"unread", 0}}));
}

}  // namespace
}  // namespace th::test
