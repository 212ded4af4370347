#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <re2/re2.h>

#include "files/roots.h"
#include "server/errors.h"
#include "storage/smbfixture.h"
#include "storage/smb/norename.h"
#include "storage/smbpath.h"

namespace th {
namespace {

namespace fs = std::filesystem;
using test::SmbShareTest;

// A missing file reads as "", the same as an empty one, so tests about empty files check for
// existence instead.
std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SmbPathParse, GrammarParentsAndRealPaths) {
  // fixed is the share stored in the Mount; when it is empty, the path's first part names the
  // share. Rows with an err stop after three fields, as the rest is not compared for them.
  struct Case {
    std::string fixed, in, err, share, rel, real, shareName, parent, name;
  };
  // parent "-" stands for none (JSON null).
  const std::vector<Case> cases = {
      {"", "smb://abc", "", "", "", "", "", "-", "NAS"},
      {"", "smb://abc/", "", "", "", "", "", "-", "NAS"},
      {"", "smb://abc//Photos/./2020/", "", "Photos", "2020", "2020", "Photos", "smb://abc/Photos/", "2020"},
      {"", "smb://abc/Photos/", "", "Photos", "", "", "Photos", "smb://abc/", "Photos"},
      {"", "smb://abc/Photos/.hidden/x.jpg", "", "Photos", ".hidden/x.jpg", ".hidden/x.jpg", "Photos",
       "smb://abc/Photos/.hidden", "x.jpg"},
      {"Photos/2020", "smb://abc/Trip/a.jpg", "", "Photos/2020", "Trip/a.jpg", "2020/Trip/a.jpg", "Photos",
       "smb://abc/Trip", "a.jpg"},
      {"Photos/2020", "smb://abc/Trip", "", "Photos/2020", "Trip", "2020/Trip", "Photos", "smb://abc/", "Trip"},
      {"Photos/2020", "smb://abc/", "", "Photos/2020", "", "2020", "Photos", "-", "NAS"},
      {"Photos", "smb://abc/", "", "Photos", "", "", "Photos", "-", "NAS"},
      {"", "smb://abc/Photos/../x", "badName"},
      {"", "smb://abc/Pho:tos", "badName"},
      {"", "smb://abc/P/a|b", "badName"},
      {"", "smb://abc/P/a\tb", "badName"},
      {"Photos", "smb://abc/..", "badName"},
      {"", "SMB://abc/", "badAction"},
      {"", "/Photos", "badAction"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fixed + " " + c.in);
    Mount m;
    m.ID = "abc";
    m.Name = "NAS";
    m.Share = c.fixed;
    if (!c.err.empty()) {
      try {
        parseSMBPathWith(m, c.in);
        ADD_FAILURE() << "parsed";
      } catch (const apiErr& e) {
        EXPECT_EQ(e.code, c.err);
      }
      continue;
    }
    smbRef r = parseSMBPathWith(m, c.in);
    EXPECT_EQ(r.Share, c.share);
    EXPECT_EQ(r.Rel, c.rel);
    EXPECT_EQ(r.real(), c.real);
    EXPECT_EQ(r.shareName(), c.shareName);
    EXPECT_EQ(r.parent(), c.parent == "-" ? Json(nullptr) : Json(c.parent));
    EXPECT_EQ(r.name(), c.name);
    // The shown path must parse back to the same place, also when the input had doubled slashes or
    // a "." that parsing dropped.
    smbRef back = parseSMBPathWith(m, r.vpath());
    EXPECT_EQ(back.Share, r.Share);
    EXPECT_EQ(back.Rel, r.Rel);
  }
  Mount m;
  m.ID = "abc";
  // A share's top is written with a closing slash, folders below it without one. A child of the
  // server level is a share, so it gets the slash too.
  EXPECT_EQ(parseSMBPathWith(m, "smb://abc/Photos").vpath(), "smb://abc/Photos/");
  EXPECT_EQ(parseSMBPathWith(m, "smb://abc/").child("Music").vpath(), "smb://abc/Music/");
  EXPECT_EQ(smbPathID("smb://abc"), "abc");
  EXPECT_EQ(smbPathID("smb://abc/x/y"), "abc");
}

TEST_F(SmbShareTest, SharesAndFoldersListWithoutClutter) {
  addMount("all", "");
  Json top = smbList(dev, "smb://all");
  // Shares sort by bytes, capitals first, and the suite's C$ share is left out.
  EXPECT_EQ(names(top), (std::vector<std::string>{"Music", "guest", "photos"}));
  EXPECT_EQ(top["items"][0], (Json{{"name", "Music"}, {"path", "smb://all/Music/"}, {"kind", "folder"}}));
  EXPECT_EQ(top["writable"], false);
  EXPECT_EQ(top["parent"], nullptr);
  EXPECT_EQ(top["path"], "smb://all/");
  EXPECT_EQ(top["name"], "NAS all");

  // Clutter is matched by exact letter case: "Thumbs.db" goes but "thumbs.db" stays.
  // "Notes.txt/in" makes a folder with a document's name.
  for (auto n : {"f/@eaDir/x", "f/.DS_Store", "f/~$report.docx", "f/Thumbs.db", "f/desktop.ini", "f/#recycle/y",
                 "f/$RECYCLE.BIN/z", "f/b.jpg", "f/thumbs.db", "f/Notes.txt/in", "f/a/in", "f/C.txt"})
    put(n, "12345");
  Json f = smbList(dev, "smb://all/photos/f");
  // Folders come before files, and each group sorts without regard to letter case, unlike the
  // shares above.
  EXPECT_EQ(names(f), (std::vector<std::string>{"a", "Notes.txt", "b.jpg", "C.txt", "thumbs.db"}));
  EXPECT_EQ(f["path"], "smb://all/photos/f");
  EXPECT_EQ(f["name"], "f");
  EXPECT_EQ(f["parent"], "smb://all/photos/");
  EXPECT_EQ(f["writable"], true);
  EXPECT_EQ(f["noDl"], false);
  EXPECT_EQ(f["smb"], true);
  const Json& folder = f["items"][1];
  EXPECT_EQ(folder["kind"], "folder");
  EXPECT_EQ(folder["doc"], true);  // by its name, folder or not
  EXPECT_FALSE(folder.contains("size"));
  const Json& pic = f["items"][2];
  struct stat st;
  ASSERT_EQ(::stat(local("f/b.jpg").c_str(), &st), 0);
  EXPECT_EQ(pic["path"], "smb://all/photos/f/b.jpg");
  EXPECT_EQ(pic["kind"], "image");
  EXPECT_EQ(pic["size"], 5);
  EXPECT_EQ(pic["mtime"], localMinute(st.st_mtime));
  EXPECT_TRUE(RE2::FullMatch(pic["mtime"].get<std::string>(), R"(\d{4}-\d\d-\d\d \d\d:\d\d)"));
  // A missing folder in a known network folder gives noFile; an id that no Mount has gives
  // smbGone.
  EXPECT_EQ(errCode([&] { smbList(dev, "smb://all/photos/nothing"); }), "noFile");
  EXPECT_EQ(errCode([&] { smbList(dev, "smb://other/photos"); }), "smbGone");
}

TEST_F(SmbShareTest, ListingKeepsAtMost1500FoldersSorted) {
  addMount("many", "photos");
  for (int i = 0; i < 1600; i++) fs::create_directories(local("d/x" + std::to_string(i)));
  for (int i = 0; i < 10; i++) fs::create_directories(local("d/@meta" + std::to_string(i)));
  put("d/file.txt", "x");
  Json l = smbList(dev, "smb://many/d");
  std::vector<std::string> n = names(l);
  // 1500 folders plus the file: the cap does not count files. The test fixes how many of the 1600
  // folders are kept, not which ones.
  ASSERT_EQ(n.size(), 1501u);
  EXPECT_EQ(n.back(), "file.txt");
  n.pop_back();
  EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
  EXPECT_EQ(std::set<std::string>(n.begin(), n.end()).size(), 1500u);
  // '@' sorts before 'x', so a listed "@meta" folder would stand first.
  EXPECT_EQ(n.front().rfind("x", 0), 0u);
}

TEST_F(SmbShareTest, FixedShareFolderTopAndShortPaths) {
  addMount("fx", "photos/2020");
  put("2020/Trip/a.jpg", "x");
  // Lies in the share but outside the fixed folder "2020", so it must not show up in the top
  // listing.
  put("elsewhere.jpg", "x");
  Json top = smbList(dev, "smb://fx/");
  EXPECT_EQ(top["parent"], nullptr);
  EXPECT_EQ(top["name"], "NAS fx");
  // The mtime is copied from the answer itself, so only the other keys are really compared, and an
  // additional key would fail.
  EXPECT_EQ(top["items"], Json::parse(R"([{"name":"Trip","path":"smb://fx/Trip","kind":"folder","mtime":)" +
                                      top["items"][0]["mtime"].dump() + "}]"));
  Json trip = smbList(dev, "smb://fx/Trip");
  EXPECT_EQ(trip["parent"], "smb://fx/");
  EXPECT_EQ(trip["items"][0]["path"], "smb://fx/Trip/a.jpg");
  EXPECT_EQ(smbStat(parseSMBPath(dev, "smb://fx/Trip/a.jpg")).size, 1);
}

TEST_F(SmbShareTest, MakeRenameAndDelete) {
  // Both Mounts reach the same folder on disk: "all" names the share in the path, "ph" has it
  // fixed. What is made through one can be changed through the other.
  addMount("all", "");
  addMount("ph", "photos");
  put("a.txt", "mine");
  put("d/inner/deep.txt", "x");
  put("e/x", "x");
  // The server level and a share's top keep their names; a share is not deleted.
  EXPECT_EQ(errCode([&] { smbMkdir(dev, "smb://all/", "New"); }), "badName");
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://all/photos/", "P2"); }), "badName");
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/", "P2"); }), "badName");
  EXPECT_EQ(errCode([&] { smbDelete(dev, "smb://all/photos/"); }), "protected");
  EXPECT_EQ(errCode([&] { smbDelete(dev, "smb://ph"); }), "protected");
  // Creating and renaming share these name rules. Two spaces fail because nothing is left after
  // trimming.
  for (auto bad : {"", "  ", "..", "a:b", "a/b", "x\x01"}) {
    EXPECT_EQ(errCode([&] { smbMkdir(dev, "smb://ph/", bad); }), "badName") << bad;
    EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/a.txt", bad); }), "badName") << bad;
  }

  EXPECT_EQ(smbMkdir(dev, "smb://all/photos/d", "  New  "), "smb://all/photos/d/New");
  EXPECT_TRUE(fs::is_directory(local("d/New")));
  EXPECT_EQ(errCode([&] { smbMkdir(dev, "smb://ph/d", "New"); }), "exists");

  // A change of letter case only finds the file itself on a case-blind share.
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/a.txt", "A.txt"); }), "exists");
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/a.txt", "d"); }), "exists");
  // Both folders hold something; the rename must neither merge nor replace them.
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/e", "d"); }), "exists");
  EXPECT_EQ(smbRename(dev, "smb://ph/a.txt", "b.txt"), "smb://ph/b.txt");
  EXPECT_EQ(readAll(local("b.txt")), "mine");
  EXPECT_EQ(smbRename(dev, "smb://all/photos/d/New", "Newer"), "smb://all/photos/d/Newer");
  EXPECT_TRUE(fs::is_directory(local("d/Newer")));

  // Deletes the whole tree, including "inner/deep.txt" and the folder "Newer" made through the
  // other Mount.
  smbDelete(dev, "smb://ph/d");
  EXPECT_FALSE(fs::exists(local("d")));
  EXPECT_TRUE(fs::exists(local("e/x")));
  EXPECT_EQ(errCode([&] { smbDelete(dev, "smb://ph/d"); }), "noFile");
}

TEST_F(SmbShareTest, RenameNeverReplacesWhatAppearedAfterTheCheck) {
  addMount("ph", "photos");
  put("a.txt", "mine");
  put("dir/x", "x");
  std::string theirs = "theirs";
  // The hook runs after smbRename has found the new name free and before it renames, so the file
  // it writes plays another client winning that race. The rename must then fail with exists and
  // leave both files as they were.
  smbRenameCheckedHook() = [&] { put("c.txt", theirs); };
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/a.txt", "c.txt"); }), "exists");
  EXPECT_EQ(readAll(local("c.txt")), "theirs");
  EXPECT_EQ(readAll(local("a.txt")), "mine");

  // An empty file appearing is kept too (it is not taken for the reservation).
  smbRenameCheckedHook() = [&] { put("e.txt", ""); };
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/a.txt", "e.txt"); }), "exists");
  EXPECT_TRUE(fs::exists(local("e.txt")));

  // The same race for a folder: the one that appears is not empty, and neither folder may lose its
  // content.
  smbRenameCheckedHook() = [&] { put("dir2/y", "y"); };
  EXPECT_EQ(errCode([&] { smbRename(dev, "smb://ph/dir", "dir2"); }), "exists");
  EXPECT_TRUE(fs::exists(local("dir/x")));
  EXPECT_TRUE(fs::exists(local("dir2/y")));
  smbRenameCheckedHook() = nullptr;

  // A rename the server refuses (the source is held open without delete sharing) takes the
  // reservation away again.
  {
    // Uses the pooled session of the "ph" Mount directly, below smbRename, which is why a plain
    // smb::Error is expected and not an apiErr. The handle has to stay open during the rename, as
    // it is what makes the server refuse; it closes at the end of this block.
    auto sess = smbGet(mounts.back())->sess;
    auto held = sess->open("photos", "a.txt", smb::Open::read);
    EXPECT_THROW(smb::renameNoReplace(*sess, "photos", "a.txt", "f.txt"), smb::Error);
  }
  EXPECT_FALSE(fs::exists(local("f.txt")));
  EXPECT_EQ(readAll(local("a.txt")), "mine");

  // The exact set of names shows that none of the four failed renames left a reservation or a
  // temporary name behind.
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(srv->shareDir("photos"))) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"a.txt", "c.txt", "e.txt", "dir", "dir2"}));
}

}  // namespace
}  // namespace th
