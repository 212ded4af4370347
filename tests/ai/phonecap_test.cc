/*
 * Follows a phone's photos from item to stored caption. aiBackupFind turns an item into a
 * backed-up file, through the recorded asset path or by name and month; aiClaim leases such files
 * to the phone; aiBackupSave stores the captions and ends the claim. The last test runs claims and
 * uploads against PC batches on several threads to check the order of locks. Index, leases, device
 * register and album store are shared by the whole process, so they are reset before use and the
 * clock must be put back.
 */
#include "ai/phonecap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <shared_mutex>
#include <thread>

#include "ai/devstore.h"
#include "ai/devreg.h"
#include "ai/house.h"
#include "ai/lease.h"
#include "ai/pcfill.h"
#include "base/clock.h"
#include "files/bkdirs.h"
#include "files/index.h"
#include "media/albums.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/localtime.h"
#include "support/tempdir.h"
#include "support/wait.h"

using namespace th;
namespace fs = std::filesystem;

namespace {


// The owner's phone "ph1" and a second phone "ph2", the owner's root with its iPhone backup.
struct PhoneCaptions : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  TestClock clk{test::localUnix(2026, 6, 1, 12, 0)};
  std::string root = disk.path() + "/owner", bdir;
  Device ph1{.ID = "ph1", .Name = "Amy's iPhone", .Role = "admin"}, ph2{.ID = "ph2", .Name = "Old iPhone", .Role = "admin"};

  PhoneCaptions() {
    setClock(&clk);
    idxResetForTest();
    aiLeaseResetForTest();
    aiDevsResetForTest();
    albumsResetForTest();
    fs::create_directories(root);
    mutate([&](State& s) {
      s.owner().Root = root;
      s.Devices = {ph1, ph2};
    });
    bdir = phoneBackupDir(root, "iphone");
  }
  ~PhoneCaptions() override {
    clk.advance(std::chrono::seconds(61));  // the register's save waits on this clock
    // clk is a member and is destroyed after this body, so no thread may still be sleeping on it.
    // The wait also has to come before setClock(nullptr).
    EXPECT_TRUE(test::eventually([&] { return clk.sleepers() == 0; }));
    idxResetForTest();
    aiLeaseResetForTest();
    albumsResetForTest();
    setClock(nullptr);
  }
  // The default content is four bytes long, in step with Size and ESize in item().
  std::string photo(const std::string& month, const std::string& name, const std::string& bytes = "jpeg") {
    const std::string p = bdir + "/" + month + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << bytes;
    return p;
  }
  // rel is relative to the owner's root. The album mutex stays held until the assignment is done,
  // since the record lives in the shared album store.
  void record(const Device& d, const std::string& asset, const std::string& rel) {
    std::lock_guard l(albumMu());
    albLoadLocked("@owner").Sources[d.ID].Assets[asset] = rel;
  }
  // Gives an empty string when the phone has no record for the asset.
  std::string recorded(const Device& d, const std::string& asset) {
    std::lock_guard l(albumMu());
    auto& src = albLoadLocked("@owner").Sources[d.ID];
    auto it = src.Assets.find(asset);
    return it == src.Assets.end() ? "" : it->second;
  }
  static aiCapItem item(std::string id, std::string name, int64_t time, std::string caption = "",
                        std::string ename = "") {
    return aiCapItem{.ID = std::move(id), .Name = std::move(name), .Size = 4, .EName = std::move(ename),
                     .ESize = 4, .Time = time, .Caption = std::move(caption)};
  }
  // The returned pointer keeps the entry alive after the lock is gone, even if the map gets a new
  // entry for that path meanwhile.
  static std::shared_ptr<IdxEntry> get(const std::string& path) {
    std::shared_lock l(idx().mu);
    auto it = idx().entries.find(path);
    return it == idx().entries.end() ? nullptr : it->second;
  }
};

TEST_F(PhoneCaptions, FindingTheBackedUpFile) {
  const int64_t june = test::localUnix(2026, 6, 10, 9, 0);
  const std::string direct = root + "/Camera/a.jpg";
  fs::create_directories(root + "/Camera");
  std::ofstream(direct) << "jpeg";
  record(ph1, "A", "Camera/a.jpg");
  // No file is called other.jpg, so a hit can come from the record alone.
  EXPECT_EQ(aiBackupFind(ph1, "@owner", root, item("A", "other.jpg", june)), direct);
  EXPECT_EQ(aiBackupFind(ph2, "@owner", root, item("A", "other.jpg", june)), "");  // another phone's record

  // A record that leads out of the root is searched by name instead.
  std::ofstream(disk.path() + "/x") << "jpeg";
  const std::string byName = photo("2026-06", "b.jpg");
  // The file ../x does exist, one level above the root, so the record is turned down for where it
  // leads and not for a missing file.
  record(ph1, "B", "../x");
  EXPECT_EQ(aiBackupFind(ph1, "@owner", root, item("B", "b.jpg", june)), byName);
  // The search by name also replaces the bad record with the path it found, relative to the root.
  EXPECT_EQ(recorded(ph1, "B"), fs::relative(byName, root).string());

  // The edited version comes first and is recorded with its marker.
  const std::string orig = photo("2026-06", "IMG_1.HEIC"), edited = photo("2026-06", "IMG_1-edited.HEIC");
  // Both files are on disk, so this shows that EName is preferred to Name.
  EXPECT_EQ(aiBackupFind(ph1, "@owner", root, item("C", "IMG_1.HEIC", june, "", "IMG_1-edited.HEIC")), edited);
  EXPECT_EQ(recorded(ph1, "C"), fs::relative(edited, root).string());
  (void)orig;

  // Just after midnight on the first of a month, the file may lie in the month before.
  const std::string feb = photo("2026-02", "night.jpg");
  // The item's local month is 2026-03, which has no folder here; the hit comes from 2026-02.
  EXPECT_EQ(aiBackupFind(ph1, "@owner", root, item("D", "night.jpg", test::localUnix(2026, 3, 1, 0, 10))), feb);

  // Names that lead nowhere: folders are cut, hidden and empty names are never searched.
  photo("2026-06", ".hidden");
  const std::string slashed = photo("2026-06", "b2.jpg");
  // "../x" is cut to "x", which is not in the backup, and "dir/" is cut to nothing. ".hidden" does
  // exist on disk, so its miss comes from the rule about hidden names.
  for (const char* bad : {"../x", ".hidden", "", "dir/"})
    EXPECT_EQ(aiBackupFind(ph1, "@owner", root, item("E", bad, june)), "") << bad;
  // The C++ literal stands for a\b2.jpg: a backslash ends a folder name just as a slash does.
  EXPECT_EQ(aiBackupFind(ph1, "@owner", root, item("F", "a\\b2.jpg", june)), slashed);
}

TEST_F(PhoneCaptions, ClaimsLeaseOpenFilesAndExtendOwnLeases) {
  const int64_t june = test::localUnix(2026, 6, 10, 9, 0);
  const std::string open = photo("2026-06", "open.jpg"), captioned = photo("2026-06", "cap.jpg"),
                    refused = photo("2026-06", "no.jpg"), redo = photo("2026-06", "redo.jpg");
  ASSERT_EQ(aiBackupSet(captioned, "a cat", "", "mac"), 1);
  ASSERT_EQ(aiBackupSet(refused, "", "t", "mac"), 1);
  aiMarkRefused(refused);
  // aiBackupSet creates the index entry as well; the at(redo) below would throw without it.
  ASSERT_EQ(aiBackupSet(redo, "old", "", "mac"), 1);
  {
    std::unique_lock l(idx().mu);
    // Changes a copy and swaps the pointer in the map, so a reader that already holds the old
    // entry does not see it change.
    auto e = std::make_shared<IdxEntry>(*idx().entries.at(redo));
    e->CapRedo = "iphone";
    idx().entries[redo] = e;
  }
  std::vector<aiCapItem> items = {item("open", "open.jpg", june), item("cap", "cap.jpg", june),
                                  item("no", "no.jpg", june),     item("redo", "redo.jpg", june),
                                  item("gone", "gone.jpg", june), item(std::string(201, 'i'), "open.jpg", june)};
  // Lists follow the order of the items. A missing caption or a redo request gives "ok"; a caption
  // or a refusal gives "done". "gone" has no file and the last item's ID has 201 characters, so
  // both appear in neither list.
  EXPECT_EQ(aiClaim(ph1, items), Json({{"ok", {"open", "redo"}}, {"done", {"cap", "no"}}}));
  // The two files leased by ph1 are reported to ph2 as done, next to those that need no work.
  EXPECT_EQ(aiClaim(ph2, items), Json({{"ok", Json::array()}, {"done", {"open", "cap", "no", "redo"}}}));

  // A second claim ten minutes later carries the lease 20 minutes on from there.
  clk.advance(std::chrono::minutes(10));
  EXPECT_EQ(aiClaim(ph1, {items[0]})["ok"], Json({"open"}));
  clk.advance(std::chrono::minutes(19));
  // Claimed at minute 0 and again at minute 10, the lease runs to minute 30. It is now minute 29,
  // past the 20 minutes of the first claim; the check after the next step is at minute 31.
  EXPECT_TRUE(aiLeased(open));
  EXPECT_EQ(aiFillPending([](std::string_view) { return true; }, 20, "", false, "pc").items.size(), 0u);
  clk.advance(std::chrono::minutes(2));
  EXPECT_FALSE(aiLeased(open));
  EXPECT_EQ(aiClaim(ph2, {items[0]})["ok"], Json({"open"}));

  // The same item 201 times: the limit counts items, not different files.
  std::vector<aiCapItem> many(201, items[0]);
  // The plus sign turns each lambda into a plain function pointer. Two lambdas have two different
  // types, and the loop's list needs a single one.
  for (auto* fn : {+[](const Device& d, const std::vector<aiCapItem>& v) { return aiClaim(d, v); },
                   +[](const Device& d, const std::vector<aiCapItem>& v) { return aiBackupSave(d, v, "iphone"); }}) {
    try {
      fn(ph1, many);
      ADD_FAILURE() << "201 items taken";
    } catch (const apiErr& e) {
      EXPECT_EQ(e.code, "badAction");
    }
  }
}

TEST_F(PhoneCaptions, UploadsStoreReleaseAndCount) {
  const int64_t june = test::localUnix(2026, 6, 10, 9, 0);
  const std::string mine = photo("2026-06", "mine.jpg"), manual = photo("2026-06", "manual.jpg");
  {
    IdxEntry e;
    e.Path = manual;
    e.Name = "manual.jpg";
    e.Kind = "image";
    e.Caption = "written by hand";
    e.CapMan = true;
    idxLoad();
    std::unique_lock l(idx().mu);
    idx().entries[manual] = std::make_shared<IdxEntry>(e);
  }
  ASSERT_EQ(aiClaim(ph1, {item("m", "mine.jpg", june)})["ok"], Json({"m"}));
  // Blank caption and blank tags, under the name of a file that gets a real caption in the same
  // call. The item must be left out of all counts and must not wipe that caption.
  aiCapItem spaces = item("s", "mine.jpg", june, "   ");
  spaces.Tags = " \t ";
  aiCapItem mineItem = item("m", "mine.jpg", june, "  A dog on a beach  ");
  mineItem.Tags = std::string(600, 'w');
  Json r = aiBackupSave(ph1, {mineItem, item("x", "manual.jpg", june, "mine"), item("u", "unknown.jpg", june, "c"),
                              spaces, item("", "mine.jpg", june, "no id")},
                        "iphone:Apple-FM 2");
  // Of the five items, "m" is saved, "x" is kept because a person wrote its caption, and "u" has
  // no file. The blank item and the one without an ID are not reported.
  EXPECT_EQ(r, Json({{"saved", 1}, {"kept", 1}, {"missing", {"u"}}}));
  auto e = get(mine);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Caption.str(), "A dog on a beach");
  // 600 characters were sent; tags are cut at 500.
  EXPECT_EQ(e->Tags.size(), 500u);
  EXPECT_EQ(e->CapBy, "iphone");  // a model name with a space names no model
  EXPECT_FALSE(aiLeased(mine));   // the upload ended the phone's own claim
  EXPECT_EQ(get(manual)->Caption.str(), "written by hand");
  Json list = aiDevList();
  // ph2 is a known device too, but the register lists the phone that uploaded. Its n is 1, so the
  // kept caption was not counted.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "ph1");
  EXPECT_EQ(list[0]["name"], "Amy's iPhone");
  EXPECT_EQ(list[0]["n"], 1);

  // A caption from a phone may be replaced by a later upload, unlike one written by hand, and the
  // upload needs no claim: the first one ended it.
  EXPECT_EQ(aiBackupSave(ph1, {item("m", "mine.jpg", june, "again")}, "iphone:apple-fm")["saved"], 1);
  EXPECT_EQ(get(mine)->CapBy, "iphone:apple-fm");
}

// Several PCs and a phone take, renew and post at once: the index lock is never taken while
// the lease mutex is held, so nothing waits for ever. A watchdog ends the run if it does.
TEST(DeviceWritersStress, ClaimsAndPostsAtOnce) {
  // Real time is needed here, since nothing in this test advances a test clock.
  setClock(nullptr);
  test::DataDirFixture data;
  test::TempDir disk;
  const std::string root = disk.path() + "/owner";
  const Device phone{.ID = "ph", .Name = "ph", .Role = "admin"};
  mutate([&](State& s) {
    s.owner().Root = root;
    s.Devices = {phone};
  });
  idxResetForTest();
  aiLeaseResetForTest();
  aiDevsResetForTest();
  albumsResetForTest();
  const std::string bdir = phoneBackupDir(root, "iphone") + "/2026-06";
  fs::create_directories(bdir);
  std::vector<aiCapItem> items;
  const int64_t june = test::localUnix(2026, 6, 10, 9, 0);
  for (int i = 0; i < 60; ++i) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    std::ofstream(bdir + "/" + name) << "jpeg";
    items.push_back(aiCapItem{.ID = "a" + std::to_string(i), .Name = name, .Time = june, .Caption = "c"});
    ASSERT_EQ(aiBackupSet(bdir + "/" + name, "", "", "mac"), 1);  // entries without a caption
  }

  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    // 600 waits of 100 ms make the 60 s. Looking at the flag in short steps lets the final join
    // return soon after the work ends.
    for (int i = 0; i < 600 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fprintf(stderr, "DeviceWritersStress: no progress in 60 s, a lock is held for ever\n");
      // A thread stuck on a lock can never be joined, so ending the process is the way out.
      std::abort();
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> stored{0};
  // The phone starts once every PC has had one round, so that some PC captions are stored
  // however the threads are scheduled (the phone's claims would otherwise take every file).
  std::latch firstRounds(3);
  for (int k = 0; k < 3; ++k)
    workers.emplace_back([&, k] {
      const std::string pc = "pc" + std::to_string(k);
      for (int round = 0; round < 40; ++round) {
        AiFillBatch b = aiFillPending([](std::string_view) { return true; }, 5, "mac", false, pc);
        for (auto& t : b.items) {
          // The lease mutex is let go at the end of each pass. aiBackupSet comes in a second loop,
          // so this thread does not hold the mutex when it asks for the index lock.
          std::lock_guard l(aiLeases().mu);
          ASSERT_EQ(aiLeases().byId.at(t.lease).dev, pc);
        }
        for (auto& t : b.items) {
          // Even rounds post a caption and odd rounds an empty one. Round 0 is even, so real
          // captions are posted before the phone starts.
          if (aiBackupSet(t.entry.Path, round % 2 ? "" : "pc caption", "", "mac") == 1) ++stored;
          aiLeaseRelease(t.lease, pc);
        }
        // The latch is made for three, the number of PC threads. Change both together, or the
        // phone thread waits for ever.
        if (round == 0) firstRounds.count_down();
      }
    });
  workers.emplace_back([&] {
    firstRounds.wait();
    for (int round = 0; round < 40; ++round) {
      aiClaim(phone, items);
      aiBackupSave(phone, {items[size_t(round)]}, "iphone");
      // Uploads go up from p0 to p39 while this goes down from p59 to p20, so p20 to p39 get both
      // kinds of write.
      houseSaveCaption(bdir + "/p" + std::to_string(59 - round) + ".jpg", "", "", true);
    }
  });
  for (auto& w : workers) w.join();
  // Must be set before the join below, or the watchdog would run its full time and abort.
  finished = true;
  watchdog.join();
  // The first PC to ask finds 60 files without a caption and none claimed by the phone, so at
  // least one post should be stored.
  EXPECT_GT(stored.load(), 0);
  {
    std::lock_guard l(aiLeases().mu);  // every path entry names a lease of that path
    for (auto& [path, id] : aiLeases().byPath) EXPECT_EQ(aiLeases().byId.at(id).path, path);
    // Together with the loop above, equal sizes show that no lease is left in byId without its
    // path entry.
    EXPECT_EQ(aiLeases().byPath.size(), aiLeases().byId.size());
  }
  aiDevsResetForTest();
  idxResetForTest();
  aiLeaseResetForTest();
  albumsResetForTest();
}

}  // namespace
