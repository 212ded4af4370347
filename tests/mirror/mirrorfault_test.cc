#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "mirror/mirrorfixture.h"
#include "server/config.h"
#include "support/wait.h"

namespace th::test {
namespace {

constexpr int64_t T0 = 1'760'000'000;

Json stored() {
  stateResetForTest();
  return LoadState()->Mirror;
}

// A copy that fails keeps the previous copy where it was; the pass still finishes.
TEST_F(MirrorTest, AFileTooLargeKeepsItsPreviousCopy) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  seed();
  writeAt(base + "/big.bin", std::string(200'000, '1'), T0);
  writeAt(base + "/small.txt", "s", T0);
  mirrorRun();
  ASSERT_EQ(readAll(copyOf("big.bin")), std::string(200'000, '1'));
  writeAt(base + "/big.bin", std::string(200'000, '2'), T0 + 60);
  writeAt(base + "/small.txt", "t", T0 + 60);
  clk.advance(std::chrono::hours(2));
  const std::string out = tmp.path() + "/prog.json";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child writes no file above 100,000 bytes: the copy of big.bin fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {100'000, 100'000};
    setrlimit(RLIMIT_FSIZE, &rl);
    mirrorRun();
    std::ofstream(out) << toJson(mirrorProgress()).dump();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Json prog = parseJson(readAll(out));
  EXPECT_EQ(prog["skipped"], Json::array({"base/big.bin：檔案超過 4GB（FAT32 格式的硬碟放不下，請改成 exFAT 或 NTFS）"}));
  EXPECT_EQ(readAll(copyOf("big.bin")), std::string(200'000, '1'));
  EXPECT_EQ(readAll(copyOf("small.txt")), "t");
  EXPECT_FALSE(fs::exists(oldOf("big.bin")));
  EXPECT_EQ(readAll(oldOf("small.txt")), "s");
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{"big.bin", "small.txt"}));  // no temporary left
  Json m = stored();
  EXPECT_EQ(m["skipped"], 1);
  EXPECT_EQ(m["lastOk"], clk.nowNanos() / 1'000'000'000);
}

TEST_F(MirrorTest, ADiskTooSmallOrFilling) {
  ASSERT_TRUE(mountTmpfs(dest, "1M"));
  seed();
  writeAt(base + "/huge.bin", std::string(2 << 20, 'h'), T0);
  mirrorRun();
  Json m = stored();
  EXPECT_EQ(m["lastErr"], "mirrorFull");
  EXPECT_FALSE(m.contains("lastOk"));
  EXPECT_FALSE(fs::exists(copyOf("huge.bin")));
  EXPECT_EQ(mirrorProgress().Total, 0);  // ended before copying

  // Enough room at the start; a filler takes it after the first file.
  fs::remove(base + "/huge.bin");
  for (int i = 0; i < 3; i++) writeAt(base + "/f" + std::to_string(i) + ".bin", std::string(200'000, char('0' + i)), T0);
  const std::string filler = dest + "/filler";
  mirrorProgHook() = [&](const MirrorProg& p) {
    if (p.Phase == "copy" && p.Done == 1 && !fs::exists(filler)) {
      std::ofstream f(filler, std::ios::binary);
      std::string chunk(4096, 'z');
      while (f.write(chunk.data(), chunk.size())) {
      }
    }
  };
  clk.advance(std::chrono::minutes(5));
  mirrorRun();
  mirrorProgHook() = nullptr;
  m = stored();
  EXPECT_EQ(m["lastErr"], "mirrorFull");
  EXPECT_EQ(m["errAt"], clk.nowNanos() / 1'000'000'000);
  EXPECT_FALSE(m.contains("lastOk"));
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{"f0.bin"}));
  EXPECT_FALSE(mirrorProgress().Running);

  fs::remove(filler);
  clk.advance(std::chrono::minutes(1));
  mirrorRun();
  m = stored();
  EXPECT_FALSE(m.contains("lastErr"));
  EXPECT_FALSE(m.contains("errAt"));
  EXPECT_EQ(m["lastOk"], clk.nowNanos() / 1'000'000'000);
  EXPECT_EQ(mirrorProgress().Total, 2);  // f0.bin was kept
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{"f0.bin", "f1.bin", "f2.bin"}));
}

TEST_F(MirrorTest, APauseEndsThePassBeforeTheNextFile) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  seed();
  for (int i = 0; i < 5; i++) writeAt(base + "/f" + std::to_string(i), "x", T0);
  mirrorProgHook() = [&](const MirrorProg& p) {
    if (p.Phase == "copy" && p.Done == 2) mirrorStopPass();
  };
  mirrorRun();
  mirrorProgHook() = nullptr;
  EXPECT_EQ(filesBelow(folder + "/base").size(), 2u);
  Json m = stored();
  EXPECT_FALSE(m.contains("lastOk"));
  EXPECT_FALSE(m.contains("lastErr"));
  EXPECT_FALSE(mirrorProgress().Running);
  EXPECT_EQ(log().find("第二份備份：完成"), std::string::npos);
}

// A folder whose reading fails keeps its copies, and so does a root whose disk is not mounted
// or that is empty while its copy is not.
TEST_F(MirrorTest, UnreadableFoldersAndSkippedRootsKeepTheirCopies) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  const std::string amy = tmp.path() + "/amy", disk = amy;  // the person's folder is the disk
  const std::string cy = tmp.path() + "/cy";
  if (!mountImage("ext4", disk, 8)) GTEST_SKIP() << "an ext4 image cannot be loop-mounted here";
  fs::create_directories(cy);
  seed({{"users", Json::array({{{"id", "ua"}, {"name", "Amy"}, {"folder", amy}},
                               {{"id", "uc"}, {"name", "Cy"}, {"folder", cy}}})}});
  writeAt(base + "/album/p1.jpg", "p1", T0);
  writeAt(base + "/album/deep/p2.jpg", "p2", T0);
  writeAt(base + "/top.txt", "t", T0);
  writeAt(amy + "/a.txt", "a", T0);
  mirrorRun();
  ASSERT_EQ(filesBelow(folder + "/amy"), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(mirrorSkippedRoots().empty());  // cy is empty, but it has no copy yet

  mirrorWalkFn() = [&](const std::string& root, const WalkFn& visit) {
    walkDirRoot(root, [&](const std::string& p, const DirEntry* e, int err) {
      if (p == base + "/album" && !err) {
        visit(p, e, 0);
        return visit(p, e, EIO) == WalkStep::Stop ? WalkStep::Stop : WalkStep::SkipDir;
      }
      return visit(p, e, err);
    });
  };
  unmount(disk);  // the mount point stays, empty
  writeAt(cy + "/c.txt", "c", T0);
  fs::remove(base + "/top.txt");
  clk.advance(std::chrono::hours(2));
  mirrorRun();
  EXPECT_EQ(filesBelow(folder + "/base/album"), (std::vector<std::string>{"deep/p2.jpg", "p1.jpg"}));
  EXPECT_EQ(filesBelow(folder + "/amy"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(filesBelow(folder + "/.tarnhold-old"), (std::vector<std::string>{today + "/base/top.txt"}));
  EXPECT_EQ(readAll(folder + "/cy/c.txt"), "c");
  EXPECT_EQ(mirrorSkippedRoots(), (std::vector<std::string>{amy}));
  EXPECT_NE(log().find("第二份備份：略過 " + amy + "（資料夾是空的或硬碟沒有掛上）"), std::string::npos);
  Json m = stored();
  EXPECT_EQ(m["lastOk"], clk.nowNanos() / 1'000'000'000);
  EXPECT_EQ(m["files"], 1);  // c.txt; the unreadable folder and the skipped root count in no total

  // The same disk named in /etc/fstab, unmounted, with stray files in its mount point.
  mirrorWalkFn() = walkDirRoot;
  writeAt(amy + "/stray.txt", "s", T0);
  const std::string fstab = tmp.path() + "/fstab";
  writeAt(fstab, "# test\nUUID=1234 " + disk + " ext4 defaults 0 2\n");
  ASSERT_EQ(::mount(fstab.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr), 0);
  mounted.push_back("/etc/fstab");
  clk.advance(std::chrono::hours(2));
  mirrorRun();
  EXPECT_EQ(filesBelow(folder + "/amy"), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(filesBelow(folder + "/.tarnhold-old"), (std::vector<std::string>{today + "/base/top.txt"}));
  EXPECT_EQ(mirrorSkippedRoots(), (std::vector<std::string>{amy}));
  EXPECT_EQ(filesBelow(folder + "/base/album").size(), 2u);
}

// On disks that ignore letter case two names that differ only in case keep one copy, and a
// rename that changes only the case renames the copy.
class MirrorCase : public MirrorTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(MirrorCase, NamesThatDifferOnlyInCase) {
  if (!mountImage(GetParam(), dest, 32)) GTEST_SKIP() << GetParam() << " cannot be mounted here";
  seed();
  writeAt(base + "/pics/A.jpg", "upper", T0);
  writeAt(base + "/pics/a.jpg", "lower", T0);
  writeAt(base + "/pics/b.jpg", "b", T0);
  writeAt(base + "/pics/x:y.txt", "a name the disk refuses", T0);
  mirrorRun();
  ASSERT_TRUE(fs::exists(folder + "/readme.txt")) << GetParam() << " keeps letter case here";
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{"pics/A.jpg", "pics/b.jpg"}));
  EXPECT_EQ(readAll(copyOf("pics/A.jpg")), "upper");
  auto skipped = mirrorProgress().Skipped;
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0], "base/pics/a.jpg：file exists");
  EXPECT_EQ(skipped[1].rfind("base/pics/x:y.txt：", 0), 0u);
  EXPECT_EQ(stored()["skipped"], 2);
  clk.advance(std::chrono::hours(2));
  mirrorRun();
  EXPECT_FALSE(fs::exists(folder + "/.tarnhold-old"));
  EXPECT_EQ(readAll(copyOf("pics/A.jpg")), "upper");
  EXPECT_EQ(stored()["skipped"], 2);
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{"pics/A.jpg", "pics/b.jpg"}));  // no temporary left
  fs::remove(base + "/pics/x:y.txt");

  fs::remove(base + "/pics/A.jpg");
  fs::remove(base + "/pics/a.jpg");
  writeAt(base + "/pics/c.jpg", "c", T0);
  clk.advance(std::chrono::hours(2));
  mirrorRun();
  fs::rename(base + "/pics/c.jpg", base + "/pics/C.jpg");
  clk.advance(std::chrono::hours(2));
  mirrorRun();
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{"pics/C.jpg", "pics/b.jpg"}));
  EXPECT_EQ(readAll(copyOf("pics/C.jpg")), "c");
  EXPECT_EQ(filesBelow(folder + "/.tarnhold-old"), (std::vector<std::string>{today + "/base/pics/A.jpg"}));
}

INSTANTIATE_TEST_SUITE_P(Disks, MirrorCase, ::testing::Values("vfat", "exfat"));

// A pass reports to the destination it started with only.
TEST_F(MirrorTest, ARecordGoesToItsOwnDestinationOnly) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  const std::string other = tmp.path() + "/other";
  ASSERT_TRUE(mountTmpfs(other, "4M"));
  seed();
  writeAt(base + "/a.txt", "a", T0);
  mirrorProgHook() = [&](const MirrorProg& p) {
    if (p.Phase == "copy" && p.Done == 0 && p.Cur.empty())
      mutate([&](State& s) { s.Mirror = Json{{"dest", other}}; });
  };
  mirrorRun();
  mirrorProgHook() = nullptr;
  EXPECT_EQ(stored(), (Json{{"dest", other}}));
}

// The scheduler, on the test clock; the pass it runs is replaced by one that records lastOk
// when `finish` is set.
class MirrorLoop : public MirrorTest {
 protected:
  std::atomic<int> runs{0};
  std::atomic<bool> finish{true}, hold{false};
  std::thread task;

  void start() {
    mirrorLoopQuit(false);
    chans().mirrorKick.tryTake();
    mirrorRunFn() = [this] {
      runs++;
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (finish.load()) mutate([](State& s) { s.Mirror["lastOk"] = now(); });
    };
    task = std::thread(mirrorLoop);
  }
  void TearDown() override {
    if (task.joinable()) {
      mirrorLoopQuit(true);
      hold = false;
      clk.advance(std::chrono::hours(1));
      task.join();
    }
    mirrorRunFn() = mirrorRun;
    mirrorLoopQuit(false);
    MirrorTest::TearDown();
  }
  // Moves the clock on and waits for the loop to look again and wait anew.
  void look(std::chrono::seconds d) {
    int before = mirrorLoopLooks();
    clk.advance(d);
    ASSERT_TRUE(eventually([&] { return mirrorLoopLooks() > before; }));
  }
  void sleeping() {
    ASSERT_TRUE(eventually([&] { return clk.sleepers() > 0; }));
  }
};

TEST_F(MirrorLoop, WhenPassesRun) {
  seed();
  const int looks0 = mirrorLoopLooks();
  start();
  sleeping();
  clk.advance(std::chrono::seconds(119));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(mirrorLoopLooks(), looks0);
  look(std::chrono::seconds(1));
  EXPECT_EQ(runs, 1);  // lastOk 0: due at the first look
  for (int i = 0; i < 59; i++) look(std::chrono::seconds(60));
  EXPECT_EQ(runs, 1);
  look(std::chrono::seconds(60));
  EXPECT_EQ(runs, 2);  // an hour after lastOk

  // A kick runs a pass 90 s later; kicks during the pass collapse into one further pass.
  chans().mirrorKick.wake();
  sleeping();
  clk.advance(std::chrono::seconds(89));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, 2);
  hold = true;
  clk.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return runs == 3; }));
  for (int i = 0; i < 3; i++) chans().mirrorKick.wake();
  hold = false;
  sleeping();
  int l = mirrorLoopLooks();
  clk.advance(std::chrono::seconds(90));
  ASSERT_TRUE(eventually([&] { return runs == 4 && mirrorLoopLooks() > l; }));
  look(std::chrono::seconds(60));
  look(std::chrono::seconds(60));
  EXPECT_EQ(runs, 4);

  // A pass that ends early is tried again at every look once lastOk is an hour old.
  finish = false;
  for (int i = 0; i < 60; i++) look(std::chrono::seconds(60));
  int early = runs;
  EXPECT_GT(early, 4);
  look(std::chrono::seconds(60));
  look(std::chrono::seconds(60));
  EXPECT_EQ(runs, early + 2);

  // Without the destination, or paused, no pass runs.
  fs::remove_all(dest);
  look(std::chrono::seconds(60));
  look(std::chrono::seconds(60));
  EXPECT_EQ(runs, early + 2);
  fs::create_directories(dest);
  mutate([](State& s) { s.Mirror["off"] = true; });
  look(std::chrono::seconds(60));
  look(std::chrono::seconds(60));
  EXPECT_EQ(runs, early + 2);
}

TEST_F(MirrorLoop, NoLoopInContainerModeOrOnANativeNAS) {
  seed();
  const int looks0 = mirrorLoopLooks();
  setenv("TARNHOLD_QNAP", "1", 1);
  mirrorLoop();  // returns at once
  unsetenv("TARNHOLD_QNAP");
  setenv("TARNHOLD_DOCKER", "1", 1);
  reloadStartFlags();
  mirrorLoop();
  unsetenv("TARNHOLD_DOCKER");
  reloadStartFlags();
  EXPECT_EQ(clk.sleepers(), 0);
  EXPECT_EQ(mirrorLoopLooks(), looks0);
}

}  // namespace
}  // namespace th::test
