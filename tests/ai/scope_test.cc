#include "ai/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <shared_mutex>

#include "ai/house.h"
#include "ai/lease.h"
#include "base/clock.h"
#include "base/json.h"
#include "files/index.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/video_list.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 24 * 3600;

// A household on disk: the owner's root inside the base folder, members without consent, with
// the whole folder, with two sub-folders of which one is gone, one whose folder is a link, one
// whose folder is a dangling link, and a child's folder under the owner's root.
struct Scopes : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  TestClock clk{kNow};
  std::string base = disk.path() + "/base", owner = base + "/owner";
  std::string none = base + "/none", whole = base + "/whole", sub = base + "/sub", kid = owner + "/kid";
  std::string real = disk.path() + "/elsewhere/lin", link = disk.path() + "/lin";

  Scopes() {
    setClock(&clk);
    idxResetForTest();
    aiLeaseResetForTest();
    for (auto& d : {owner, none, whole, sub + "/trip", sub + "/other", kid, real}) fs::create_directories(d);
    fs::create_symlink(real, link);
    fs::create_symlink(disk.path() + "/nowhere", disk.path() + "/dangle");
    mutate([&](State& s) {
      s.Base = base;
      s.owner().Root = owner;
      s.Users = {User{.ID = "u1", .Folder = none},
                 User{.ID = "u2", .Folder = whole, .AICap = true},
                 User{.ID = "u3", .Folder = sub, .AICap = true, .AIDirs = {"gone", "trip", "../none", "/etc"}},
                 User{.ID = "u4", .Folder = link, .AICap = true},
                 User{.ID = "u5", .Folder = disk.path() + "/dangle", .AICap = true, .AIDirs = {"x"}},
                 User{.ID = "u6", .Folder = kid}};
    });
  }
  ~Scopes() override {
    idxResetForTest();
    aiLeaseResetForTest();
    setClock(nullptr);
  }
  static void ownerConsents(bool on) {
    mutate([&](State& s) { s.owner().AICap = on; });
  }
  // An index entry; the file exists on disk as well when `onDisk`.
  static std::shared_ptr<IdxEntry> put(const std::string& path, std::function<void(IdxEntry&)> set = nullptr,
                                       bool onDisk = false) {
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = path.substr(path.rfind('/') + 1);
    std::string ext = e->Name.substr(e->Name.rfind('.') + 1);
    e->Kind = ext == "jpg" ? "image" : ext == "mp4" ? "video" : "file";
    e->MTime = kNow - 1000;
    if (set) set(*e);
    if (onDisk) {
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << "x";
    }
    std::unique_lock l(idx().mu);
    idx().entries[path] = e;
    return e;
  }
  static std::shared_ptr<IdxEntry> get(const std::string& path) {
    std::shared_lock l(idx().mu);
    return idx().entries.at(path);
  }
};

TEST_F(Scopes, FollowConsentFolderChoicesAndPrivateFolders) {
  ownerConsents(true);
  HouseScopes sc = houseScopes();
  struct Case {
    std::string path;
    bool allowed;
  } cases[] = {
      {owner + "/a.jpg", true},
      {base + "/loose.jpg", true},  // the base folder comes with the owner's full consent
      {none + "/a.jpg", false},
      {whole + "/deep/er/a.jpg", true},
      {sub + "/trip/a.jpg", true},  // the chosen sub-folder gets through the base folder's consent
      {sub + "/other/a.jpg", false},
      {sub + "/a.jpg", false},
      {kid + "/a.jpg", false},      // a member folder under the owner root keeps its own choice
      {link + "/a.jpg", true},
      {real + "/a.jpg", true},      // the same folder by its resolved spelling
      {whole + "/.tarnhold-trash/a.jpg", false},
      {whole + "/x/.tarnhold-vault/a.jpg", false},
      {whole + "/.tarnhold-vaulted/a.jpg", true},
      {whole + "/../none/a.jpg", false},
      {whole + "//a.jpg", true},
      {whole + "/./a.jpg", true},
      {whole + "/x/../.tarnhold-trash/a.jpg", false},
      {whole + "/.tarnhold-trash/../a.jpg", true},  // judged by its clean form
      {disk.path() + "/other/a.jpg", false},
      {disk.path() + "/dangle/x/a.jpg", false},
  };
  for (auto& c : cases) EXPECT_EQ(houseAllowed(c.path, sc.allowed, sc.denied), c.allowed) << c.path;

  // Dropped choices: the deleted sub-folder, one outside the folder, an absolute one.
  for (auto& gone : {sub + "/gone", none, std::string("/etc"), sub + "/etc"})
    EXPECT_EQ(std::count(sc.allowed.begin(), sc.allowed.end(), gone), 0) << gone;
  EXPECT_TRUE(housePrivatePath(".tarnhold-trash"));
  EXPECT_TRUE(housePrivatePath("/a/.tarnhold-vault"));
  EXPECT_FALSE(housePrivatePath("/a/x.tarnhold-vault/b"));
}

TEST_F(Scopes, ChoicesThatLeaveNothing) {
  // Without the owner's consent and with every chosen sub-folder gone, the member is out
  // although the consent stays on.
  fs::remove_all(sub + "/trip");
  HouseScopes sc = houseScopes();
  EXPECT_FALSE(houseAllowed(sub + "/trip/a.jpg", sc.allowed, sc.denied));
  EXPECT_FALSE(houseAllowed(owner + "/a.jpg", sc.allowed, sc.denied));
  EXPECT_TRUE(houseAllowed(whole + "/a.jpg", sc.allowed, sc.denied));

  // Nobody agrees: empty scopes, nothing waiting, nothing in scope.
  mutate([&](State& s) {
    for (User& u : s.Users) u.AICap = false;
  });
  put(whole + "/a.jpg");
  sc = houseScopes();
  EXPECT_TRUE(sc.allowed.empty());
  HousePending p = housePending(10, true);
  EXPECT_TRUE(p.paths.empty());
  EXPECT_EQ(p.total, 0);
  houseCounts c = houseCountAll();
  EXPECT_EQ(c.indexed, 1);
  EXPECT_EQ(c.inScope, 0);
}

TEST_F(Scopes, TopFolders) {
  std::vector<std::string> allowed = {"/h/a", "/"};
  EXPECT_EQ(houseTopDir("/h/a/x.jpg", allowed), "/h/a");
  EXPECT_EQ(houseTopDir("/h/a/one/x.jpg", allowed), "/h/a/one");
  EXPECT_EQ(houseTopDir("/h/a/one/two/three/x.jpg", allowed), "/h/a/one/two");
  EXPECT_EQ(houseTopDir("/h/b/one/two/x.jpg", allowed), "/h/b");
  EXPECT_EQ(houseTopDir("/h/b/x.jpg", {"/h/a"}), "/h/b");
}

TEST_F(Scopes, PendingAndCountsOnOneIndex) {
  ownerConsents(true);
  const std::string text = std::string(25, 'w');
  put(whole + "/p-old.jpg", [](IdxEntry& e) { e.Taken = kNow - 300; });
  put(whole + "/p-new.jpg", [](IdxEntry& e) { e.MTime = kNow - 10; });         // newest by its file time
  put(whole + "/p-mid.jpg", [](IdxEntry& e) { e.Taken = kNow - 100; e.MTime = kNow; });
  put(whole + "/try6.jpg", [](IdxEntry& e) { e.CapTry = kNow - 6 * kDay; });
  put(whole + "/try7.jpg", [](IdxEntry& e) { e.CapTry = kNow - 7 * kDay; e.Taken = kNow - 400; });
  put(whole + "/refused.jpg", [](IdxEntry& e) { e.CapNo = true; e.Taken = kNow - 500; });
  put(whole + "/done.jpg", [](IdxEntry& e) { e.Caption = "a cat"; });
  put(whole + "/leased.jpg", [](IdxEntry& e) { e.Taken = kNow; });
  put(whole + "/notes.txt", [&](IdxEntry& e) { e.Text = text; e.Taken = kNow - 1; });
  put(whole + "/short.txt", [](IdxEntry& e) { e.Text = "too short"; });
  put(whole + "/.tarnhold-trash/t.jpg");
  put(none + "/n.jpg");
  for (auto& d : {"/a/b/c", "/a/b/d", "/e", "/f/g"}) put(owner + d + "/x.jpg", [](IdxEntry& e) { e.MTime = 1; });
  put(owner + "/a/b/c/y.jpg", [](IdxEntry& e) { e.MTime = 1; });
  put(owner + "/a/b/d/y.jpg", [](IdxEntry& e) { e.MTime = 1; });
  put(owner + "/e/y.jpg", [](IdxEntry& e) { e.MTime = 1; });
  ASSERT_TRUE(aiLeaseTake(whole + "/leased.jpg", "pc"));

  HousePending p = housePending(5, false);
  EXPECT_EQ(p.paths, (std::vector<std::string>{whole + "/p-new.jpg", whole + "/p-mid.jpg", whole + "/p-old.jpg",
                                               whole + "/try7.jpg", whole + "/refused.jpg"}));
  EXPECT_EQ(p.total, 12);
  p = housePending(2, true);
  EXPECT_EQ(p.paths, (std::vector<std::string>{whole + "/notes.txt", whole + "/p-new.jpg"}));
  EXPECT_EQ(p.total, 13);

  houseCounts c = houseCountAll();  // documents count without the switch, leases play no part
  EXPECT_EQ(c.indexed, 17);
  EXPECT_EQ(c.inScope, 16);
  EXPECT_EQ(c.done, 1);
  EXPECT_EQ(c.retry, 1);
  EXPECT_EQ(c.refused, 1);
  EXPECT_EQ(toJson(c)["where"], parseJson(R"([{"dir":")" + whole + R"(","n":8},{"dir":")" + owner +
                                          R"(/a/b","n":4},{"dir":")" + owner + R"(/e","n":2}])"));

  // A day later the 6-day-old failure waits again and no longer counts as a retry (and the
  // lease has run out).
  clk.advance(std::chrono::seconds(kDay));
  EXPECT_EQ(housePending(0, false).total, 14);
  EXPECT_EQ(houseCountAll().retry, 0);
}

TEST_F(Scopes, VideosAreTakenOnlyWithAThumbnail) {
  const std::string ff = findFFmpeg();
  if (ff.empty()) GTEST_SKIP() << "no ffmpeg";
  ownerConsents(true);
  auto video = [&](const std::string& name, int64_t taken, bool onDisk) {
    put(whole + "/" + name, [&](IdxEntry& e) { e.Taken = taken; }, onDisk);
    return whole + "/" + name;
  };
  const std::string ready = video("ready.mp4", kNow - 4, true), none = video("none.mp4", kNow - 1, true),
                    pending = video("pending.mp4", kNow - 2, true), gone = video("gone.mp4", kNow - 3, false);
  auto keyOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return thumbDir("v") + "/" + fileKey(path, st);
  };
  std::ofstream(keyOf(ready) + ".jpg") << "\xFF\xD8\xFF";
  std::ofstream(keyOf(none) + ".none") << dumpJson(Json{{"tries", 3}, {"at", kNow}, {"ff", ff}});

  EXPECT_EQ(housePending(0, false).total, 4);
  EXPECT_EQ(get(none)->CapTry, 0);  // a count alone marks nothing

  HousePending p = housePending(10, false);
  EXPECT_EQ(p.paths, std::vector<std::string>{ready});
  EXPECT_EQ(p.total, 3);  // the video without a thumbnail left; the pending and vanished ones stay
  EXPECT_EQ(get(none)->CapTry, kNow);
  EXPECT_EQ(get(pending)->CapTry, 0);
  EXPECT_EQ(get(gone)->CapTry, 0);
  EXPECT_EQ(housePending(10, false).total, 3);

  // Photos around them: a listing stops at the n-th file, and a video past that point is
  // neither offered nor marked.
  for (auto& [name, taken] : {std::pair{"p0.jpg", kNow}, {"p5.jpg", kNow - 5}, {"p6.jpg", kNow - 6}})
    put(whole + "/" + name, [t = taken](IdxEntry& e) { e.Taken = t; });
  const std::string late = video("late.mp4", kNow - 7, true);
  std::ofstream(keyOf(late) + ".none") << dumpJson(Json{{"tries", 3}, {"at", kNow}, {"ff", ff}});
  EXPECT_EQ(housePending(2, false).paths, (std::vector<std::string>{whole + "/p0.jpg", ready}));
  p = housePending(4, false);
  EXPECT_EQ(p.paths, (std::vector<std::string>{whole + "/p0.jpg", ready, whole + "/p5.jpg", whole + "/p6.jpg"}));
  EXPECT_EQ(p.total, 7);
  EXPECT_EQ(get(late)->CapTry, 0);
  p = housePending(5, false);
  EXPECT_EQ(p.paths.size(), 4u);
  EXPECT_EQ(p.total, 6);
  EXPECT_EQ(get(late)->CapTry, kNow);
}

}  // namespace
