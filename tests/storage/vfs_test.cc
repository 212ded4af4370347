/*
 * Copies and moves trees and files with vMove between local folders and SMB shares, then compares
 * the result with what lies on disk. Most checks read the folder behind the share directly, so the
 * client under test does not vouch for its own writes. The cases within a test build on one
 * another: earlier copies supply later sources, and final tree comparisons count on everything
 * left before them. The last part feeds copyTree an in-memory source tree whose entry names point
 * outside their folder, and looks for anything written beside the target.
 */
#include "storage/vfs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/clock.h"
#include "base/text.h"
#include "storage/smb/client.h"
#include "storage/vmove.h"
#include "storage/vtreefixture.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using test::tree;
using test::VTreeTest;

void write(const std::string& p, const std::string& bytes) {
  // Missing parent folders are made first, because an ofstream only creates the file itself.
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

ino_t inodeOf(const std::string& p) {
  // Zeroed first, so a path that cannot be read yields inode 0 and not stack contents.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

// The same tree copied in all four directions: a local folder leaves its hidden entries and the
// system folders of disks and NAS boxes out, a share folder brings its hidden entries, neither
// copies the program's own ".tarnhold-" names; files keep their times, folders do not. Then how
// deep a copy goes, and that it never goes into itself.
TEST_F(VTreeTest, WhatACopyTakesAndWhereItStops) {
  const std::string trip = h.owner + "/trip";
  write(trip + "/a.jpg", "AAAA");
  write(trip + "/sub/b.txt", std::string(300000, 'b'));
  // Long enough to be written by two handles at once and read ahead in blocks.
  std::string film((9 << 20) + 333, '\0');
  // 131 is odd, so the first term repeats every 256 bytes; the second shifts the pattern by one
  // every 4099 bytes. Byte 0 is therefore 0 while the byte at 1 MiB is 255 (1048576 / 4099 = 255),
  // and a block written 1 MiB out of place fails the comparison.
  for (size_t i = 0; i < film.size(); i++) film[i] = char(i * 131 + i / 4099);
  write(trip + "/film.bin", film);
  fs::create_directories(trip + "/empty");
  for (auto hidden : {".hidden", "@eaDir/x", "#recycle/y", "lost+found/z", "System Volume Information/w",
                      ".tarnhold-dl-1"})
    write(trip + "/" + hidden, "h");
  // The times are set after all writes, since creating an entry in a folder renews that folder's
  // time. The old time on "sub" makes the later check meaningful: had the copy carried it over,
  // the folder would not look less than an hour old.
  setMtime(trip + "/a.jpg", 1600000000);
  setMtime(trip + "/sub/b.txt", 1600000100);
  setMtime(trip + "/sub", 1500000000);
  // tree() lists hidden names too, so equality with this map proves that none of the hidden
  // entries above arrived.
  const std::map<std::string, std::string> visible = {
      {"a.jpg", "AAAA"}, {"sub", "/"}, {"sub/b.txt", std::string(300000, 'b')}, {"empty", "/"}, {"film.bin", film}};

  // The last argument chooses between copy (true) and move (false); the result is the path of the
  // new item.
  ASSERT_EQ(vMove(h.admin, trip, "smb://ph/", true), "smb://ph/trip");
  EXPECT_EQ(tree(backing("photos", "trip")), visible);
  EXPECT_EQ(mtimeOf(backing("photos", "trip/a.jpg")), 1600000000);
  EXPECT_EQ(mtimeOf(backing("photos", "trip/sub/b.txt")), 1600000100);
  EXPECT_GT(mtimeOf(backing("photos", "trip/sub")), now() - 3600);

  // The upload left the hidden entries behind, so new ones are put straight into the folder behind
  // the share for the way back.
  put("photos", "trip/.hidden2", "H2");
  put("photos", "trip/@eaDir/t", "T");
  put("photos", "trip/.tarnhold-x.part", "P");
  // The ".part" entry is deliberately absent from this map: its name starts with the program's own
  // prefix.
  std::map<std::string, std::string> shared = visible;
  shared[".hidden2"] = "H2";
  shared["@eaDir"] = "/";
  shared["@eaDir/t"] = "T";
  // The destination folder has to exist beforehand; a missing one ends with noFolder, as a case in
  // the next test shows.
  fs::create_directories(h.owner + "/back");
  ASSERT_EQ(vMove(h.admin, "smb://ph/trip", h.owner + "/back", true), h.owner + "/back/trip");
  EXPECT_EQ(tree(h.owner + "/back/trip"), shared);
  EXPECT_EQ(mtimeOf(h.owner + "/back/trip/a.jpg"), 1600000000);
  EXPECT_GT(mtimeOf(h.owner + "/back/trip/sub"), now() - 3600);

  // First between two shares of one server seen through a single network folder, then between two
  // separate network folders. Both must carry the same entries as the download did.
  ASSERT_EQ(vMove(h.admin, "smb://all/photos/trip", "smb://all/Music/", true), "smb://all/Music/trip");
  EXPECT_EQ(tree(backing("Music", "trip")), shared);
  ASSERT_EQ(vMove(h.admin, "smb://ph/trip", "smb://gu/", true), "smb://gu/trip");
  EXPECT_EQ(tree(backing("guest", "trip")), shared);
  EXPECT_EQ(mtimeOf(backing("guest", "trip/sub/b.txt")), 1600000100);

  // 41 levels, the top included, copy; one more fails after the upper levels were copied.
  // The levels are the top folder, the folders "d" below it and the file at the bottom.
  auto nest = [&](const std::string& top, int levels) {
    // The top folder and the leaf take two levels, so the loop adds levels - 2 folders: for 41 it
    // runs from 2 to 40 and appends 39 times "/d". The returned path is relative to the owner's
    // folder, so it can be appended to any copy's root.
    std::string p = top;
    for (int i = 2; i < levels; i++) p += "/d";
    write(p + "/leaf.txt", "L");
    return p.substr(h.owner.size() + 1);
  };
  const std::string ok = nest(h.owner + "/ok", 41);
  ASSERT_EQ(vMove(h.admin, h.owner + "/ok", "smb://ph/", true), "smb://ph/ok");
  EXPECT_EQ(test::readFile(backing("photos", ok + "/leaf.txt")), "L");
  const std::string deep = nest(h.owner + "/deep", 42);
  fs::create_directories(h.owner + "/into");
  EXPECT_EQ(test::apiCode([&] { vMove(h.admin, h.owner + "/deep", h.owner + "/into", true); }), "tooDeep");
  // The lowest "d" is level 41 and was still made; the leaf would be level 42 and is missing.
  EXPECT_TRUE(fs::is_directory(h.owner + "/into/" + deep));
  EXPECT_FALSE(fs::exists(h.owner + "/into/" + deep + "/leaf.txt"));

  // A folder is never copied into itself or below itself, locally or on a share.
  write(h.owner + "/t/sub/x.txt", "x");
  put("photos", "t/sub/x.txt", "x");
  // Taken before the refused copies, so that a folder created before the refusal would show up as
  // a difference.
  const auto localBefore = tree(h.owner + "/t"), shareBefore = tree(backing("photos", "t"));
  struct Case {
    std::string src, dst;
  };
  // The last pair names the share through the whole-server folder and ends in a slash, so the
  // check cannot rest on comparing the raw strings of one spelling.
  for (const Case& c : std::vector<Case>{{h.owner + "/t", h.owner + "/t"},
                                         {h.owner + "/t", h.owner + "/t/sub"},
                                         {"smb://ph/t", "smb://ph/t"},
                                         {"smb://ph/t", "smb://ph/t/sub"},
                                         {"smb://all/photos/t", "smb://all/photos/t/sub/"}}) {
    EXPECT_EQ(test::apiCode([&] { vMove(h.admin, c.src, c.dst, true); }), "moveInto") << c.src << " -> " << c.dst;
  }
  EXPECT_EQ(tree(h.owner + "/t"), localBefore);
  EXPECT_EQ(tree(backing("photos", "t")), shareBefore);
}


// Free names on a share, then copies and moves in the order the checks run: the source first,
// then the destination.
TEST_F(VTreeTest, FreeNamesAndCopyAndMoveCases) {
  // Each file contains its own name, so the final trees tell which source every result came from,
  // whatever it is called by then.
  for (auto n : {"f.txt", "g.txt", "h.txt", "mv.txt"}) put("photos", n, n);
  fs::create_directories(backing("photos", "dir"));
  ::chmod(backing("photos", "dir").c_str(), 0777);
  write(h.owner + "/m.txt", "M");
  write(h.owner + "/shared/s.txt", "S");
  write(h.owner + "/nodl/n.txt", "N");
  // The first share lets the person write, which leaves its root as the reason for refusing the
  // move; the second forbids downloads, which must stop even a copy.
  mutate([&](State& s) {
    s.Shares = {Share{.ID = "s1", .Path = h.owner + "/shared", .From = "@owner", .To = "ua", .Perm = "rw"},
                Share{.ID = "s2", .Path = h.owner + "/nodl", .From = "@owner", .To = "ua", .Perm = "ro", .NoDL = true}};
    for (auto& dv : s.Devices) dv.CanUpload = true;
    for (auto& u : s.Users) u.CanUpload = true;
  });
  // vMove is handed this very object, so the flag is set here as well as on the devices in the
  // state.
  h.devA.CanUpload = true;
  // Noted before the move, to tell a rename from a copy followed by a removal.
  const ino_t mvInode = inodeOf(backing("photos", "mv.txt"));

  // New items take the first free name; freeName only looks.
  put("photos", "f/a.tar.gz", "1");
  put("photos", "f/.profile", "1");
  put("photos", "f/x", "1");
  put("photos", "f/x (1)", "1");
  const vfs folder = smbV(parseSMBPath(h.admin, "smb://ph/f"));
  // The number goes before the last dot: "a.tar.gz" becomes "a.tar (1).gz", and ".profile", whose
  // only dot comes first, gets it in front. "x" and "x (1)" are both taken, so the count goes on
  // to 2.
  for (auto [want, got] : std::vector<std::pair<std::string, std::string>>{
           {"a.tar (1).gz", "a.tar.gz"}, {" (1).profile", ".profile"}, {"x (2)", "x"}, {"new.txt", "new.txt"}})
    EXPECT_EQ(folder.freeName(got), want) << got;
  // The folder would otherwise turn up in the final comparison of the whole share.
  fs::remove_all(backing("photos", "f"));

  struct Case {
    const Device* d;
    std::string src, dst;
    bool copy;
    std::string want;  // the new path, or "!code"
  };
  const std::vector<Case> cases = {
      {&h.admin, "smb://ph/f.txt", "smb://ph/", true, "smb://ph/f (1).txt"},
      {&h.admin, "smb://ph/f.txt", "smb://ph/", false, "!moveInto"},
      {&h.admin, "smb://ph/mv.txt", "smb://ph/dir", false, "smb://ph/dir/mv.txt"},
      {&h.admin, "smb://all/photos/g.txt", "smb://all/Music/", false, "smb://all/Music/g.txt"},
      {&h.admin, "smb://ph/h.txt", "smb://gu/", false, "smb://gu/h.txt"},
      {&h.admin, h.owner + "/m.txt", "smb://ph/", false, "smb://ph/m.txt"},
      {&h.admin, "smb://ph/", "smb://gu/", true, "!protected"},
      {&h.admin, "smb://all/photos", "smb://gu/", true, "!protected"},
      {&h.admin, "smb://all/", "smb://gu/", true, "!protected"},
      {&h.admin, "smb://all/photos/", "smb://all/", false, "!protected"},
      {&h.devA, h.owner + "/shared", h.a, false, "!protected"},
      {&h.devA, h.owner + "/shared", h.a, true, h.a + "/shared"},
      {&h.devA, h.owner + "/nodl/n.txt", h.a, true, "!noDownload"},
      {&h.admin, "smb://ph/f.txt", "smb://all/", true, "!badAction"},
      {&h.admin, "smb://ph/f.txt", h.owner + "/none", true, "!noFolder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d->ID + " " + c.src + " -> " + c.dst + (c.copy ? " copy" : " move"));
    // The mark is stripped before comparing, so "!moveInto" expects the code "moveInto".
    if (c.want[0] == '!') {
      EXPECT_EQ(test::apiCode([&] { vMove(*c.d, c.src, c.dst, c.copy); }), c.want.substr(1));
    } else {
      // apiCode gives an empty string when nothing was thrown, so success is checked first and the
      // returned path after it.
      std::string got;
      EXPECT_EQ(test::apiCode([&] { got = vMove(*c.d, c.src, c.dst, c.copy); }), "");
      EXPECT_EQ(got, c.want);
    }
  }
  // Only "f (1).txt", "dir/mv.txt" and "m.txt" are new; the moved sources are gone and the refused
  // rows left nothing behind.
  EXPECT_EQ(tree(backing("photos")),
            (std::map<std::string, std::string>{
                {"f.txt", "f.txt"}, {"f (1).txt", "f.txt"}, {"dir", "/"}, {"dir/mv.txt", "mv.txt"}, {"m.txt", "M"}}));
  // The same inode means that the move within one share renamed the file and did not write it
  // anew.
  EXPECT_EQ(inodeOf(backing("photos", "dir/mv.txt")), mvInode);
  EXPECT_EQ(tree(backing("Music")), (std::map<std::string, std::string>{{"g.txt", "g.txt"}}));
  EXPECT_EQ(tree(backing("guest")), (std::map<std::string, std::string>{{"h.txt", "h.txt"}}));
  EXPECT_FALSE(fs::exists(h.owner + "/m.txt"));
  // A local file moved to a share is not simply deleted: it ends in a trash folder under a name
  // ending in "_m.txt". The whole base is searched, so the test does not depend on where that
  // folder lies.
  bool trashed = false;
  for (auto& e : fs::recursive_directory_iterator(h.base))
    trashed |= e.path().string().find("/.tarnhold-trash/") != std::string::npos && hasSuffix(e.path().string(), "_m.txt");
  EXPECT_TRUE(trashed);
  EXPECT_TRUE(fs::exists(h.owner + "/shared/s.txt"));
  EXPECT_TRUE(fs::exists(h.a + "/shared/s.txt"));
}

// A copy into a share that runs out of space ends with diskFull, keeps the files copied
// before and leaves no partial file; a move whose copy fails keeps its source whole.
TEST_F(VTreeTest, AFullShareEndsTheCopyAndKeepsTheSource) {
  // Without the namespace "small" is an ordinary folder with no size limit, and nothing would run
  // full.
  if (!smallShare) GTEST_SKIP() << "needs a mount namespace for the small share";
  const std::string big = h.owner + "/big";
  // The two small files fit the 8 MiB tmpfs, while the 12 MiB one below cannot.
  write(big + "/a.bin", std::string(100000, 'a'));
  write(big + "/b.bin", std::string(100000, 'b'));
  // Past its first MiBs a file goes to the share on two handles: either may meet the full disk.
  write(big + "/c.bin", std::string(12 << 20, 'c'));
  EXPECT_EQ(test::apiCode([&] { vMove(h.admin, big, "smb://sm/", true); }), "diskFull");
  std::map<std::string, int64_t> sizes;
  // Listed through the client because the tmpfs is mounted only in smbd's namespace; the folder
  // seen from here would not show these files.
  for (const vEntry& e : smbV(parseSMBPath(h.admin, "smb://sm/big")).list()) sizes[e.name] = e.size;
  EXPECT_EQ(sizes, (std::map<std::string, int64_t>{{"a.bin", 100000}, {"b.bin", 100000}}));

  const auto before = tree(big);
  // "big" is still on the share from the copy, so this attempt goes to "big (1)"; both are removed
  // below.
  EXPECT_EQ(test::apiCode([&] { vMove(h.admin, big, "smb://sm/", false); }), "diskFull");
  EXPECT_EQ(tree(big), before);
  // The suite shares one smbd, and the fixture's SetUp does not empty "small", so the test has to
  // free the space itself.
  smbV(parseSMBPath(h.admin, "smb://sm/big")).removeAll();
  smbV(parseSMBPath(h.admin, "smb://sm/big (1)")).removeAll();
}

// A stand-in network folder whose entries carry names no real server could send; whatever is
// reached through such a name holds "escape.txt".
class OddNode : public vNode {
 public:
  explicit OddNode(std::string p) : p_(std::move(p)) {}
  std::shared_ptr<const vNode> child(const std::string& n) const override {
    // The name is appended as it is, with no clean-up of "..", so the path keeps a record of how a
    // node was reached.
    return std::make_shared<OddNode>(p_ + "/" + n);
  }
  std::unique_ptr<vWriter> create() const override { throw std::runtime_error("read only"); }
  std::string freeName(const std::string& n) const override { return n; }
  std::vector<vEntry> list() const override {
    // Any folder other than the two named below lists this file. If copyTree followed "..", it
    // would find it at "top/.." and write it beside the target.
    std::vector<std::string> names = {"escape.txt"};
    // The explicit length keeps the NUL inside the name; without it the string would end after
    // "n".
    if (p_ == "top") names = {"..", ".", "", "a/b", "x\\y", std::string("n\0l", 3), "ok.txt", "sub", ".tarnhold-p"};
    if (p_ == "top/sub") names = {"..", "in.txt"};
    std::vector<vEntry> out;
    for (auto& n : names) out.push_back({n});
    return out;
  }
  void mkdir() const override {}
  std::unique_ptr<vReader> open() const override {
    struct R : vReader {
      std::string s;
      size_t at = 0;
      int64_t read(char* b, int64_t n) override {
        // Returns at most what is left, then 0 at the end: reading the 15 bytes "from top/ok.txt"
        // ten at a time gives 10, 5 and 0.
        size_t k = std::min(size_t(n), s.size() - at);
        std::memcpy(b, s.data() + at, k);
        at += k;
        return int64_t(k);
      }
      void close() override {}
    };
    auto r = std::make_unique<R>();
    // The content names the path it was read through, so the copied tree shows its own origin.
    r->s = "from " + p_;
    return r;
  }
  void removeAll() const override {}
  void setTime(int64_t) const override {}
  vEntry stat() const override {
    // For "top" there is no slash: npos + 1 wraps to 0 and the whole string is taken.
    const std::string last = p_.substr(p_.rfind('/') + 1);
    // Names with a backslash or a NUL count as files, so following one would try to write a file;
    // "..", "." and the empty name count as folders, so following them would list "escape.txt".
    const bool file = last.find(".txt") != std::string::npos || last == ".tarnhold-p" ||
                      last.find_first_of(std::string("\\\0", 2)) != std::string::npos;
    return {last, !file};
  }
  std::string path() const override { return p_; }

 private:
  std::string p_;
};

// First the name check alone: just the exact names "." and ".." are refused among dotted ones, so
// "..." and ".env" pass. Then a whole copy, where the odd entries must be skipped without ending
// it.
TEST(VTreeNames, NamesThatAreNoSingleElementAreNeverFollowed) {
  for (auto [n, bad] : std::vector<std::pair<std::string, bool>>{{"", true},
                                                                 {".", true},
                                                                 {"..", true},
                                                                 {"a/b", true},
                                                                 {"a\\b", true},
                                                                 {std::string("a\0b", 3), true},
                                                                 {"...", false},
                                                                 {".env", false},
                                                                 {"a b", false}})
    EXPECT_EQ(smb::badEntryName(n), bad) << n;

  test::TempDir t;
  // The target lies one folder down, so something escaping through ".." lands in "in", still
  // within the tree compared at the end. The target itself is left for copyTree to make.
  const std::string out = t.path() + "/in/out";
  fs::create_directories(t.path() + "/in");
  copyTree(vfs(std::make_shared<OddNode>("top")), localV(out));
  EXPECT_EQ(test::tree(t.path()), (std::map<std::string, std::string>{
                                           {"in", "/"}, {"in/out", "/"}, {"in/out/ok.txt", "from top/ok.txt"},
                                           {"in/out/sub", "/"}, {"in/out/sub/in.txt", "from top/sub/in.txt"}}));
}

}  // namespace
}  // namespace th
