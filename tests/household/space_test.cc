/*
 * Checks how each person gets a folder under one base folder: cleaning names, refusing folders
 * that overlap, picking a free one, and the admin routes that set the base and add, change, remove
 * or report on people. The first tests call the rules directly on a State built by hand, with
 * paths that need not exist. The SpaceTest ones go through the routes as an admin device, then
 * compare the reply, the stored state and the folders on disk.
 */
#include "household/space.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/text.h"
#include "server/errors.h"
#include "support/apicall.h"
#include "support/tempdir.h"

namespace th::test {
namespace {

namespace fs = std::filesystem;

// Separators and control characters become "_", then dots and white space are cut from both ends,
// and a name with nothing left turns into "user".
TEST(SpaceNames, SafeFolderName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Anna", "Anna"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {std::string("x\x01y\x1f", 4), "x_y_"},
      {"  . Amy .. ", "Amy"},
      {" . . ", "user"},
      {"", "user"},
      {"\xe3\x80\x80 名字 \xe3\x80\x80", "名字"},  // ideographic spaces are white space
      {std::string(70, 'a'), std::string(60, 'a')},
  };
  for (auto& c : cases) EXPECT_EQ(safeFolderName(c.in), c.out) << c.in;
  std::string han;
  // Each of these characters takes three bytes in UTF-8, so the limit of 60 is shown to count
  // characters: 61 of them are cut to 60, not to 60 bytes.
  for (int i = 0; i < 61; i++) han += "字";
  EXPECT_EQ(runeCount(safeFolderName(han)), 60u);
}

TEST(SpaceCheck, FolderRulesInOrder) {
  State s;
  // With no base set this comes first, before any comparison of folders.
  EXPECT_EQ(errOf([&] { checkSpaceLocked(s, "/h/base/x", "", false); }), "E:noBase:");
  s.Base = "/h/base";
  s.owner().Root = "/h/base/me";
  s.Users = {User{.ID = "ua", .Name = "Amy", .Folder = "/h/base/amy"},
             User{.ID = "ub", .Name = "Ben", .Folder = "/h/base/amy/ben"}};
  // except is the id of a person whose own folder is left out of the comparison, as when that
  // person is being changed, and forOwner leaves out the owner's root. Everyone else still counts:
  // with "ua" excepted, /h/base/amy fails because Ben's folder lies inside it. Paths are cleaned
  // first, so amy/x/.. is judged as amy.
  struct Case {
    std::string folder, except;
    bool forOwner;
    std::string err;
  } cases[] = {
      {"/h/other", "", false, "E:outsideBase:/h/base"},
      {"/h/basement", "", false, "E:outsideBase:/h/base"},  // a prefix is not a parent
      {"/h/base/", "", false, "E:isBase:"},
      {"/h/base/me/sub", "", false, "E:overlapOwner:"},
      {"/h/base/me/sub", "", true, ""},
      {"/h/base/amy/x/..", "", false, "E:overlapUser:Amy"},
      {"/h/base/amy/ben", "ua", false, "E:overlapUser:Ben"},
      {"/h/base/amy", "ua", false, "E:overlapUser:Ben"},  // a folder holding another person's
      {"/h/base/Amy", "", false, ""},                     // byte-exact
      {"/h/base/cat", "", false, ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(errOf([&] { checkSpaceLocked(s, c.folder, c.except, c.forOwner); }), c.err) << c.folder;
}

TEST(SpaceCheck, ChooseFolderNumbersThenFallsBack) {
  State s;
  s.Base = "/h/base";
  s.Users = {User{.ID = "u1", .Name = "x", .Folder = "/h/base/user"},
             User{.ID = "u2", .Name = "y", .Folder = "/h/base/user (2)/deep"}};
  // " .. " cleans to "user", which u1 holds. "user (2)" is not itself taken but contains u2's
  // folder, so it overlaps too and the count goes on to 3.
  EXPECT_EQ(chooseFolderLocked(s, " .. ", "", false), "/h/base/user (3)");
  // With u1 excepted, u1's own folder is free again and no number is added.
  EXPECT_EQ(chooseFolderLocked(s, "user", "u1", false), "/h/base/user");
  // A person whose folder is the base itself overlaps every candidate.
  s.Users.push_back(User{.ID = "u3", .Name = "z", .Folder = "/h/base"});
  std::string f = chooseFolderLocked(s, "Kim", "", false);
  // When numbering cannot help, the name gets "-" and four characters, so the path is 12 + 4 = 16
  // long. The check below allows just letters, digits, "-" and "_" in that tail.
  ASSERT_EQ(f.size(), std::string("/h/base/Kim-").size() + 4) << f;
  EXPECT_EQ(f.substr(0, 12), "/h/base/Kim-");
  EXPECT_EQ(f.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 12),
            std::string::npos);
}

TEST(SpaceMigrate, PersonlessGuestDevicesGetOnePersonPerFolder) {
  DataDirFixture data;
  // Loading this state does the migration. d1 and d2 name the same folder apart from a trailing
  // slash, so they must end up with one person, while d3's folder already belongs to "old" and
  // must not create another.
  data.seedState(R"({"base":"/h/base","users":[{"id":"old","name":"Old","folder":"/h/base/old"}],
    "devices":[
      {"id":"d1","name":"Kid tablet","role":"guest","folder":"/h/base/kid","canUpload":true,"created":100},
      {"id":"d2","name":"Kid phone","role":"guest","folder":"/h/base/kid/","created":200},
      {"id":"d3","name":"Gran","role":"guest","folder":"/h/base/old"},
      {"id":"d4","name":"Owner","role":"admin","folder":"/h/base/me"},
      {"id":"d5","name":"Nofolder","role":"guest"}]})");
  auto s = LoadState();
  ASSERT_EQ(s->Users.size(), 2u);
  const User& kid = s->Users[1];
  // The new person takes name, upload right and creation time from d1, the first device with that
  // folder. d2's later time of 200 is not used.
  EXPECT_EQ(kid.Name, "Kid tablet");
  EXPECT_EQ(kid.Folder, "/h/base/kid");
  EXPECT_TRUE(kid.CanUpload);
  EXPECT_EQ(kid.Created, 100);
  EXPECT_EQ(kid.ID.size(), 8u);
  EXPECT_EQ(s->Devices[0].User, kid.ID);
  EXPECT_EQ(s->Devices[1].User, kid.ID);
  EXPECT_EQ(s->Devices[2].User, "old");
  // An admin device, or a guest without a folder, stays without a person.
  EXPECT_EQ(s->Devices[3].User, "");
  EXPECT_EQ(s->Devices[4].User, "");
}

// A data folder, a disk folder and an admin device; the household's routes registered.
struct SpaceTest : ::testing::Test {
  DataDirFixture data;
  // disk has to be declared before base, whose initialiser calls disk.path(). Members are built in
  // declaration order.
  TempDir disk;
  // Just a path at this point. Nothing exists there until a test creates it or the base route
  // does.
  std::string base = disk.path() + "/base";
  Device admin{.ID = "dAdmin", .Name = "phone", .Role = "admin"};

  SpaceTest() {
    registerHouseholdRoutes();
    // The language decides the names of the category folders, so later tests look for Chinese ones
    // such as 相片, and the base test switches to "en" for Photos.
    mutate([](State& s) { s.Lang = "zh-TW"; });
  }
  ApiReply call(const std::string& path, const Json& body) { return callApi(path, body, admin); }
  std::string err(const std::string& path, const Json& body) { return call(path, body).error(); }
};

TEST_F(SpaceTest, BaseMakesOwnerRootWithCategoryFolders) {
  mutate([](State& s) {
    s.Lang = "en";
    s.OwnerNAS = "mom";
    // Favourites are set beforehand so that the test can see them cleared when the owner's root is
    // chosen anew.
    s.owner().Favs = {Fav{.Name = "old", .Path = "/old"}};
    s.owner().FavSet = true;
  });
  ApiReply r = call("/rapi/admin/base", {{"path", base + "/"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["root"], base + "/mom");
  EXPECT_EQ(r.body["plan"]["base"], base);
  EXPECT_EQ(r.body["plan"]["ownerProblem"], "");
  for (auto sub : {"Photos", "Videos", "Documents"}) EXPECT_TRUE(isDirPath(base + "/mom/" + sub)) << sub;
  // The log line is in Chinese even though the language was set to "en" above.
  EXPECT_NE(data.readFile("tarnhold.log").find("Tarnhold 根目錄：" + base + "（本人：" + base + "/mom）"),
            std::string::npos);
  auto s = LoadState();
  EXPECT_FALSE(s->Own->FavSet);
  EXPECT_TRUE(s->Own->Favs.empty());
  EXPECT_EQ(baseDir(), base);
  EXPECT_EQ(ownerRoot(), base + "/mom");

  // A root that still fits stays (favourites too); one outside the new base is re-chosen.
  mutate([](State& s) { s.owner().FavSet = true; });
  fs::create_directories(disk.path() + "/base2");
  // The same base again: base/mom still lies inside it, so the root is not chosen anew and the
  // favourites survive.
  ASSERT_EQ(call("/rapi/admin/base", {{"path", base}}).status, 200);
  EXPECT_TRUE(LoadState()->Own->FavSet);
  r = call("/rapi/admin/base", {{"path", disk.path() + "/base2"}});
  EXPECT_EQ(r.body["root"], disk.path() + "/base2/mom");
  EXPECT_FALSE(LoadState()->Own->FavSet);
}

TEST_F(SpaceTest, BaseRefusals) {
  mutate([&](State& s) {
    s.Base = base;
    s.Users = {User{.ID = "ua", .Name = "Amy", .Folder = base + "/amy"}};
  });
  fs::create_directories(base + "/amy");
  // A base inside a person's folder is refused, and the line below shows that the old base stays
  // in force.
  EXPECT_EQ(err("/rapi/admin/base", {{"path", base + "/amy/inner"}}), "E:baseInUser:Amy");
  EXPECT_EQ(LoadState()->Base, base);
  EXPECT_EQ(err("/rapi/admin/base", {{"path", ""}}), "E:noPath:");
  EXPECT_EQ(err("/rapi/admin/base", {{"path", "rel/dir"}}), "E:outside:");
  // This path is absolute, yet it gets the same answer as a relative one.
  EXPECT_EQ(err("/rapi/admin/base", {{"path", "/proc/self"}}), "E:outside:");
  std::string file = disk.path() + "/plain";
  writeFileDirect(file, "x", 0644);
  EXPECT_EQ(err("/rapi/admin/base", {{"path", file}}), "E:noAccess:");

  // The base may be a person's folder itself; the plan then shows the problem.
  ApiReply r = call("/rapi/admin/base", {{"path", base + "/amy"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A person's folder must lie strictly below the base, so one equal to it is reported as outside.
  EXPECT_EQ(r.body["plan"]["users"][0]["problem"], "outsideBase");
}

TEST_F(SpaceTest, AddPersons) {
  EXPECT_EQ(err("/rapi/admin/users/add", {{"name", "anna"}}), "E:noBase:");
  ASSERT_EQ(call("/rapi/admin/base", {{"path", base}}).status, 200);
  ApiReply r = call("/rapi/admin/users/add", {{"name", " anna "}, {"canUpload", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["user"]["name"], "anna");
  EXPECT_EQ(r.body["user"]["folder"], base + "/anna");
  EXPECT_EQ(r.body["user"]["canUpload"], true);
  EXPECT_TRUE(isDirPath(base + "/anna/相片"));
  EXPECT_NE(data.readFile("tarnhold.log").find("新增使用者：anna（" + base + "/anna）"), std::string::npos);

  // Adding compares names without regard to case, and the error carries the stored spelling
  // "anna".
  EXPECT_EQ(err("/rapi/admin/users/add", {{"name", "ANNA"}}), "E:userExists:anna");
  EXPECT_EQ(err("/rapi/admin/users/add", {{"name", "   "}}), "E:needName:");
  EXPECT_EQ(err("/rapi/admin/users/add", {{"name", "Bo"}, {"folder", base + "/anna/bo"}}), "E:overlapUser:anna");
  EXPECT_EQ(err("/rapi/admin/users/add", {{"name", "Bo"}, {"folder", base}}), "E:isBase:");

  // Names that clean to nothing share the fallback folder name, numbered.
  EXPECT_EQ(call("/rapi/admin/users/add", {{"name", "..."}}).body["user"]["folder"], base + "/user");
  // "..." and ". ." differ as names, so neither is a duplicate person, but both clean to "user"
  // and the second gets a number.
  EXPECT_EQ(call("/rapi/admin/users/add", {{"name", ". ."}}).body["user"]["folder"], base + "/user (2)");
  // An existing folder of nobody is taken over.
  fs::create_directories(base + "/nas-home");
  EXPECT_EQ(call("/rapi/admin/users/add", {{"name", "Cy"}, {"folder", base + "/nas-home"}}).status, 200);

  std::string longName;
  // 31 characters, one over the limit. The name is cut to 30, not refused.
  for (int i = 0; i < 31; i++) longName += "名";
  EXPECT_EQ(runeCount(call("/rapi/admin/users/add", {{"name", longName}}).body["user"]["name"].get<std::string>()),
            30u);
}

TEST_F(SpaceTest, SetPersonKeepsDevicesInStep) {
  fs::create_directories(base);
  Fav fav{.Name = "f", .Path = base + "/amy/x"};
  mutate([&](State& s) {
    s.Base = base;
    s.Users = {User{.ID = "ua", .Name = "Amy", .Folder = base + "/amy"},
               User{.ID = "ub", .Name = "Ben", .Folder = base + "/ben"}};
    // Devices hold their own copies of the person's folder and upload right, so a change to the
    // person has to reach them too. Both get the same favourite, so that a difference afterwards
    // can come only from whose device it is.
    s.Devices = {Device{.ID = "d1", .Role = "guest", .User = "ua", .Folder = base + "/amy", .FavSet = true, .Favs = {fav}},
                 Device{.ID = "d2", .Role = "guest", .User = "ub", .Folder = base + "/ben", .FavSet = true, .Favs = {fav}}};
  });
  // The same folder: favourites stay, the folder is made again.
  ASSERT_EQ(call("/rapi/admin/users/set", {{"id", "ua"}, {"folder", base + "/amy/"}, {"canUpload", true}}).status, 200);
  auto s = LoadState();
  EXPECT_TRUE(s->Devices[0].FavSet);
  EXPECT_TRUE(s->Devices[0].CanUpload);
  // The folder was not created in this test, so finding 文件 there shows that the call makes the
  // category folders even when the path does not change.
  EXPECT_TRUE(isDirPath(base + "/amy/文件"));

  EXPECT_EQ(err("/rapi/admin/users/set", {{"id", "ua"}, {"folder", base + "/ben/sub"}}), "E:overlapUser:Ben");
  EXPECT_EQ(err("/rapi/admin/users/set", {{"id", "nobody"}}), "E:noUser:");
  ASSERT_EQ(call("/rapi/admin/users/set", {{"id", "ua"}, {"folder", base + "/amy2"}, {"name", "Ben"}}).status, 200);
  s = LoadState();
  EXPECT_EQ(s->Users[0].Name, "Ben");  // renaming to another person's name is allowed
  EXPECT_EQ(s->Users[0].Folder, base + "/amy2");
  EXPECT_EQ(s->Devices[0].Folder, base + "/amy2");
  // Favourites point into the old folder, so they are cleared once the folder really changes.
  EXPECT_FALSE(s->Devices[0].FavSet);
  EXPECT_TRUE(s->Devices[0].Favs.empty());
  EXPECT_TRUE(s->Devices[1].FavSet);  // another person's device is untouched
  // A blank name and a canUpload that is not a boolean are ignored, not refused: the call succeeds
  // and both stored values stay.
  ASSERT_EQ(call("/rapi/admin/users/set", {{"id", "ua"}, {"name", "  "}, {"canUpload", "yes"}}).status, 200);
  EXPECT_EQ(LoadState()->Users[0].Name, "Ben");
  EXPECT_TRUE(LoadState()->Users[0].CanUpload);
}

TEST_F(SpaceTest, RemovePersonCascades) {
  fs::create_directories(base + "/amy");
  // An hour ahead of now, so that i1 cannot disappear merely because it expired.
  int64_t later = now() + 3600;
  mutate([&](State& s) {
    s.Base = base;
    s.Users = {User{.ID = "ua", .Name = "Amy", .Folder = base + "/amy"},
               User{.ID = "ub", .Name = "Ben", .Folder = base + "/ben"}};
    s.Devices = {Device{.ID = "d1", .Role = "guest", .User = "ua"}, Device{.ID = "d2", .Role = "guest", .User = "ub"},
                 Device{.ID = "d3", .Role = "guest", .User = "ua"}};
    s.Invites = {Invite{.ID = "i1", .User = "ua", .Expires = later}, Invite{.ID = "i2", .User = "ub", .Expires = later}};
    // s1 is given by ua and s2 received by ua, so both go with the person. s3 involves neither
    // side of ua and stays.
    s.Shares = {Share{.ID = "s1", .From = "ua", .To = "ub"}, Share{.ID = "s2", .From = "", .To = "ua"},
                Share{.ID = "s3", .From = "", .To = "ub"}};
    s.Mounts = Json::array({{{"id", "m1"}, {"owner", "ua"}}, {{"id", "m2"}, {"owner", ""}}});
    s.Pins["ua"] = PinRec{.Iter = 1};
  });
  // The whole encoded state is compared, so a refused removal may not have changed any saved
  // field.
  std::string before = encodeState(*LoadState());
  EXPECT_EQ(err("/rapi/admin/users/remove", {{"id", "nobody"}}), "E:noUser:");
  EXPECT_EQ(encodeState(*LoadState()), before);

  ASSERT_EQ(call("/rapi/admin/users/remove", {{"id", "ua"}}).status, 200);
  auto s = LoadState();
  ASSERT_EQ(s->Users.size(), 1u);
  EXPECT_EQ(s->Users[0].ID, "ub");
  ASSERT_EQ(s->Devices.size(), 1u);
  EXPECT_EQ(s->Devices[0].ID, "d2");
  ASSERT_EQ(s->Invites.size(), 1u);
  EXPECT_EQ(s->Invites[0].ID, "i2");
  ASSERT_EQ(s->Shares.size(), 1u);
  EXPECT_EQ(s->Shares[0].ID, "s3");
  EXPECT_EQ(s->Mounts, Json::array({{{"id", "m2"}, {"owner", ""}}}));
  // The PIN record under "ua" outlives the person, and so does the folder on disk: removal clears
  // records that refer to the person but does not delete files.
  EXPECT_EQ(s->Pins.count("ua"), 1u);
  EXPECT_TRUE(isDirPath(base + "/amy"));
}

TEST_F(SpaceTest, PlanReportsProblems) {
  // Before a base is set, the lists are empty arrays and the owner has no problem to report.
  ApiReply r = call("/rapi/admin/plan", Json::object());
  EXPECT_EQ(r.body["users"], Json::array());
  EXPECT_EQ(r.body["nasUsers"], Json::array());
  EXPECT_EQ(r.body["ownerProblem"], "");

  // /gone is left out on purpose, so that Gone's folder is inside the base but absent from disk.
  for (auto p : {"/me", "/amy", "/amy/kid", "/ok"}) fs::create_directories(base + p);
  fs::create_directories(disk.path() + "/outside");
  mutate([&](State& s) {
    s.Base = base;
    s.owner().Root = disk.path() + "/outside";
    s.Users = {User{.ID = "ua", .Name = "Amy", .Folder = base + "/amy"},
               User{.ID = "uk", .Name = "Kid", .Folder = base + "/amy/kid"},
               User{.ID = "ug", .Name = "Gone", .Folder = base + "/gone"},
               User{.ID = "uo", .Name = "Out", .Folder = disk.path() + "/outside"},
               User{.ID = "ok", .Name = "Ok", .Folder = base + "/ok"}};
    s.Devices = {Device{.ID = "d1", .User = "ok"}, Device{.ID = "d2", .User = "ok"}};
    s.Invites = {Invite{.ID = "i1", .User = "ok", .Expires = now() + 60}};
  });
  r = call("/rapi/admin/plan", Json::object());
  EXPECT_EQ(r.body["ownerProblem"], "outsideBase");
  std::vector<std::string> problems;
  for (auto& u : r.body["users"]) problems.push_back(u.value("problem", "-"));
  // Amy's folder holds Kid's, and both are flagged, not just the inner one. Out has the very
  // folder the owner uses, yet being outside the base is what gets reported. "-" is the test's own
  // mark for an entry without a problem key.
  EXPECT_EQ(problems, (std::vector<std::string>{"overlap", "overlap", "missing", "outsideBase", "-"}));
  EXPECT_EQ(r.body["users"][4]["devices"], 2);
  EXPECT_EQ(r.body["users"][4]["invites"], 1);
  EXPECT_FALSE(r.body["users"][4].contains("problem"));

  // Once a base is set, an empty owner root counts as a problem, unlike in the first call above.
  mutate([](State& s) { s.owner().Root = ""; });
  EXPECT_EQ(call("/rapi/admin/plan", Json::object()).body["ownerProblem"], "missing");
}

}  // namespace
}  // namespace th::test
