/*
 * Exercises household accounts at two levels: direct calls such as acctSet and acctAuth, where
 * errOf turns a thrown error into text and gives "" for none, and the admin and personal routes,
 * reached through callApi. An AcctTest case starts with the routes registered and a stored state
 * that has a fresh base directory and the owner "Mom". Steps inside a case build on each other: an
 * account made early is what later calls find, refuse or change. Much of the outcome is read back
 * through LoadState, so a case checks what was stored as well as what was replied.
 */
#include "household/accounts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/config.h"
#include "server/errors.h"
#include "support/apicall.h"
#include "support/tempdir.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

// Repeats a whole string, so a multi-byte UTF-8 character stays intact: rep("名", 32) is 32
// characters but 96 bytes. std::string(n, c) can do this only for a single char.
std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

struct AcctTest : ::testing::Test {
  DataDirFixture data;
  TempDir disk;
  // Members are initialised in declaration order, so disk has to stay above base, which reads its
  // path.
  std::string base = disk.path() + "/base";
  Device admin{.ID = "dAdmin", .Name = "phone", .Role = "admin"};

  AcctTest() {
    registerHouseholdRoutes();
    fs::create_directories(base);
    mutate([&](State& s) {
      s.Base = base;
      s.OwnerNAS = "Mom";
    });
  }
  // The device goes to the route directly, so it need not be among the stored devices. The
  // overload without a device acts as the admin phone.
  ApiReply call(const std::string& path, const Json& body, const Device& d) { return callApi(path, body, d); }
  ApiReply call(const std::string& path, const Json& body) { return callApi(path, body, admin); }
};

// The length limit counts characters after trimming, not bytes: 32 times 名 passes with 96 bytes
// and 33 fails. A dot is refused only in front, so "a.b" is fine, while blanks alone trim down to
// the empty name.
TEST(AcctRules, NameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"anna", true},        {"  anna  ", true},     {rep("名", 32), true}, {rep("名", 33), false},
      {"", false},           {"   ", false},         {".anna", false},      {".", false},
      {"..", false},         {"a:b", false},         {"a/b", false},        {"a|b", false},
      {"a.b", true},         {"a b", true},
  };
  for (auto& c : cases) EXPECT_EQ(validAcctName(c.name), c.ok) << c.name;
}

TEST_F(AcctTest, PasswordRulesAndCaseBlindNames) {
  EXPECT_EQ(errOf([] { acctSet("bad:name", "secret1", true); }), "E:acctBadName:");
  // Five characters are too short although they take 15 bytes, so the minimum counts characters.
  EXPECT_EQ(errOf([] { acctSet("anna", rep("密", 5), true); }), "E:passShort:");
  EXPECT_EQ(errOf([] { acctSet("anna", std::string(257, 'a'), true); }), "E:passLong:");
  EXPECT_EQ(errOf([] { acctSet("anna", std::string(256, 'a'), true); }), "");
  // With true the call creates an account and refuses a taken name; with false it changes one and
  // refuses a missing name. The error carries the stored spelling "anna", not the typed "ANNA".
  EXPECT_EQ(errOf([] { acctSet("ANNA", "secret1", true); }), "E:acctExists:anna");
  EXPECT_EQ(errOf([] { acctSet("ghost", "secret1", false); }), "E:acctNone:ghost");

  // Six Chinese characters are 18 bytes; blanks around a password are part of it.
  ASSERT_EQ(errOf([] { acctSet(" Anna ", " " + rep("密", 6) + " ", false); }), "");
  EXPECT_EQ(errOf([] { acctAuth("aNNa", " " + rep("密", 6) + " "); }), "");
  EXPECT_EQ(errOf([] { acctAuth("anna", rep("密", 6)); }), "E:acctBadLogin:");
  auto s = LoadState();
  // Still one account: the refused calls stored nothing, and the change made under " Anna "
  // replaced the password in place and kept the first spelling of the name.
  ASSERT_EQ(s->Accounts.size(), 1u);
  EXPECT_EQ(s->Accounts[0].Name, "anna");
  EXPECT_EQ(s->Accounts[0].Iter, 210000);
  EXPECT_EQ(s->Accounts[0].Salt.size(), 22u);
  EXPECT_EQ(s->Accounts[0].Hash.size(), 64u);
  EXPECT_GT(s->Accounts[0].Changed, 0);
}

// If an unknown name were refused before any hashing, the quicker answer would tell a caller which
// names exist. The test compares counted work instead of time, which would vary from run to run.
TEST_F(AcctTest, UnknownNameCostsTheSameWorkAsAWrongPassword) {
  ASSERT_EQ(errOf([] { acctSet("anna", "right-pass", true); }), "");
  // The counters are running totals, so the work of one login is the difference between a reading
  // before it and one after it.
  auto work = [](const std::string& name, const std::string& pass) {
    AcctWork before = acctWork();
    std::string e = errOf([&] { acctAuth(name, pass); });
    AcctWork after = acctWork();
    return std::tuple(e, after.derivations - before.derivations, after.iterations - before.iterations);
  };
  auto wrong = work("anna", "wrong-pass");
  auto unknown = work("nobody", "wrong-pass");
  EXPECT_EQ(std::get<0>(wrong), "E:acctBadLogin:");
  // Compares error, derivations and iterations in one go. The absolute numbers are checked as
  // well, because two logins that both did no work would also be equal.
  EXPECT_EQ(unknown, wrong);
  EXPECT_EQ(std::get<1>(wrong), 1);
  EXPECT_EQ(std::get<2>(wrong), 210000);
}

TEST_F(AcctTest, VerifiesWithTheStoredIterationCount) {
  mutate([](State& s) {
    // Stored directly with 1000 iterations, while acctSet stores 210000. Login must use the count
    // kept with the account, or accounts made with another count could no longer log in.
    s.Accounts = {Account{.Name = "old", .Salt = "salty", .Hash = waHash("pass123", "salty", 1000), .Iter = 1000}};
  });
  AcctWork before = acctWork();
  EXPECT_EQ(errOf([] { acctAuth("OLD", "pass123"); }), "");
  EXPECT_EQ(acctWork().iterations - before.iterations, 1000);
}

TEST_F(AcctTest, AdminRoutesAddPassRemove) {
  mutate([&](State& s) {
    // Ben's folder is "benny" and not his name, so the replies below show whether the existing
    // person's folder is used or a new path is built from the name.
    s.Users = {User{.ID = "ub", .Name = "Ben", .Folder = base + "/benny"}};
    // The admin phone is stored here too, because the device count of the owner's account further
    // down needs it in the state.
    s.Devices = {Device{.ID = "d1", .Role = "guest", .User = "ub"}, admin};
  });
  ApiReply r = call("/rapi/admin/account/add", {{"name", " Anna "}, {"pass", "secret1"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = LoadState();
  ASSERT_EQ(s->Users.size(), 2u);
  EXPECT_EQ(s->Users[1].Name, "Anna");
  EXPECT_EQ(s->Users[1].Folder, base + "/Anna");
  EXPECT_TRUE(s->Users[1].CanUpload);  // true when the body leaves it out
  EXPECT_NE(data.readFile("tarnhold.log").find("建立帳號：Anna（phone）"), std::string::npos);
  EXPECT_EQ(call("/rapi/admin/account/add", {{"name", "anna"}, {"pass", "secret1"}}).error(), "E:acctExists:Anna");

  // A person of that name exists already: no second person, no new folder.
  r = call("/rapi/admin/account/add", {{"name", "ben"}, {"pass", "secret1"}, {"canUpload", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(LoadState()->Users.size(), 2u);
  EXPECT_FALSE(fs::exists(base + "/ben"));
  // The reply to an add holds the whole list, in the order the accounts were made: Anna at 0, ben
  // at 1. The account keeps the typed "ben" although the person is "Ben", and its one device is
  // d1, found through the user "ub".
  Json ben = r.body["items"][1];
  EXPECT_EQ(ben["name"], "ben");
  EXPECT_EQ(ben["folder"], base + "/benny");
  EXPECT_EQ(ben["devices"], 1);
  EXPECT_FALSE(ben.contains("owner"));

  // "mom" matches the stored owner "Mom" when case is ignored, which is what marks this account as
  // the owner's in the list.
  ASSERT_EQ(call("/rapi/admin/account/add", {{"name", "mom"}, {"pass", "secret1"}}).status, 200);
  r = call("/rapi/admin/accounts", Json::object());
  ASSERT_EQ(r.body["items"].size(), 3u);
  EXPECT_EQ(r.body["items"][2]["owner"], true);
  EXPECT_EQ(r.body["items"][2]["devices"], 1);  // the admin device

  ASSERT_EQ(call("/rapi/admin/account/pass", {{"name", "ANNA"}, {"pass", "newpass1"}}).status, 200);
  EXPECT_EQ(errOf([] { acctAuth("anna", "newpass1"); }), "");
  EXPECT_EQ(call("/rapi/admin/account/pass", {{"name", "zed"}, {"pass", "newpass1"}}).error(), "E:acctNone:zed");

  EXPECT_EQ(call("/rapi/admin/account/remove", {{"name", "MOM"}}).error(), "E:acctOwner:");
  ASSERT_EQ(call("/rapi/admin/account/remove", {{"name", "ben"}}).status, 200);
  s = LoadState();
  // Removal takes the account alone. Anna and mom remain as accounts, while all three persons and
  // both devices stay, Ben and his tablet d1 included.
  EXPECT_EQ(s->Accounts.size(), 2u);
  EXPECT_EQ(s->Users.size(), 3u);
  EXPECT_EQ(s->Devices.size(), 2u);
  EXPECT_EQ(call("/rapi/admin/account/remove", {{"name", "ben"}}).error(), "E:acctNone:ben");
}

TEST_F(AcctTest, AddWithoutBaseAndRollBack) {
  mutate([](State& s) { s.Base = ""; });
  EXPECT_EQ(call("/rapi/admin/account/add", {{"name", "anna"}, {"pass", "secret1"}}).error(), "E:noBase:");
  EXPECT_TRUE(LoadState()->Accounts.empty());
  // A person whose folder is the base overlaps every folder: the account is taken back.
  mutate([&](State& s) {
    s.Base = base;
    // The new person's folder would be base + "/anna", which lies inside X's folder.
    s.Users = {User{.ID = "ux", .Name = "X", .Folder = base}};
  });
  EXPECT_EQ(call("/rapi/admin/account/add", {{"name", "anna"}, {"pass", "secret1"}}).error(), "E:overlapUser:X");
  EXPECT_TRUE(LoadState()->Accounts.empty());
}

TEST_F(AcctTest, OwnPasswordChange) {
  mutate([&](State& s) { s.Users = {User{.ID = "ua", .Name = "Anna", .Folder = base + "/Anna"}}; });
  Device dev{.ID = "d1", .Name = "tab", .Role = "guest", .User = "ua"};
  // The device leads to the user "ua", that person's name leads to the account, and no account
  // exists yet. The error therefore carries the person's spelling.
  EXPECT_EQ(call("/rapi/me/password", {{"old", "secret1"}, {"new", "secret2"}}, dev).error(), "E:acctNone:Anna");
  ASSERT_EQ(errOf([] { acctSet("anna", "secret1", true); }), "");
  EXPECT_EQ(call("/rapi/me/password", {{"old", "wrong!!"}, {"new", "secret2"}}, dev).error(), "E:acctOldWrong:");
  EXPECT_EQ(call("/rapi/me/password", {{"old", "secret1"}, {"new", "short"}}, dev).error(), "E:passShort:");
  // Neither refusal above, for a wrong old password or for a new one that is too short, may touch
  // the stored password.
  EXPECT_EQ(errOf([] { acctAuth("anna", "secret1"); }), "");
  ApiReply r = call("/rapi/me/password", {{"old", "secret1"}, {"new", "secret2"}}, dev);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, Json({{"ok", true}}));
  EXPECT_EQ(errOf([] { acctAuth("anna", "secret2"); }), "");
  EXPECT_EQ(errOf([] { acctAuth("anna", "secret1"); }), "E:acctBadLogin:");
  EXPECT_EQ(acctNameIfAny(dev), "Anna");
  // The account was stored as "anna", so the capital shows that the person's name is returned. A
  // device without a person gives an empty name.
  EXPECT_EQ(acctOfUser("ua"), "Anna");
  EXPECT_EQ(acctNameIfAny(Device{.Role = "guest"}), "");
}

TEST_F(AcctTest, HomeFolderMatchesIgnoringCase) {
  fs::create_directories(base + "/ANNA");
  // An existing folder wins whatever its case; for "bo" there is none, so the call creates it. A
  // name that breaks the rule, or a base that does not exist, gives an empty path instead of an
  // error.
  EXPECT_EQ(acctHome("anna"), base + "/ANNA");
  EXPECT_EQ(acctHome("bo"), base + "/bo");
  EXPECT_TRUE(isDirPath(base + "/bo"));
  EXPECT_EQ(acctHome(".bad"), "");
  mutate([](State& s) { s.Base = "/nonexistent-base"; });
  EXPECT_EQ(acctHome("anna"), "");
}

TEST_F(AcctTest, InviteEnsuresPersonAndAccount) {
  InviteAcct a = inviteEnsureAcct("", " Kim ", "", false, "phone");
  // madeAcct names an account only if this call created it; it is empty when the person already
  // had one. personID is filled in both cases, so a caller can pass it back in.
  EXPECT_EQ(a.madeAcct, "Kim");
  auto s = LoadState();
  ASSERT_EQ(s->Users.size(), 1u);
  EXPECT_EQ(a.personID, s->Users[0].ID);
  EXPECT_FALSE(s->Users[0].CanUpload);
  // Again for the same person: nothing new is made.
  InviteAcct b = inviteEnsureAcct(a.personID, "", "", true, "phone");
  EXPECT_EQ(b.personID, a.personID);
  EXPECT_EQ(b.madeAcct, "");
  EXPECT_EQ(LoadState()->Accounts.size(), 1u);
  EXPECT_EQ(errOf([] { inviteEnsureAcct("nope", "", "", false, "phone"); }), "E:noUser:");
  EXPECT_EQ(errOf([] { inviteEnsureAcct("", " ", "", false, "phone"); }), "E:needName:");
}

TEST_F(AcctTest, PersonNameAndLanOff) {
  mutate([](State& s) {
    s.Users = {User{.ID = "ua", .Name = "Anna"}};
    s.LanDirect = true;
  });
  EXPECT_EQ(personName(admin), "Mom");
  EXPECT_EQ(personName(Device{.Name = "tab", .Role = "guest", .User = "ua"}), "Anna");
  // A person who no longer exists falls back to the device's own name, as the admin does below
  // once the owner name is empty.
  EXPECT_EQ(personName(Device{.Name = "tab", .Role = "guest", .User = "gone"}), "tab");
  EXPECT_FALSE(lanOffNow());
  mutate([](State& s) { s.OwnerNAS = ""; s.LanDirect = false; });
  EXPECT_EQ(personName(admin), "phone");
  EXPECT_TRUE(lanOffNow());
}

TEST_F(AcctTest, ContainerModeHasNoAccounts) {
  // Made before container mode is switched on, so the empty name further down comes from the mode
  // and not from a missing account.
  ASSERT_EQ(errOf([] { acctSet("anna", "secret1", true); }), "");
  mutate([](State& s) { s.Users = {User{.ID = "ua", .Name = "anna"}}; });
  // The variable takes effect through reloadStartFlags, so the two go together. Both are undone at
  // the end because the environment belongs to the process and later tests would inherit it. The
  // last check shows that the mode hides the account without deleting it.
  setenv("TARNHOLD_DOCKER", "1", 1);
  reloadStartFlags();
  Device dev{.ID = "d1", .Role = "guest", .User = "ua"};
  EXPECT_EQ(call("/rapi/admin/accounts", Json::object()).error(), "E:badAction:");
  EXPECT_EQ(call("/rapi/admin/account/add", {{"name", "x"}, {"pass", "secret1"}}).error(), "E:badAction:");
  EXPECT_EQ(call("/rapi/me/password", {{"old", "secret1"}, {"new", "secret2"}}, dev).error(), "E:badAction:");
  EXPECT_EQ(acctNameIfAny(dev), "");
  unsetenv("TARNHOLD_DOCKER");
  reloadStartFlags();
  EXPECT_EQ(acctNameIfAny(dev), "anna");
}

}  // namespace
}  // namespace th::test
