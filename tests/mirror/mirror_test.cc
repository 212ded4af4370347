/*
 * Runs whole backup passes with mirrorRun from a source tree under base to a second disk, then
 * reads back what was left: the copied tree, the area for old versions, the saved record, the
 * progress and the log. A test mounts dest first, because a destination on the source's own disk
 * is refused, then seeds the state, writes sources with chosen times and runs a pass. Later passes
 * follow after moving the test clock or changing files, and show what is copied, moved, kept aside
 * or left alone.
 */
#include <mutex>

#include "mirror/mirrorfixture.h"
#include "server/config.h"

namespace th::test {
namespace {

constexpr int64_t T0 = 1'760'000'000;  // source times, well before the test clock

// Drops the state in memory and loads it again, so the checks see the record as saved.
Json stored() {
  stateResetForTest();
  return LoadState()->Mirror;
}

// A label is the folder's last name; names equal but for case are numbered in list order, so the
// third becomes PHOTOS-3 with its own spelling. The bare root has no name and takes Tarnhold, and
// x: loses its colon.
TEST(MirrorRules, Labels) {
  auto l = mirrorLabels({"/a/Photos", "/b/photos", "/c/PHOTOS/", "/", "/d/x:"});
  EXPECT_EQ(l["/a/Photos"], "Photos");
  EXPECT_EQ(l["/b/photos"], "photos-2");
  EXPECT_EQ(l["/c/PHOTOS/"], "PHOTOS-3");
  EXPECT_EQ(l["/"], "Tarnhold");
  EXPECT_EQ(l["/d/x:"], "x");
  EXPECT_EQ(mirKey("base//a/./b.jpg"), "base/a/b.jpg");
  EXPECT_EQ(mirrorErrText(EFBIG), "檔案超過 4GB（FAT32 格式的硬碟放不下，請改成 exFAT 或 NTFS）");
  EXPECT_EQ(mirrorErrText(ENOSPC), "空間不夠");
  EXPECT_EQ(mirrorErrText(ENAMETOOLONG), "檔名太長");
  // EEXIST has no wording of its own here and shows the system's text.
  EXPECT_EQ(mirrorErrText(EEXIST), "file exists");
}

TEST_F(MirrorTest, DestinationRules) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  seed();
  fs::create_directories(base + "/inner");
  fs::create_directories(tmp.path() + "/sibling");
  // The folders behind mirrorInside and mirrorSameDisk exist, since a missing one would stop at
  // mirrorNoDisk. Being inside works both ways: base/inner is refused, and so is the temp folder
  // that holds it.
  struct Case {
    std::string dest, code;
  } cases[] = {
      {"", "mirrorNoDisk"},
      {"relative/dir", "mirrorNoDisk"},
      {tmp.path() + "/missing", "mirrorNoDisk"},
      {base + "/inner", "mirrorInside"},
      {tmp.path(), "mirrorInside"},
      {tmp.path() + "/sibling", "mirrorSameDisk"},
      {dest, ""},
  };
  for (auto& c : cases) EXPECT_EQ(mirrorCheckDest(c.dest), c.code) << c.dest;

  // A pass onto a refused destination records the code and copies nothing.
  seed({}, {{"dest", tmp.path() + "/sibling"}});
  writeAt(base + "/a.txt", "a", T0);
  mirrorRun();
  Json m = stored();
  EXPECT_EQ(m["lastErr"], "mirrorSameDisk");
  EXPECT_EQ(m["errAt"], clk.nowNanos() / 1'000'000'000);
  EXPECT_FALSE(m.contains("lastOk"));
  EXPECT_FALSE(fs::exists(tmp.path() + "/sibling/Tarnhold-Backup"));
  EXPECT_NE(log().find("第二份備份：mirrorSameDisk"), std::string::npos);
}

TEST_F(MirrorTest, FoldersAndFilesLeftOut) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  const std::string home = base + "/home";
  const char* was = std::getenv("HOME");
  // Copied because setenv may invalidate the text getenv returned.
  const std::string oldHome = was ? was : "";
  // With HOME inside the household, home/AppData and home/snap are left out, while the same name
  // in keep/AppData is copied.
  setenv("HOME", home.c_str(), 1);
  seed();
  for (auto rel : {".tarnhold-vault/v.bin", "keep/a.jpg", "keep/AppData/x", "home/doc.txt", "home/Documents/d.txt",
                   ".tarnhold-trash/t", "node_modules/m.js", "@eaDir/e", "#recycle/r", ".git/config",
                   "home/AppData/y", "home/snap/s", "System Volume Information/z", "keep/.DS_Store", "keep/._x",
                   "keep/.tarnhold-u.part", "keep/Thumbs.db"})
    writeAt(base + "/" + rel, "data", T0);
  fs::create_symlink(base + "/keep/a.jpg", base + "/keep/link.jpg");
  fs::create_symlink(base + "/keep", base + "/linkdir");
  // Opening a pipe nobody writes to would block, so the pass must step over it; the two links
  // above are left out as well.
  ASSERT_EQ(mkfifo((base + "/keep/pipe").c_str(), 0644), 0);
  mirrorRun();
  EXPECT_EQ(filesBelow(folder + "/base"), (std::vector<std::string>{".tarnhold-vault/v.bin", "home/Documents/d.txt",
                                                                    "home/doc.txt", "keep/AppData/x", "keep/a.jpg"}));
  // Five files of four bytes make 20, still reported after the pass, so the need is the size of
  // the household and not what remains to copy.
  EXPECT_EQ(mirrorNeed(), 5 * 4);
  if (was) setenv("HOME", oldHome.c_str(), 1);
  else unsetenv("HOME");
}

// The first pass on an ext4 disk, its progress and its record; a second pass over the
// unchanged household copies nothing.
TEST_F(MirrorTest, FirstPassOnExt4) {
  if (!mountImage("ext4", dest, 16)) GTEST_SKIP() << "an ext4 image cannot be loop-mounted here";
  seed();
  std::vector<std::string> rels;
  int64_t total = 0;
  for (int i = 0; i < 40; i++) {
    std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".jpg";
    // Sizes run from 1000 to 2443 bytes and times differ by a second with odd nanoseconds, so a
    // swapped copy or a time cut to seconds shows.
    std::string body(1000 + i * 37, char('a' + i % 26));
    writeAt(base + "/" + rel, body, T0 + i, 123'456'789);
    rels.push_back(rel);
    total += int64_t(body.size());
  }
  std::sort(rels.begin(), rels.end());
  std::vector<MirrorProg> seen;
  std::mutex mu;
  mirrorProgHook() = [&](const MirrorProg& p) {
    std::lock_guard l(mu);
    seen.push_back(p);
  };
  mirrorRun();
  // The hook refers to locals of this test and must be gone before they are.
  mirrorProgHook() = nullptr;

  EXPECT_EQ(filesBelow(folder + "/base"), rels);
  for (auto& r : rels) {
    EXPECT_EQ(readAll(copyOf(r)), readAll(base + "/" + r)) << r;
    EXPECT_EQ(mtimeNs(copyOf(r)), mtimeNs(base + "/" + r)) << r;
  }
  // Phases in order, counts and bytes rising to their totals.
  std::vector<std::string> phases;
  int lastDone = -1;
  int64_t lastBytes = -1;
  for (auto& p : seen) {
    // Repeats are folded, so a phase entered twice would appear twice in the list.
    if (phases.empty() || phases.back() != p.Phase) phases.push_back(p.Phase);
    if (p.Phase == "copy") {
      EXPECT_EQ(p.Total, 40);
      EXPECT_EQ(p.TotalBytes, total);
      EXPECT_GE(p.Done, lastDone);
      EXPECT_GE(p.DoneBytes, lastBytes);
      lastDone = p.Done;
      lastBytes = p.DoneBytes;
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"scan", "copy", "clean"}));
  EXPECT_EQ(lastDone, 40);
  EXPECT_EQ(lastBytes, total);
  MirrorProg end = mirrorProgress();
  EXPECT_FALSE(end.Running);
  EXPECT_TRUE(end.Cur.empty());
  EXPECT_EQ(end.Done, 40);

  const std::string readme = readAll(folder + "/README.txt");
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 10);
  // rfind with position 0 is a test for the start of the text.
  EXPECT_EQ(readme.rfind("這是 Tarnhold（潭赫匯所）的第二份備份。\nThis is a second copy made by Tarnhold.\n\n", 0), 0u);
  EXPECT_NE(readme.find("\n  換新電腦時，安裝 Tarnhold 後在第一次設定畫面選「從備份硬碟還原」。\n\n請不要"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((folder + "/README.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Json m = stored();
  EXPECT_EQ(m["dest"], dest);
  EXPECT_EQ(m["lastOk"], clk.nowNanos() / 1'000'000'000);
  EXPECT_EQ(m["bytes"], total);
  EXPECT_EQ(m["files"], 40);
  EXPECT_FALSE(m.contains("skipped"));
  EXPECT_FALSE(m.contains("cfgAt"));  // no key record, so no settings backup
  EXPECT_NE(log().find("第二份備份：開始（" + folder + "）"), std::string::npos);
  EXPECT_NE(log().find("第二份備份：完成，共 40 個檔案，這次複製 40 個、搬移 0 個、移到舊版本區 0 個、複製不了 0 個"),
            std::string::npos);
  EXPECT_NE(log().find("第二份備份：設定沒有備份（bad key）"), std::string::npos);

  // An unchanged inode shows the copy was left in place rather than written anew and put over it.
  ino_t before = inodeOf(copyOf(rels[0]));
  clk.advance(std::chrono::hours(1));
  mirrorRun();
  EXPECT_EQ(inodeOf(copyOf(rels[0])), before);
  EXPECT_EQ(mirrorProgress().Total, 0);
  EXPECT_NE(log().find("共 40 個檔案，這次複製 0 個、搬移 0 個、移到舊版本區 0 個、複製不了 0 個"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder + "/.tarnhold-old"));
  EXPECT_EQ(stored()["lastOk"], clk.nowNanos() / 1'000'000'000);
}

// What a second pass does with changed, moved, renamed and deleted files, old versions and
// the files a person put on the copy.
TEST_F(MirrorTest, PlanningAndOldVersions) {
  ASSERT_TRUE(mountTmpfs(dest, "16M"));
  seed();
  // One byte apart to pin the limit for recognising a move: 65536 bytes are matched by size and
  // time and renamed on the copy, 65535 are copied again and the old one set aside.
  const std::string big(65536, 'B'), small(65535, 's');
  writeAt(base + "/same.txt", "same", T0);
  writeAt(base + "/near.txt", "near", T0);
  writeAt(base + "/far.txt", "far1", T0);
  writeAt(base + "/big.bin", big, T0);
  writeAt(base + "/small.bin", small, T0);
  writeAt(base + "/c1/pair.bin", big + "1", T0 + 10);
  writeAt(base + "/c2/other.bin", big + "2", T0 + 10);
  writeAt(base + "/gone.txt", "gone", T0);
  writeAt(base + "/former/x.txt", "x", T0);
  mirrorRun();
  ASSERT_EQ(filesBelow(folder + "/base").size(), 9u);
  // A former root's folder on the copy, with an empty folder inside it; an old dated folder,
  // one with another name.
  writeAt(folder + "/Old Root/kept.txt", "k", T0);
  fs::create_directories(folder + "/Old Root/empty/deeper");
  writeAt(folder + "/.tarnhold-old/2026-02-06/base/purged.txt", "p", T0);  // 32 days before
  writeAt(folder + "/.tarnhold-old/2026-02-09/base/young.txt", "y", T0);   // 29 days and 14 h
  writeAt(folder + "/.tarnhold-old/keep/base/k.txt", "k", T0);
  writeAt(folder + "/README.txt", "my own notes");

  // The copy's time 1.9 s away counts as unchanged; 2.0 s away it is copied again.
  struct timespec t19[2] = {{T0 + 1, 900'000'000}, {T0 + 1, 900'000'000}};
  utimensat(AT_FDCWD, copyOf("near.txt").c_str(), t19, 0);
  // Old and new text are both four bytes, so the time alone gives the change away.
  writeAt(copyOf("far.txt"), "far0", T0 + 2);
  const ino_t bigIno = inodeOf(copyOf("big.bin"));
  fs::create_directories(base + "/moved");
  // A rename keeps size and modification time, which is what the next pass has to recognise the
  // file by.
  fs::rename(base + "/big.bin", base + "/moved/big.bin");
  fs::rename(base + "/small.bin", base + "/moved/small.bin");
  // Two candidates of one size and time bucket ((T0+10)/2), neither of the new name: no move.
  fs::remove(base + "/c1/pair.bin");
  fs::remove(base + "/c2/other.bin");
  writeAt(base + "/c3/third.bin", big + "3", T0 + 10);
  fs::remove(base + "/gone.txt");
  clk.advance(std::chrono::hours(2));
  mirrorRun();

  EXPECT_EQ(readAll(copyOf("near.txt")), "near");
  EXPECT_FALSE(fs::exists(oldOf("near.txt")));
  EXPECT_EQ(readAll(copyOf("far.txt")), "far1");
  EXPECT_EQ(readAll(oldOf("far.txt")), "far0");
  EXPECT_EQ(inodeOf(copyOf("moved/big.bin")), bigIno);
  EXPECT_FALSE(fs::exists(oldOf("big.bin")));
  EXPECT_EQ(readAll(copyOf("moved/small.bin")), small);
  EXPECT_EQ(readAll(oldOf("small.bin")), small);
  EXPECT_EQ(readAll(copyOf("c3/third.bin")), big + "3");
  EXPECT_TRUE(fs::exists(oldOf("c1/pair.bin")));
  EXPECT_TRUE(fs::exists(oldOf("c2/other.bin")));
  EXPECT_EQ(readAll(oldOf("gone.txt")), "gone");
  EXPECT_FALSE(fs::exists(copyOf("gone.txt")));
  EXPECT_FALSE(fs::exists(folder + "/base/c1"));  // emptied folders go
  EXPECT_FALSE(fs::exists(folder + "/.tarnhold-old/2026-02-06"));
  EXPECT_TRUE(fs::exists(folder + "/.tarnhold-old/2026-02-09/base/young.txt"));
  EXPECT_TRUE(fs::exists(folder + "/.tarnhold-old/keep/base/k.txt"));
  EXPECT_EQ(readAll(folder + "/README.txt"), "my own notes");
  EXPECT_EQ(readAll(folder + "/Old Root/kept.txt"), "k");
  EXPECT_FALSE(fs::exists(folder + "/Old Root/empty"));
  // Copied are far.txt, moved/small.bin and c3/third.bin; moved is big.bin. Five files reach the
  // old area, but the count is 4: small.bin, pair.bin, other.bin and gone.txt, without the
  // replaced version of far.txt.
  EXPECT_NE(log().find("這次複製 3 個、搬移 1 個、移到舊版本區 4 個、複製不了 0 個"), std::string::npos) << log();

  // An existing README is left as it is, even with other text; a missing one is written again.
  fs::remove(folder + "/README.txt");
  clk.advance(std::chrono::hours(14));  // the 9 February folder is now more than 30 days past
  mirrorRun();
  EXPECT_EQ(readAll(folder + "/README.txt").rfind("這是 Tarnhold", 0), 0u);
  EXPECT_FALSE(fs::exists(folder + "/.tarnhold-old/2026-02-09"));
  EXPECT_TRUE(fs::exists(folder + "/.tarnhold-old/" + today));
}

// Links planted in the copy are never followed: nothing is written outside it.
TEST_F(MirrorTest, LinksPlantedInTheCopy) {
  ASSERT_TRUE(mountTmpfs(dest, "4M"));
  seed();
  writeAt(base + "/sub/a.txt", "a1", T0);
  writeAt(base + "/b.txt", "b1", T0);
  mirrorRun();
  const std::string outside = tmp.path() + "/outside";
  fs::create_directories(outside);
  fs::remove_all(folder + "/base/sub");
  fs::create_directory_symlink(outside, folder + "/base/sub");
  fs::remove(copyOf("b.txt"));
  writeAt(outside + "/target.txt", "t");
  fs::create_symlink(outside + "/target.txt", copyOf("b.txt"));
  // Newer times make both files due for copying, so the pass really has to deal with the links.
  writeAt(base + "/b.txt", "b2", T0 + 100);
  writeAt(base + "/sub/a.txt", "a2", T0 + 100);
  mirrorRun();
  EXPECT_EQ(filesBelow(outside), (std::vector<std::string>{"target.txt"}));
  EXPECT_EQ(readAll(outside + "/target.txt"), "t");
  EXPECT_EQ(readAll(copyOf("b.txt")), "b2");
  // The link itself is replaced by a real file; a.txt can't be saved that way because its folder
  // is the link, so it is skipped and counted.
  EXPECT_FALSE(fs::is_symlink(copyOf("b.txt")));
  ASSERT_EQ(mirrorProgress().Skipped.size(), 1u);
  EXPECT_EQ(mirrorProgress().Skipped[0].rfind("base/sub/a.txt：", 0), 0u);
  EXPECT_EQ(stored()["skipped"], 1);
}

}  // namespace
}  // namespace th::test
