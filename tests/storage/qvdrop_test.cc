#include "storage/qvdrop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/fs.h"
#include "host/hostfs.h"
#include "support/env.h"
#include "support/tempdir.h"

// The drop folder's passes on the replaceable clock: items move only once two passes saw one
// size and they have been quiet for 8 s; root-owned items in the home get the home's owner.
namespace th {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kHomeUid = 4321, kOtherUid = 5432;

// Writes a file with the given time; the folders made for it get that time too, up to the
// test's drop, home or /dev/shm folder, as a player's finished transfer would leave them.
void put(const std::string& p, const std::string& data, int64_t mtime) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
  const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  auto top = [](const fs::path& q) {
    const std::string n = q.filename();
    return n == "drop" || n == "home" || n.rfind("qvdrop-", 0) == 0 || q == q.root_path();
  };
  for (fs::path q = p; !top(q); q = q.parent_path()) ::utimensat(AT_FDCWD, q.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

std::string slurp(const std::string& p) { return readFile(p).data; }

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
};
Owner ownerOfPath(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return {st.st_uid, st.st_gid};
}
mode_t modeOf(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class QVDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(drop);
    fs::create_directories(home);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(home.c_str(), kHomeUid, kHomeUid), 0);
    }
    setClock(&clk);
  }
  void TearDown() override { setClock(nullptr); }
  // A pass over the drop folder, `secs` after the last one.
  void pass(int secs = 5) {
    clk.advance(std::chrono::seconds(secs));
    last = qvDropScan(drop, home, last);
  }

  test::DataDirFixture data;
  test::TempDir tmp;
  std::string drop = tmp.path() + "/drop", home = tmp.path() + "/home";
  const int64_t t0 = now();
  TestClock clk{t0};
  QVTable last;
};

TEST_F(QVDrop, OldFileMovesAtTheSecondPassNotTheFirst) {
  put(drop + "/a.txt", "hello", t0 - 60);
  pass(0);
  EXPECT_TRUE(pathExists(drop + "/a.txt"));
  EXPECT_EQ(last.at("a.txt"), 5);
  pass();
  EXPECT_FALSE(pathExists(drop + "/a.txt"));
  EXPECT_EQ(slurp(home + "/a.txt"), "hello");
  EXPECT_TRUE(last.empty());
  if (::geteuid() == 0) {
    EXPECT_EQ(ownerOfPath(home + "/a.txt").uid, kHomeUid);
  }
  EXPECT_NE(data.readFile("tarnhold.log").find("Tarnlume 檔案快傳：收到 a.txt"), std::string::npos);
}

TEST_F(QVDrop, GrowingFileWaitsForOneSizeAndEightQuietSeconds) {
  put(drop + "/v.mp4", "abc", t0 - 60);
  pass(0);
  put(drop + "/v.mp4", "abcdef", t0 + 5);  // still being written
  pass();
  EXPECT_TRUE(pathExists(drop + "/v.mp4"));
  EXPECT_EQ(last.at("v.mp4"), 6);
  pass();  // one size twice, but written 5 s ago
  EXPECT_TRUE(pathExists(drop + "/v.mp4"));
  pass();  // 10 s quiet
  EXPECT_EQ(slurp(home + "/v.mp4"), "abcdef");
}

TEST_F(QVDrop, FolderMovesWholeDotNamesStayAndTakenNamesGetANumber) {
  put(drop + "/album/one.jpg", "1111", t0 - 60);
  put(drop + "/album/sub/two.jpg", "22", t0 - 60);
  put(drop + "/.partial", "x", t0 - 60);
  put(drop + "/video.mp4", "new", t0 - 60);
  put(home + "/video.mp4", "old", t0 - 60);
  const TreeStat t = treeStat(drop + "/album");
  struct stat a {}, s {};
  ::lstat((drop + "/album").c_str(), &a);
  ::lstat((drop + "/album/sub").c_str(), &s);
  EXPECT_EQ(t.size, a.st_size + s.st_size + 4 + 2);  // folders count with their own size
  pass(0);
  pass();
  EXPECT_EQ(slurp(home + "/album/one.jpg"), "1111");
  EXPECT_EQ(slurp(home + "/album/sub/two.jpg"), "22");
  EXPECT_FALSE(pathExists(drop + "/album"));
  EXPECT_TRUE(pathExists(drop + "/.partial"));
  EXPECT_FALSE(pathExists(home + "/.partial"));
  EXPECT_EQ(slurp(home + "/video.mp4"), "old");
  EXPECT_EQ(slurp(home + "/video (1).mp4"), "new");
  if (::geteuid() == 0) {
    EXPECT_EQ(ownerOfPath(home + "/album/sub/two.jpg").uid, kHomeUid);
  }
}

TEST_F(QVDrop, UnreadableItemIsNotRememberedAndUnreadableFolderKeepsTheTable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  put(drop + "/box/in.txt", "x", t0 - 60);
  ::chmod((drop + "/box").c_str(), 0);
  pass(0);
  EXPECT_EQ(last.count("box"), 0u);
  ::chmod((drop + "/box").c_str(), 0755);
}

// A drop folder on another file system: the move copies, modes 0664 and 0775, and the source
// goes only after the whole copy; a copy that fails leaves no part behind and the source whole.
TEST_F(QVDrop, CrossFileSystemMoveCopiesThenRemoves) {
  char tmpl[] = "/dev/shm/qvdrop-XXXXXX";
  if (!::mkdtemp(tmpl)) GTEST_SKIP() << "no /dev/shm";
  const std::string shm = tmpl;
  struct stat a {}, b {};
  ::stat(shm.c_str(), &a);
  ::stat(home.c_str(), &b);
  if (a.st_dev == b.st_dev) {
    fs::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system";
  }
  put(shm + "/pics/a.jpg", "aaaa", t0 - 60);
  put(shm + "/pics/deep/b.jpg", "bb", t0 - 60);
  ::chmod((shm + "/pics/a.jpg").c_str(), 0600);
  ::symlink("/etc/passwd", (shm + "/pics/link").c_str());
  moveTree(shm + "/pics", home + "/pics");
  EXPECT_FALSE(pathExists(shm + "/pics"));
  EXPECT_EQ(slurp(home + "/pics/deep/b.jpg"), "bb");
  EXPECT_EQ(modeOf(home + "/pics/a.jpg"), 0664u);
  EXPECT_EQ(modeOf(home + "/pics/deep"), 0775u);
  EXPECT_FALSE(pathExists(home + "/pics/link"));  // links are not copied

  // The destination cannot take the copy (a file stands where its folder would be): the
  // source stays whole.
  put(shm + "/more/x.txt", "x", t0 - 60);
  put(home + "/plain", "p", t0 - 60);
  EXPECT_THROW(moveTree(shm + "/more", home + "/plain/more"), std::system_error);
  EXPECT_EQ(slurp(shm + "/more/x.txt"), "x");
  EXPECT_EQ(slurp(home + "/plain"), "p");
  if (::geteuid() != 0) {
    put(shm + "/locked/ok.txt", "ok", t0 - 60);
    put(shm + "/locked/zz.txt", "no", t0 - 60);
    ::chmod((shm + "/locked/zz.txt").c_str(), 0);
    EXPECT_THROW(moveTree(shm + "/locked", home + "/locked"), std::system_error);
    EXPECT_FALSE(pathExists(home + "/locked"));
    EXPECT_TRUE(pathExists(shm + "/locked/ok.txt"));
  }
  fs::remove_all(shm);
}

TEST_F(QVDrop, NothingMovesWithoutTheOwnersHome) {
  put(drop + "/a.txt", "x", t0 - 60);
  test::EnvVar docker("TARNHOLD_DOCKER", "1");
  test::EnvVar dir("TARNHOLD_QV_DROP", drop.c_str());
  data.seedState(R"({"base":")" + tmp.path() + R"("})");
  EXPECT_EQ(qvDropDest(), "");  // no owner NAS account
  QVTable d, h;
  for (int i = 0; i < 3; i++) {
    clk.advance(std::chrono::seconds(5));
    qvDropPass(d, h);
  }
  EXPECT_TRUE(d.empty());
  data.seedState(R"({"base":")" + tmp.path() + R"(","ownerNas":"nobody"})");
  EXPECT_EQ(qvDropDest(), "");  // an account without a home folder
  qvDropPass(d, h);
  EXPECT_TRUE(pathExists(drop + "/a.txt"));

  data.seedState(R"({"base":")" + tmp.path() + R"(","ownerNas":"HOME"})");
  EXPECT_EQ(qvDropDest(), home);  // the base's folder named like the account, ignoring case
  for (int i = 0; i < 2; i++) {
    clk.advance(std::chrono::seconds(5));
    qvDropPass(d, h);
  }
  EXPECT_EQ(slurp(home + "/a.txt"), "x");
}

TEST_F(QVDrop, RootOwnedItemsInTheHomeAreHandedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as others";
  for (const char* n : {"got.jpg", ".hidden", "@Recycle", "#snap"}) put(home + "/" + n, "r", t0 - 60);
  put(home + "/dir/in.txt", "r", t0 - 60);
  put(home + "/theirs.txt", "o", t0 - 60);
  ASSERT_EQ(::chown((home + "/theirs.txt").c_str(), kOtherUid, kOtherUid), 0);
  QVTable h = qvFixOwner(home, {});
  EXPECT_EQ(h.count("got.jpg"), 1u);
  EXPECT_EQ(h.count("theirs.txt"), 0u);
  EXPECT_EQ(ownerOfPath(home + "/got.jpg").uid, 0u);  // first sight: waits
  clk.advance(std::chrono::seconds(5));
  h = qvFixOwner(home, h);
  EXPECT_EQ(ownerOfPath(home + "/got.jpg").uid, kHomeUid);
  EXPECT_EQ(ownerOfPath(home + "/dir/in.txt").uid, kHomeUid);
  EXPECT_EQ(modeOf(home + "/dir"), 0775u);
  EXPECT_EQ(modeOf(home + "/got.jpg"), 0664u);
  for (const char* n : {".hidden", "@Recycle", "#snap"}) EXPECT_EQ(ownerOfPath(home + "/" + n).uid, 0u) << n;
  EXPECT_EQ(ownerOfPath(home + "/theirs.txt").uid, kOtherUid);
  EXPECT_TRUE(h.empty());

  // A home that root owns has no one to hand over to.
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  put(home + "/later.jpg", "r", t0 - 60);
  QVTable keep = {{"x", 1}};
  EXPECT_EQ(qvFixOwner(home, keep), keep);
}

}  // namespace
}  // namespace th
