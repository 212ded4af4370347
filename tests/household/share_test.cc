/*
 * Checks folder shares between the people of a household: which share covers a path, who may add
 * or remove one, what each side sees listed, and how records follow renames, deletions and the
 * removal of a person. Most tests write the share list straight into the state, call one function
 * as a given device, then read the list back. People are named by id, "@owner" stands for the
 * owner as recipient, and an empty From marks the owner as sharer.
 */
#include "household/share.h"

#include <gtest/gtest.h>

#include <fstream>

#include "house_fixture.h"
#include "support/apicall.h"

namespace th {
namespace {

using test::errOf;

// From is fixed to "ua", so a share that comes from someone else has to be written out in full.
Share mk(std::string id, std::string path, std::string to, std::string perm, bool noDl = false) {
  return Share{.ID = id, .Path = path, .From = "ua", .To = to, .Perm = perm, .NoDL = noDl};
}

class Shares : public ::testing::Test {
 protected:
  test::House h;
  // Replaces the whole list and skips the checks in addShare, so tests can use paths that do not
  // exist on disk.
  void setShares(std::vector<Share> v) {
    mutate([&](State& s) { s.Shares = std::move(v); });
  }
  std::vector<Share> shares() { return LoadState()->Shares; }
};

TEST_F(Shares, ShareForPrefersRwWhicheverCameFirst) {
  std::string outer = h.a, inner = h.mkdir(h.a + "/trip"), file = inner + "/x.jpg";
  // Both shares cover the file, so the list is tried in both orders to show that position does not
  // decide.
  for (bool rwFirst : {false, true}) {
    std::vector<Share> v = {mk("o", outer, "ub", "ro"), mk("i", inner, "ub", "rw")};
    if (rwFirst) std::swap(v[0], v[1]);
    setShares(v);
    auto s = shareFor(h.devB, file);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, "i") << rwFirst;
    // Outside the inner folder only the outer share covers.
    EXPECT_EQ(shareFor(h.devB, outer + "/y.jpg")->ID, "o");
    EXPECT_FALSE(shareFor(h.admin, file)) << "shares to another person give the owner nothing";
  }
}

TEST_F(Shares, NoDownloadNeedsEveryCoveringShareFlagged) {
  std::string inner = h.mkdir(h.a + "/trip"), file = inner + "/x.jpg";
  struct Case {
    bool outerFlag, innerFlag, want;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, true}, {false, false, false}};
  // The ban is the AND of the flags: with {true, false} the inner share still lets the file be
  // downloaded, so the outer flag has no effect.
  for (auto c : cases) {
    setShares({mk("o", h.a, "ub", "ro", c.outerFlag), mk("i", inner, "ub", "ro", c.innerFlag)});
    EXPECT_EQ(noDownload(h.devB, file), c.want) << c.outerFlag << c.innerFlag;
  }
  // One's own folder is never banned, even under a flagged share to oneself.
  setShares({mk("o", h.b, "ub", "ro", true)});
  EXPECT_FALSE(noDownload(h.devB, h.b + "/z.jpg"));
  // No covering share at all counts as not banned, although "every covering share is flagged"
  // would hold trivially for an empty set.
  EXPECT_FALSE(noDownload(h.devB, h.a + "/nothing-covers-this"));
}

TEST_F(Shares, AddUpdatesInPlaceAndStoresOnlyExactRw) {
  std::string trip = h.mkdir(h.a + "/trip");
  // Only the exact string "rw" grants writing. "RW" is not refused but stored as "ro", the lesser
  // right.
  Share s1 = addShare(h.devA, trip, "ub", "RW", false);
  EXPECT_EQ(s1.Perm, "ro");
  EXPECT_EQ(s1.From, "ua");
  // The trailing slash is cleaned away, so sharer, recipient and path match the first record. It
  // is updated in place: ID and Created stay, Perm and NoDL take the new values.
  Share s2 = addShare(h.devA, trip + "/", "ub", "rw", true);
  EXPECT_EQ(s2.ID, s1.ID);
  ASSERT_EQ(shares().size(), 1u);
  EXPECT_EQ(shares()[0].Perm, "rw");
  EXPECT_TRUE(shares()[0].NoDL);
  EXPECT_EQ(shares()[0].Created, s1.Created);
  EXPECT_EQ(addShare(h.devA, trip, "ub", "", false).Perm, "ro");
  // The owner shares anything in the base; an empty From marks the owner.
  Share o = addShare(h.admin, h.owner, "ua", "rw", false);
  EXPECT_EQ(o.From, "");
  EXPECT_EQ(shares().size(), 2u);
}

TEST_F(Shares, AddRefusals) {
  std::string trip = h.mkdir(h.a + "/trip"), ownerDir = h.mkdir(h.owner + "/docs");
  std::string outsideBase = h.mkdir(h.disk.path() + "/elsewhere");
  Device noFolder = h.devA, noPerson = h.devA;
  // Each copy lacks one field: a person without a folder, or a folder without a person, has
  // nothing of their own to share.
  noFolder.Folder = "";
  noPerson.User = "";
  struct Case {
    const char* what;
    const Device* dev;
    std::string path, to, want;
  } cases[] = {
      {"owner to owner", &h.admin, ownerDir, "@owner", "E:shareSelf:"},
      {"person to the owner", &h.devA, trip, "@owner", ""},
      {"person to self", &h.devA, trip, "ua", "E:shareSelf:"},
      {"into the recipient's folder", &h.admin, h.a + "/trip", "ua", "E:shareSelf:"},
      {"person outside own folder", &h.devA, h.b, "ub", "E:shareOwnOnly:"},
      {"person without folder", &noFolder, trip, "ub", "E:shareOwnOnly:"},
      {"device without a person", &noPerson, trip, "ub", "E:shareOwnOnly:"},
      {"unknown person", &h.devA, trip, "nobody", "E:noUser:"},
      {"missing path", &h.devA, h.a + "/gone", "ub", "E:noFile:"},
      {"relative path", &h.devA, "a/trip", "ub", "E:outside:"},
      {"owner outside base", &h.admin, outsideBase, "ua", "E:writeOutsideBase:" + h.base},
  };
  // The count is taken anew for each case because the "person to the owner" case succeeds and adds
  // a record. errOf gives "" when nothing is thrown, otherwise "E:", the code, ":" and its
  // argument.
  for (auto& c : cases) {
    size_t before = shares().size();
    std::string got = errOf([&] { addShare(*c.dev, c.path, c.to, "ro", false); });
    EXPECT_EQ(got, c.want) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(shares().size(), before) << c.what;
    }
  }
  // A person sharing something that lies inside the owner root to the owner.
  mutate([&](State& s) { s.Users[0].Folder = h.owner + "/kid"; });
  // The folder is changed both in the stored person and in the device passed in, so the two agree.
  Device kid = h.devA;
  kid.Folder = h.mkdir(h.owner + "/kid");
  EXPECT_EQ(errOf([&] { addShare(kid, kid.Folder, "@owner", "ro", false); }), "E:shareSelf:");
  // Without a base the owner cannot share.
  mutate([&](State& s) { s.Base = h.disk.path() + "/nope"; });
  // A base that is set but does not exist on disk is answered like no base at all.
  EXPECT_EQ(errOf([&] { addShare(h.admin, ownerDir, "ua", "ro", false); }), "E:noBase:");
}

TEST_F(Shares, RemovalRights) {
  Device stranger{.ID = "dC", .Role = "guest", .User = "uc"};
  Device noPerson{.ID = "dN", .Role = "guest"};
  struct Case {
    const char* what;
    const Device* dev;
    std::string want;
  } cases[] = {
      {"sharer", &h.devA, ""},       {"recipient", &h.devB, ""}, {"admin", &h.admin, ""},
      {"stranger", &stranger, "E:adminOnly:"}, {"person-less device", &noPerson, "E:adminOnly:"},
  };
  for (auto& c : cases) {
    // Set again for each case, since an allowed removal uses up "s". The neighbours on both sides
    // show that only the named share goes and the order of the rest stays.
    setShares({mk("keep1", h.a, "ub", "ro"), mk("s", h.a + "/x", "ub", "ro"), mk("keep2", h.a + "/y", "ub", "ro")});
    EXPECT_EQ(errOf([&] { removeShare(*c.dev, "s"); }), c.want) << c.what;
    auto left = shares();
    if (c.want.empty()) {
      ASSERT_EQ(left.size(), 2u) << c.what;
      EXPECT_EQ(left[0].ID, "keep1");
      EXPECT_EQ(left[1].ID, "keep2");
    } else {
      EXPECT_EQ(left.size(), 3u) << c.what;
    }
  }
  EXPECT_EQ(errOf([&] { removeShare(h.admin, "missing"); }), "E:noShare:");
}

TEST_F(Shares, ListsAndTargets) {
  std::string trip = h.mkdir(h.a + "/trip");
  setShares({mk("1", trip, "ub", "ro"), mk("2", h.a + "/vanished", "ub", "rw"), mk("3", trip, "@owner", "ro"),
             Share{.ID = "4", .Path = h.owner, .From = "", .To = "ub", .Perm = "ro"}});
  auto mine = sharedWithMe(h.devB);
  ASSERT_EQ(mine.size(), 2u);  // the vanished path is left out
  EXPECT_EQ(mine[0].ID, "1");
  EXPECT_EQ(mine[0].Kind, "folder");
  EXPECT_EQ(mine[0].FromName, "Amy");
  EXPECT_EQ(mine[0].ToName, "Ben");
  EXPECT_EQ(mine[1].FromName, "owner");  // the owner root's name

  // The giver's list counts shares 1, 2 and 3, so unlike the recipient's list it keeps the one
  // whose path has vanished. The filter below matches shares 1 and 3, with the trailing slash
  // ignored.
  EXPECT_EQ(sharesOf(h.devA).size(), 3u);
  EXPECT_EQ(sharesOf(h.devA, trip + "/").size(), 2u);
  EXPECT_EQ(sharesOf(h.devB).size(), 0u);
  EXPECT_EQ(sharesOf(h.admin).size(), 4u);

  // A person is offered the owner and everyone but themselves, while the owner is offered just the
  // people.
  EXPECT_EQ(dumpJson(shareTargets(h.devA)), R"([{"id":"@owner","name":"owner"},{"id":"ub","name":"Ben"}])");
  EXPECT_EQ(dumpJson(shareTargets(h.admin)), R"([{"id":"ua","name":"Amy"},{"id":"ub","name":"Ben"}])");
}

TEST_F(Shares, UpkeepAfterRenameMoveAndDelete) {
  setShares({mk("top", h.a + "/trip", "ub", "ro"), mk("deep", h.a + "/trip/day1", "ub", "ro"),
             mk("other", h.a + "/tripod", "ub", "ro"), mk("own", h.a + "/trip", "@owner", "rw")});
  // The move works on the stored paths alone, as neither folder was made on disk. The part after
  // the moved folder is kept, so trip/day1 becomes holiday/day1.
  sharesMoved(h.a + "/trip", h.a + "/holiday");
  auto v = shares();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0].Path, h.a + "/holiday");
  EXPECT_EQ(v[1].Path, h.a + "/holiday/day1");
  EXPECT_EQ(v[2].Path, h.a + "/tripod") << "a sibling with the same prefix stays";
  EXPECT_EQ(v[3].Path, h.a + "/holiday");

  // Moving one shared folder onto the path of another share to the same person merges
  // them: the first stays, "rw" when either was.
  setShares({mk("x", h.a + "/x", "ub", "ro"), mk("y", h.a + "/y/x", "ub", "rw"), mk("z", h.a + "/x", "@owner", "ro")});
  // The first move takes "y" from y/x to z/x, where nothing collides. The second puts it on /x,
  // where "x" already goes to "ub", so "y" is folded into it. "z" has the same path but another
  // recipient and stays separate.
  sharesMoved(h.a + "/y", h.a + "/z");
  sharesMoved(h.a + "/z/x", h.a + "/x");
  v = shares();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].ID, "x");
  EXPECT_EQ(v[0].Perm, "rw");
  EXPECT_EQ(v[1].ID, "z");

  setShares({mk("in", h.a + "/trip/day1", "ub", "ro"), mk("at", h.a + "/trip", "@owner", "ro"),
             mk("beside", h.a + "/trips", "ub", "ro")});
  sharesDeleted(h.a + "/trip");
  v = shares();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].ID, "beside");
}

TEST_F(Shares, PersonRemovalDropsTheirShares) {
  // "from" was given by ua and "to" was received by ua, so both go. "keep" runs from the owner to
  // ub and does not involve the person.
  setShares({mk("from", h.a, "ub", "ro"), Share{.ID = "to", .Path = h.b, .From = "ub", .To = "ua"},
             Share{.ID = "keep", .Path = h.owner, .From = "", .To = "ub"}});
  // Called inside mutate because it edits the State it is handed instead of opening a change of
  // its own.
  mutate([](State& s) { sharesOfUserRemovedLocked(s, "ua"); });
  ASSERT_EQ(shares().size(), 1u);
  EXPECT_EQ(shares()[0].ID, "keep");
}

TEST(CleanRel, SplitsAndChecksNames) {
  EXPECT_EQ(cleanRel("a\\b/c/"), (std::vector<std::string>{"a", "b", "c"}));
  // Slashes alone mean the top folder and give an empty list, yet an empty name between two
  // others, as in "a//b" below, is refused.
  EXPECT_EQ(cleanRel("//"), std::vector<std::string>{});
  EXPECT_EQ(cleanRel(" x / y "), (std::vector<std::string>{"x", "y"}));
  std::string many;
  // 33 names is one over the limit, and the 32 built next is the largest depth accepted.
  for (int i = 0; i < 33; i++) many += "p/";
  std::string max;
  for (int i = 0; i < 32; i++) max += "p/";
  EXPECT_EQ(cleanRel(max).size(), 32u);
  for (std::string bad : {many, std::string("a//b"), std::string("a/.hidden"), std::string("a/../b")})
    EXPECT_EQ(errOf([&] { cleanRel(bad); }), "E:badName:") << bad;
}

}  // namespace
}  // namespace th
