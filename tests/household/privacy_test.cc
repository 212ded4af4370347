/*
 * Checks which folders are hidden from the owner, and the view settings each person keeps:
 * file-type filters per path and one shortcut folder. The House fixture supplies the folders and
 * devices, and the tests change users, shares and policy through mutate and then ask the privacy
 * functions again. Access questions are answered from the state at the time of the call, except by
 * a checker, which keeps the view it was made with.
 */
#include "household/privacy.h"

#include <gtest/gtest.h>

#include "house_fixture.h"
#include "support/apicall.h"
#include "server/api.h"
#include "server/policy.h"

namespace th {
namespace {

using test::errOf;

class Privacy : public ::testing::Test {
 protected:
  test::House h;
  void adminSees(bool on) {
    // emplace builds a new policy, so settings made in an earlier one are dropped.
    mutate([&](State& s) { s.Policy.emplace().AdminSees = on; });
  }
  void shareToOwner(const std::string& path) {
    mutate([&](State& s) { s.Shares.push_back({.ID = "s1", .Path = path, .From = "ua", .To = "@owner", .Perm = "ro"}); });
  }
};

TEST_F(Privacy, PersonFoldersArePrivateFromTheOwnerOnly) {
  std::string trip = h.mkdir(h.a + "/trip"), file = trip + "/x.jpg", other = h.a + "/other/y.jpg";
  struct Check {
    std::string path;
    bool want;
  };
  auto expectAll = [&](const char* stage, std::vector<Check> checks) {
    // Made anew at each stage because a checker doesn't follow later changes. It must agree with
    // privateFor on every path. The two person devices get false even for each other's folders,
    // since this rule concerns the owner alone.
    auto test = privateChecker(h.admin);
    for (auto& c : checks) {
      EXPECT_EQ(privateFor(h.admin, c.path), c.want) << stage << " " << c.path;
      EXPECT_EQ(test(c.path), c.want) << stage << " checker " << c.path;
      EXPECT_FALSE(privateFor(h.devA, c.path)) << stage;
      EXPECT_FALSE(privateFor(h.devB, c.path)) << stage;
    }
  };
  expectAll("default", {{file, true}, {other, true}, {h.b, true}, {h.owner + "/z", false}, {h.base, false}});
  // A share opens the folder itself and what lies below it, while the other path under the same
  // person's folder stays private.
  shareToOwner(trip);
  expectAll("shared", {{file, false}, {trip, false}, {other, true}});
  EXPECT_TRUE(familyPrivate(h.admin, other));
  adminSees(true);
  expectAll("adminSees", {{file, false}, {other, false}, {h.b, false}});
  EXPECT_TRUE(familyPrivate(h.admin, other)) << "the household rule is not part of familyPrivate";
}

TEST_F(Privacy, CheckerIsFixedWhenMade) {
  auto test = privateChecker(h.admin);
  // The share comes after the checker was made, so the old one still says private and only a new
  // one sees it. A checker kept across state changes gives outdated answers.
  shareToOwner(h.a);
  EXPECT_TRUE(test(h.a + "/x"));
  EXPECT_FALSE(privateChecker(h.admin)(h.a + "/x"));
}

TEST_F(Privacy, PersonFolderHoldingTheOwnerRootIsNoFamilyFolder) {
  // The folder now contains the owner's own root. Treating it as a family folder would hide the
  // owner's files from the owner.
  mutate([&](State& s) { s.Users[0].Folder = h.base; });
  EXPECT_EQ(familyFolders(), std::vector<std::string>{h.b});
  EXPECT_FALSE(privateFor(h.admin, h.owner + "/photo.jpg"));
  EXPECT_FALSE(privateFor(h.admin, h.base + "/loose.txt"));
  EXPECT_TRUE(privateFor(h.admin, h.b + "/x"));
}

TEST_F(Privacy, SkipDirsAndMemberRoots) {
  // The set holds lower-case paths, so a caller must lower a path before looking it up.
  EXPECT_EQ(skipFamilyDirs(h.base), (std::unordered_set<std::string>{lowerPath(h.a), lowerPath(h.b)}));
  EXPECT_TRUE(skipFamilyDirs(h.a).empty()) << "a walk of the folder itself skips nothing";
  EXPECT_EQ(dumpJson(memberRoots(h.admin)), "[]");

  mutate([&](State& s) { s.Users.push_back({.ID = "uc", .Name = "Cy", .Folder = h.base + "/C-missing"}); });
  std::string upper = h.mkdir(h.base + "/Dee");
  mutate([&](State& s) { s.Users.push_back({.ID = "ud", .Name = "Dee", .Folder = upper}); });
  EXPECT_EQ(skipFamilyDirs(h.base).count(lowerPath(h.base) + "/dee"), 1u) << "kept in lower case";

  // With the policy on, nothing is skipped and the folders become roots for the owner. Four users
  // exist by now, but Cy's folder was never created, which leaves three. A person's device still
  // gets no roots.
  adminSees(true);
  EXPECT_TRUE(skipFamilyDirs(h.base).empty());
  Json roots = memberRoots(h.admin);
  ASSERT_EQ(roots.size(), 3u) << dumpJson(roots);  // no root for the missing folder
  EXPECT_EQ(dumpJson(roots[0]),
            R"({"name":"Amy","path":")" + h.a + R"(","kind":"member","perm":"ro","from":"Amy"})");
  EXPECT_EQ(roots[2]["path"], upper);
  EXPECT_EQ(dumpJson(memberRoots(h.devA)), "[]");
}

// The output has a fixed order whatever the input order, without blanks, duplicates or unknown
// words. All four kinds together collapse to "all", and "all" beside another word wins.
TEST(NormShow, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {" video , photo ", "photo,video"}, {"other,doc", "doc,other"},  {"photo,video,doc,other", "all"},
      {"doc,all", "all"},                 {"pictures,misc", ""},         {"", ""},
      {"photo,photo", "photo"},
  };
  for (auto& c : cases) EXPECT_EQ(normShow(c.in), c.want) << c.in;
}

class Views : public Privacy {
 protected:
  std::map<std::string, std::string> showsOf(const Device& d) { return personShows(d); }
};

TEST_F(Views, FiltersLiveWithThePerson) {
  // A second device of the same person: it sees the filter set on the first one because filters
  // are stored under the user, not the device.
  Device twinOfA = h.devA;
  twinOfA.ID = "dA2";
  setPersonShow(h.devA, "  /x/y ", "video,photo");
  EXPECT_EQ(showsOf(twinOfA), (std::map<std::string, std::string>{{"/x/y", "photo,video"}}));
  EXPECT_TRUE(showsOf(h.devB).empty());
  setPersonShow(h.admin, "/o", "all");
  EXPECT_EQ(LoadState()->Own->Show.at("/o"), "all");
  // A blank filter removes the entry, unlike "all", which is stored as a value.
  setPersonShow(h.devA, "/x/y", " ");
  EXPECT_TRUE(showsOf(h.devA).empty());

  // Without a user the filter has nowhere to go but the device's own record, so the device must be
  // in the state first.
  Device lone{.ID = "dL", .Role = "guest"};
  EXPECT_EQ(errOf([&] { setPersonShow(lone, "/p", "doc"); }), "E:badAction:") << "not a stored device";
  mutate([&](State& s) { s.Devices.push_back(lone); });
  setPersonShow(lone, "/p", "doc");
  EXPECT_EQ(showsOf(lone).at("/p"), "doc");

  Device ghost = h.devA;
  ghost.User = "gone";
  // Refused are an empty path, a path of 4097 characters, a filter with no known word and a user
  // who doesn't exist. "nonsense" must not act like a blank filter, which would remove the entry.
  for (auto [dev, path, filter] : {std::tuple{&h.devA, std::string(""), "doc"}, {&h.devA, std::string(4097, 'p'), "doc"},
                                   {&h.devA, std::string("/p"), "nonsense"}, {&ghost, std::string("/p"), "doc"}})
    EXPECT_EQ(errOf([&] { setPersonShow(*dev, path, filter); }), "E:badAction:") << path.size() << filter;
}

TEST_F(Views, TheFilterMapKeepsTwoThousandDroppingTheSmallestPath) {
  mutate([&](State& s) {
    auto& m = s.Users[0].Show;
    // Starting at 10000 gives every number five digits, so text order equals number order and
    // /m/10000 is the smallest path. Adding /z makes 2001 entries and pushes out exactly that one.
    for (int i = 0; i < 2000; i++) m["/m/" + std::to_string(10000 + i)] = "doc";
  });
  setPersonShow(h.devA, "/z", "photo");
  auto m = showsOf(h.devA);
  EXPECT_EQ(m.size(), 2000u);
  EXPECT_EQ(m.count("/m/10000"), 0u);
  EXPECT_EQ(m.count("/z"), 1u);
  setPersonShow(h.devA, "/a-smallest", "photo");
  m = showsOf(h.devA);
  EXPECT_EQ(m.size(), 2000u);
  EXPECT_EQ(m.count("/a-smallest"), 0u) << "the entry just added may be the one dropped";
  EXPECT_EQ(m.count("/m/10001"), 1u);
}

TEST_F(Views, Shortcut) {
  EXPECT_TRUE(personShortcut(h.devA).is_null()) << "no backup folder yet";
  std::string backup = h.mkdir(h.a + "/Photos/iPhone Backup");
  // Found without being set, so the answer lacks the "set" mark that a chosen folder carries
  // below.
  EXPECT_EQ(dumpJson(personShortcut(h.devA)), R"({"path":")" + backup + R"(","name":"iPhone Backup"})");

  setPersonShortcut(h.devA, " - ");
  EXPECT_EQ(personShortcutRaw(h.devA), "-");
  EXPECT_EQ(dumpJson(personShortcut(h.devA)), R"({"none":true})");

  std::string trip = h.mkdir(h.a + "/trip");
  setPersonShortcut(h.devA, trip + "/");
  EXPECT_EQ(personShortcutRaw(h.devA), trip + "/") << "stored as the client named it";
  EXPECT_EQ(dumpJson(personShortcut(h.devA)), R"({"path":")" + trip + R"(/","name":"trip","set":true})");
  // A folder that disappears after it was chosen keeps its entry and is marked missing, whereas
  // choosing one that doesn't exist is refused.
  std::filesystem::remove(trip);
  EXPECT_EQ(dumpJson(personShortcut(h.devA)), R"({"path":")" + trip + R"(/","name":"trip","set":true,"missing":true})");

  EXPECT_EQ(errOf([&] { setPersonShortcut(h.devA, h.a + "/nope"); }), "E:noFolder:");
  EXPECT_EQ(errOf([&] { setPersonShortcut(h.devA, h.b); }), "E:outside:");
  setPersonShortcut(h.devA, "");
  EXPECT_EQ(personShortcutRaw(h.devA), "");
}

TEST_F(Views, RoutesArePostOnly) {
  // Must come first, because the pointer from apiLookup is dereferenced below without a check.
  registerPrivacyRoutes();
  for (const char* route : {"/rapi/me/show", "/rapi/me/shortcut"}) {
    auto req = http::makeRequest("GET", route);
    http::Recorder w;
    EXPECT_EQ(errOf([&] { (*apiLookup(route))(w, *req, h.devA); }), "E:badMethod:") << route;
  }
  // The answer carries the new shortcut in the form personShortcut gives, so the client needs no
  // second request.
  auto req = http::makeRequest("POST", "/rapi/me/shortcut", R"({"path":"-"})");
  http::Recorder w;
  (*apiLookup("/rapi/me/shortcut"))(w, *req, h.devA);
  EXPECT_EQ(w.body, R"({"shortcut":{"none":true}})");
}

}  // namespace
}  // namespace th
