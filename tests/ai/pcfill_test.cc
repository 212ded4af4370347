/*
 * Checks which files a caption batch offers, to whom and in what order. The fixture puts finished
 * entries straight into the process-wide index and fixes the clock; the test then turns a device
 * into an ownership check with aiOwnerOf and hands that to aiFillPending. Naming a PC in that call
 * also leases the returned files, so later calls see fewer items until the leases are reset.
 * Index, leases and clock outlive a test, which is why the fixture resets them before and after.
 */
#include "ai/pcfill.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <shared_mutex>

#include "ai/lease.h"
#include "ai/scope.h"
#include "base/clock.h"
#include "files/index.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kNow = 1'800'000'000;

// The base folder holds the owner's root and two members' folders; entries are made in the
// index only (no file is read).
struct PcWork : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  TestClock clk{kNow};
  std::string base = disk.path() + "/base", owner = base + "/owner", amy = base + "/amy", ben = owner + "/ben";
  Device admin{.ID = "pcO", .Name = "o", .Role = "admin"}, amyPc{.ID = "pcA", .Name = "a", .Role = "guest"};

  PcWork() {
    setClock(&clk);
    idxResetForTest();
    aiLeaseResetForTest();
    for (auto& d : {owner, amy, ben}) fs::create_directories(d);
    amyPc.User = "ua";
    amyPc.Folder = amy;
    mutate([&](State& s) {
      s.Base = base;
      s.owner().Root = owner;
      s.Users = {User{.ID = "ua", .Folder = amy}, User{.ID = "ub", .Folder = ben}};
    });
    idxLoad();
  }
  // The body runs before the members are destroyed, so the global clock pointer is cleared while
  // clk still exists.
  ~PcWork() override {
    idxResetForTest();
    aiLeaseResetForTest();
    setClock(nullptr);
  }
  // capTry is the Unix time of the last failed try, 0 for none. redo holds the string a caller
  // must pass as third argument of aiFillPending to be offered a captioned file again; man marks a
  // caption typed by hand, which stays out even then.
  void put(const std::string& path, const std::string& kind, int64_t time, const std::string& caption = "",
           int64_t capTry = 0, bool no = false, const std::string& redo = "", bool man = false) {
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = fs::path(path).filename();
    e->Kind = kind;
    e->MTime = time;
    e->Caption = caption;
    e->CapTry = capTry;
    e->CapNo = no;
    e->CapRedo = redo;
    e->CapMan = man;
    std::unique_lock l(idx().mu);
    idx().entries[path] = e;
  }
  static std::vector<std::string> paths(const AiFillBatch& b) {
    std::vector<std::string> out;
    for (auto& t : b.items) out.push_back(t.entry.Path);
    return out;
  }
};

TEST_F(PcWork, WhoseFilesAndWhichOnes) {
  put(owner + "/new.jpg", "image", 300);
  put(owner + "/old.jpg", "image", 100);
  put(base + "/shared.png", "image", 200);               // the base folder is the owner's too
  put(amy + "/amy.jpg", "image", 400);                   // a member's folder is not
  put(ben + "/ben.jpg", "image", 500);                   // nor one inside the owner's root
  put(owner + "/.tarnhold-trash/t.jpg", "image", 600);   // private
  // One second short of 7 days, so still held back; retry.jpg below is at exactly 7 days and
  // already counts as due.
  put(owner + "/failed.jpg", "image", 700, "", kNow - 7 * 86400 + 1);
  put(owner + "/retry.jpg", "image", 50, "", kNow - 7 * 86400);
  put(owner + "/refused.jpg", "image", 800, "", 0, true);
  put(owner + "/done.jpg", "image", 900, "a caption");
  put(owner + "/redo.jpg", "image", 950, "old", 0, false, "mac:m");
  put(owner + "/redo-hand.jpg", "image", 960, "by hand", 0, false, "mac:m", true);
  put(owner + "/song.mp3", "audio", 990);
  put(owner + "/notes.txt", "file", 995);

  AiFillBatch b = aiFillPending(aiOwnerOf(admin), 20, "", false);
  // Newest first by MTime: 300, 200, 100, 50.
  EXPECT_EQ(paths(b), (std::vector<std::string>{owner + "/new.jpg", base + "/shared.png", owner + "/old.jpg",
                                                owner + "/retry.jpg"}));
  EXPECT_EQ(b.total, 4);
  EXPECT_TRUE(b.items[0].lease.empty());  // no device named: nothing leased
  EXPECT_FALSE(aiLeased(owner + "/new.jpg"));

  b = aiFillPending(aiOwnerOf(admin), 20, "mac:m", false);
  EXPECT_EQ(b.total, 5);
  EXPECT_EQ(paths(b).back(), owner + "/redo.jpg");  // after every file without a caption
  EXPECT_EQ(paths(aiFillPending(aiOwnerOf(amyPc), 20, "", false)), (std::vector<std::string>{amy + "/amy.jpg"}));
  Device noFolder{.ID = "x", .Role = "guest"};
  EXPECT_EQ(aiFillPending(aiOwnerOf(noFolder), 20, "", false).total, 0);

  // Leased files are skipped and still counted; n bounds the batch.
  b = aiFillPending(aiOwnerOf(admin), 2, "", false, "pc1");
  ASSERT_EQ(paths(b), (std::vector<std::string>{owner + "/new.jpg", base + "/shared.png"}));
  EXPECT_TRUE(aiLeased(owner + "/new.jpg"));
  b = aiFillPending(aiOwnerOf(admin), 20, "", false, "pc2");
  EXPECT_EQ(paths(b), (std::vector<std::string>{owner + "/old.jpg", owner + "/retry.jpg"}));
  EXPECT_EQ(b.total, 4);

  // A failed try is offered again once 7 days have passed.
  aiLeaseResetForTest();
  // This second brings failed.jpg to exactly 7 days after its try, so it joins the four files
  // counted above.
  clk.advance(std::chrono::seconds(1));
  EXPECT_EQ(aiFillPending(aiOwnerOf(admin), 20, "", false).total, 5);
}

TEST(PcFileKey, FirstEightBytesOfTheHash) {
  // Sixteen hex digits spell eight bytes. The literal pins the format of the key: another hash or
  // length would fail here, while the two lines below would still pass.
  EXPECT_EQ(aiFileKey(""), "e3b0c44298fc1c14");
  EXPECT_EQ(aiFileKey("/a/b.jpg"), aiFileKey("/a/b.jpg"));
  EXPECT_NE(aiFileKey("/a/b.jpg"), aiFileKey("/a/c.jpg"));
}

}  // namespace
