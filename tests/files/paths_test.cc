/*
 * Pins down how paths are cleaned, compared, named, listed and walked, and which paths a device
 * may read or write. The earlier tests call the helpers on plain strings or on a temporary folder.
 * The Rights tests store a base, a user and shares through mutate, then put hand-built devices to
 * resolveFor, writableFor and WriteCheck. A refusal arrives as a thrown apiErr, which codeOf turns
 * into a string to compare. The rights rules live in one shared pathRights() object, so they are
 * installed before each Rights test and cleared after it.
 */
#include "files/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "household/privacy.h"
#include "household/share.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// The code of the apiErr that fn throws, or "" when it returns.
template <class F>
std::string codeOf(F fn) {
  try {
    fn();
    return "";
  } catch (const apiErr& e) {
    // A parameter follows the code after a colon, so a write outside the base reads
    // "writeOutsideBase:" plus the base path. Exceptions of other types are not caught here and
    // fail the test.
    return e.code + (e.param.empty() ? "" : ":" + e.param);
  }
}

// The stream is a temporary, so the file is flushed and closed before the next statement looks at
// it.
void touch(const std::string& p) { std::ofstream(p) << "x"; }

Device admin() {
  Device d;
  d.ID = "a1";
  d.Role = "admin";
  return d;
}
// The default user "u1" is the one the Rights fixture stores as Amy, so her shares apply to the
// device. An ID such as "u9" has no user in that state.
Device member(std::string folder, bool upload, std::string user = "u1") {
  Device d;
  d.ID = "m1";
  d.Role = "guest";
  d.User = std::move(user);
  d.Folder = std::move(folder);
  d.CanUpload = upload;
  return d;
}

// The household's share and privacy rules, installed the way the server installs them, and
// an album test the case sets; all dropped again afterwards.
struct HouseRights {
  HouseRights() {
    registerShareRoutes();
    registerPrivacyRoutes();
  }
  // Assigning a fresh value also drops albumAllowed. A test's lambda may hold references to its
  // locals, which are gone once the test body has returned.
  ~HouseRights() { pathRights() = PathRights{}; }
};

}  // namespace

// The refusal is decided on the cleaned path: "/home/x/../../proc" becomes "/proc" and is refused.
// System folders match by whole components, so "/process" and "/devices/x" pass. The network forms
// have to be caught before cleaning, which would fold "//server/share" into an ordinary local
// path. Climbing above the root stays at "/".
TEST(ResolveAllowed, CleansAndRefuses) {
  struct Case {
    std::string in, want;  // want: the cleaned path or "!code"
  } cases[] = {
      {"", "!noPath"},
      {"//server/share", "!noNetwork"},
      {"\\\\server\\share", "!noNetwork"},
      {"relative/x", "!outside"},
      {"./x", "!outside"},
      {"/proc", "!outside"},
      {"/proc/self", "!outside"},
      {"/sys/kernel", "!outside"},
      {"/dev/sda", "!outside"},
      {"/run/x", "!outside"},
      {"/private/var/vm/swap", "!outside"},
      {"/home/x/../../proc", "!outside"},
      {"/a/../proc/1", "!outside"},
      {"/process", "/process"},
      {"/procfoo", "/procfoo"},
      {"/devices/x", "/devices/x"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../..", "/"},
      {"/", "/"},
  };
  for (auto& c : cases) {
    std::string got;
    try {
      got = resolveAllowed(c.in);
    } catch (const apiErr& e) {
      // The "!" keeps a code from being mistaken for a cleaned path, which starts with "/".
      got = "!" + e.code;
    }
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(PathCompare, WithinSameBaseParent) {
  // The folder is the first argument and the path the second. A common prefix is not enough:
  // "/a/bc" starts with "/a/b" but does not lie in it, so the match has to end at a component
  // boundary. A folder holds itself, but not its parent.
  EXPECT_FALSE(within("/a/b", "/a/bc"));
  EXPECT_TRUE(within("/", "/x"));
  EXPECT_TRUE(within("/a/b/", "/a/b"));
  EXPECT_TRUE(within("/a/b", "/a/b/c/../d"));
  EXPECT_FALSE(within("/a/b", "/a"));
  EXPECT_TRUE(samePath("/a//b/", "/a/b"));
  EXPECT_FALSE(samePath("/a/B", "/a/b"));

  EXPECT_EQ(baseName("/a/b.txt"), "b.txt");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName(""), "");
  EXPECT_EQ(parentOf("/a/b"), Json("/a"));
  EXPECT_EQ(parentOf("/a"), Json("/"));
  // parentOf returns Json so that the root can answer null, which stays distinct from "/", the
  // parent of "/a".
  EXPECT_TRUE(parentOf("/").is_null());
}

TEST(ValidName, RefusesAndTrims) {
  std::string han200, han201;
  // The length limit is tried on both sides: 200 of these three-byte characters pass and 201 fail,
  // as do 201 ASCII letters. A limit counted in bytes would wrongly refuse han200.
  for (int i = 0; i < 200; ++i) han200 += "中";
  han201 = han200 + "中";
  // " .. " is refused because the rules apply after trimming. The control character case is
  // written as two literals since "\x01b" would be read as the single character 0x1b.
  for (const std::string& bad : std::vector<std::string>{"", "   ", " .. ", ".", "..", ".hidden", ".tarnhold-trash", "a/b", "a\\b", "a:b", "a*b",
                          "a?b", "a\"b", "a<b", "a>b", "a|b", std::string("a\x01" "b"), std::string("a\tb"),
                          std::string(201, 'x'), han201})
    EXPECT_EQ(codeOf([&] { validName(bad); }), "badName") << bad;
  EXPECT_EQ(validName(han200), han200);  // 600 bytes, 200 characters
  EXPECT_EQ(validName("  photo 1.jpg \t"), "photo 1.jpg");
  // A dot at the end is kept, while one at the start, as in ".hidden", is refused.
  EXPECT_EQ(validName("a.b."), "a.b.");
}

// kindOf judges by the last extension of the last path component, whatever its case, and needs no
// file on disk. "a.tar.gz" is judged by "gz" and "/x/dir.mp4/readme" has no extension, so both
// fall back to "file".
TEST(Kinds, EveryExtensionAndTheNameRules) {
  const std::map<std::string, std::vector<std::string>> table = {
      {"video", {"mp4", "mkv", "mov", "avi", "wmv", "m4v", "webm", "ts", "m2ts", "flv", "mpg", "mpeg", "3gp"}},
      {"audio", {"mp3", "flac", "wav", "m4a", "aac", "ogg", "wma", "opus"}},
      {"image", {"jpg", "jpeg", "png", "gif", "bmp", "webp", "heic", "heif", "tif", "tiff", "dng"}},
      {"pdf", {"pdf"}},
      {"doc", {"doc", "docx", "xls", "xlsx", "ppt", "pptx", "odt", "ods", "odp"}},
      {"zip", {"zip"}},
  };
  for (auto& [kind, exts] : table)
    for (auto& e : exts) EXPECT_EQ(kindOf("/x/name." + e), kind) << e;
  EXPECT_EQ(kindOf("MOVIE.MKV"), "video");
  EXPECT_EQ(kindOf("archive.ZIP"), "zip");
  for (auto n : {"README", "name.", "/x/dir.mp4/readme", "notes.txt", "a.tar.gz"}) EXPECT_EQ(kindOf(n), "file") << n;

  // isDocName follows a list of its own: text files are "file" to kindOf but documents here.
  // ".key" counts as well, although nothing stands before its dot.
  for (auto n : {"notes.MD", "budget.numbers", ".key", "a.pdf", "x.csv", "t.txt", "s.pages", "r.rtf"})
    EXPECT_TRUE(isDocName(n)) << n;
  for (auto n : {"photo.jpg", "README", "/d.pdf/file", "x.zip"}) EXPECT_FALSE(isDocName(n)) << n;
}

TEST(UniquePath, NumbersBeforeTheExtension) {
  test::TempDir t;
  EXPECT_EQ(uniquePath(t.path(), "photo.jpg"), t.file("photo.jpg"));
  touch(t.file("photo.jpg"));
  touch(t.file("photo (1).jpg"));
  // Numbers are tried upwards until a name is free: "photo.jpg" and "photo (1).jpg" are taken, so
  // 2 is the first that fits.
  EXPECT_EQ(uniquePath(t.path(), "photo.jpg"), t.file("photo (2).jpg"));
  touch(t.file("a.tar.gz"));
  EXPECT_EQ(uniquePath(t.path(), "a.tar.gz"), t.file("a.tar (1).gz"));
  fs::create_directory(t.file("Folder"));
  EXPECT_EQ(uniquePath(t.path(), "Folder"), t.file("Folder (1)"));
  touch(t.file(".bashrc"));
  // The only dot is the first character, so the whole name counts as the extension and the number
  // follows an empty stem, which leaves a leading space.
  EXPECT_EQ(uniquePath(t.path(), ".bashrc"), t.file(" (1).bashrc"));
  fs::create_symlink(t.file("nowhere"), t.file("dangling"));
  // A link whose target is missing still occupies its name. An existence test that follows links
  // would call the name free, and a write there would go through the link.
  EXPECT_EQ(uniquePath(t.path(), "dangling"), t.file("dangling (1)"));
}

TEST(UniquePath, UnsearchableFolderEnds) {
  if (geteuid() == 0) GTEST_SKIP() << "root searches every folder";
  test::TempDir t;
  fs::create_directory(t.file("locked"));
  chmod(t.file("locked").c_str(), 0);
  // In a folder with mode 0 a lookup fails with a permission error, not with "no such file". If
  // that counted as a taken name, the search would try one number after another without end.
  EXPECT_EQ(codeOf([&] { uniquePath(t.file("locked"), "a.txt"); }), "noAccess");
  // Gives the folder its rights back so that a recursive removal can open it.
  chmod(t.file("locked").c_str(), 0700);
}

TEST(FileTests, IsDirIsFileFollowLinks) {
  test::TempDir t;
  touch(t.file("f"));
  fs::create_directory(t.file("d"));
  fs::create_symlink(t.file("f"), t.file("lf"));
  fs::create_symlink(t.file("d"), t.file("ld"));
  // A named pipe exists and is no folder, yet isFile must refuse it: opening one for reading can
  // block until a writer appears.
  mkfifo(t.file("pipe").c_str(), 0600);
  EXPECT_TRUE(isFile(t.file("f")));
  EXPECT_TRUE(isFile(t.file("lf")));
  EXPECT_FALSE(isFile(t.file("d")));
  EXPECT_FALSE(isFile(t.file("pipe")));
  EXPECT_FALSE(isFile(t.file("missing")));
  EXPECT_TRUE(isDir(t.file("ld")));
  EXPECT_FALSE(isDir(t.file("f")));
}

TEST(ReadDirVisible, HidesNasAndDotNames) {
  test::TempDir t;
  for (auto d : {"@eaDir", "@EADIR", "#recycle", "@Recently-Snapshot", "lost+found", "$RECYCLE.BIN", "b-folder"})
    fs::create_directory(t.file(d));
  for (auto f : {".DS_Store", "photo.jpg", "System Volume Information"}) touch(t.file(f));
  std::vector<std::string> names;
  for (auto& e : readDirVisible(t.path())) names.push_back(e.name);
  // Hiding compares names exactly, so "@eaDir" goes and "@EADIR" stays. It does not depend on the
  // type either: "System Volume Information" is a plain file here and is still hidden. The
  // comparison also fixes the order, which is by byte value: "@", then "b", then "p".
  EXPECT_EQ(names, (std::vector<std::string>{"@EADIR", "b-folder", "photo.jpg"}));
  EXPECT_EQ(codeOf([&] { readDirVisible(t.file("missing")); }), "noFolder");
  // Only a missing folder gives "noFolder"; a path that exists but cannot be listed as a folder
  // gives "noAccess".
  EXPECT_EQ(codeOf([&] { readDirVisible(t.file("photo.jpg")); }), "noAccess");
}

TEST(WalkDirRoot, LinkedRootIsWalkedInItsOwnForm) {
  test::TempDir t;
  fs::create_directories(t.file("disk/sub/deep"));
  touch(t.file("disk/a.jpg"));
  touch(t.file("disk/sub/b.jpg"));
  touch(t.file("disk/sub/deep/c.jpg"));
  fs::create_directory(t.file("disk/skip"));
  touch(t.file("disk/skip/hidden.jpg"));
  // This link points back into the same tree. The walk reports it as an entry without entering it,
  // so files under sub are not seen twice.
  fs::create_directory_symlink(t.file("disk/sub"), t.file("disk/loop"));
  fs::create_directory_symlink(t.file("disk"), t.file("root"));

  std::vector<std::string> seen;
  walkDirRoot(t.file("root"), [&](const std::string& p, const DirEntry* e, int err) {
    EXPECT_EQ(err, 0);
    // The temporary prefix is cut off and a "/" marks entries reported as folders. "/root/" gets
    // one though it is a link, because the starting point is followed; "/root/loop" gets none.
    seen.push_back(p.substr(t.path().size()) + (e && e->isDir() ? "/" : ""));
    return e && e->name == "skip" ? WalkStep::SkipDir : WalkStep::Go;
  });
  // A folder comes before its contents and siblings come in name order. SkipDir still reports
  // "skip" itself but leaves out hidden.jpg, and the walk goes on with sub.
  EXPECT_EQ(seen, (std::vector<std::string>{"/root/", "/root/a.jpg", "/root/loop", "/root/skip/", "/root/sub/",
                                            "/root/sub/b.jpg", "/root/sub/deep/", "/root/sub/deep/c.jpg"}));

  seen.clear();
  walkDirRoot(t.file("disk"), [&](const std::string& p, const DirEntry*, int) {
    seen.push_back(p.substr(t.path().size()));
    return p == t.file("disk/loop") ? WalkStep::Stop : WalkStep::Go;
  });
  // Stop ends the whole walk, so skip and sub, which sort after loop, are not reached.
  EXPECT_EQ(seen, (std::vector<std::string>{"/disk", "/disk/a.jpg", "/disk/loop"}));

  int calls = 0, lastErr = 0;
  // A root that cannot be read is reported through the callback, once, with a null entry and the
  // errno value. Callbacks therefore have to test the entry before using it.
  walkDirRoot(t.file("missing"), [&](const std::string&, const DirEntry* e, int err) {
    ++calls;
    lastErr = err;
    EXPECT_EQ(e, nullptr);
    return WalkStep::Go;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lastErr, ENOENT);
}

// A base with the owner's root and Amy's folder; shares to Amy on /shared/ro ("ro") and
// /shared/rw ("rw").
struct Rights : ::testing::Test {
  test::DataDirFixture data;
  HouseRights rights;
  test::TempDir disk;
  // Members are initialised in the order they are declared, so disk has to stand before base, and
  // base before amy.
  std::string base = disk.file("base"), amy = base + "/amy";
  Rights() {
    fs::create_directories(amy);
    fs::create_directories(base + "/owner");
    mutate([&](State& s) {
      s.Base = base;
      s.owner().Root = base + "/owner";
      User u;
      u.ID = "u1";
      u.Name = "Amy";
      u.Folder = amy;
      s.Users = {u};
      // The permission text serves as the share's ID too, giving the shares the IDs "ro" and "rw".
      for (auto [path, perm] : {std::pair{"/shared/ro", "ro"}, std::pair{"/shared/rw", "rw"}}) {
        Share sh;
        sh.ID = perm;
        sh.Path = path;
        sh.To = "u1";
        sh.Perm = perm;
        s.Shares.push_back(sh);
      }
    });
  }
  // A share the other way round, from Amy to "@owner". It is marked "ro", yet
  // AdminAndPersonsFolders expects the admin to write inside it.
  void ownerShare(const std::string& path) {
    mutate([&](State& s) {
      Share sh;
      sh.ID = "o";
      sh.Path = path;
      sh.From = "u1";
      sh.To = "@owner";
      sh.Perm = "ro";
      s.Shares.push_back(sh);
    });
  }
  void adminSees(bool on) {
    mutate([&](State& s) {
      // Policy may be empty, and reaching through an empty optional is undefined, so one is
      // created first.
      if (!s.Policy) s.Policy.emplace();
      s.Policy->AdminSees = on;
    });
  }
};

TEST_F(Rights, AdminReadsEverywhereWritesInsideBase) {
  Device a = admin();
  EXPECT_EQ(resolveFor(a, "/etc/../etc/hosts"), "/etc/hosts");
  EXPECT_EQ(writableFor(a, base + "/owner/x"), base + "/owner/x");
  EXPECT_EQ(codeOf([&] { writableFor(a, "/etc/hosts"); }), "writeOutsideBase:" + base);
  EXPECT_FALSE(canWrite(a, "/tmp"));
  // The path was writable a moment ago. With the folder gone from disk the answer must become
  // "noBase", so a base in the state alone is not enough.
  fs::remove_all(base);
  EXPECT_EQ(codeOf([&] { writableFor(a, base + "/owner/x"); }), "noBase");
}

TEST_F(Rights, AdminAndPersonsFolders) {
  Device a = admin();
  std::string pic = amy + "/pic.jpg", shared = amy + "/shared";
  bool album = false;
  // album is captured by reference, so flipping it below changes the rule's answer without
  // installing it again.
  pathRights().albumAllowed = [&](const Device&, const std::string& p) { return album && p == pic; };

  // Amy's folder lies inside the base, where the admin may otherwise write, but a person's folder
  // is closed to the admin even for reading. An album or the AdminSees policy opens it for reading
  // only.
  EXPECT_EQ(codeOf([&] { resolveFor(a, pic); }), "outside");
  album = true;
  EXPECT_EQ(resolveFor(a, pic), pic);
  EXPECT_EQ(codeOf([&] { writableFor(a, pic); }), "readOnlyShare");
  album = false;

  adminSees(true);
  EXPECT_EQ(resolveFor(a, pic), pic);
  EXPECT_EQ(codeOf([&] { writableFor(a, pic); }), "readOnlyShare");
  adminSees(false);

  ownerShare(shared);
  EXPECT_EQ(resolveFor(a, shared + "/x"), shared + "/x");
  EXPECT_EQ(writableFor(a, shared + "/x"), shared + "/x");
  // The share covers amy/shared alone; the picture beside it stays closed.
  EXPECT_EQ(codeOf([&] { resolveFor(a, pic); }), "outside");
}

TEST_F(Rights, MemberFolderSharesAndAlbums) {
  Device noFolder = member("", true);
  Device stranger = member("", true, "u9");
  Device ro = member(amy, false);
  Device rw = member(amy, true);
  Device other = member(base + "/ben", true, "u2");

  // The code depends on the device: without a folder of its own a refusal is "noShare", with one
  // it is "outside".
  EXPECT_EQ(codeOf([&] { resolveFor(stranger, "/shared/ro/x"); }), "noShare");
  EXPECT_EQ(codeOf([&] { resolveFor(noFolder, "/elsewhere"); }), "noShare");
  EXPECT_EQ(resolveFor(noFolder, "/shared/ro/x"), "/shared/ro/x");
  EXPECT_EQ(codeOf([&] { resolveFor(rw, base + "/owner"); }), "outside");
  EXPECT_EQ(codeOf([&] { resolveFor(rw, base + "/amyx"); }), "outside");
  EXPECT_EQ(resolveFor(rw, amy + "/sub/../f"), amy + "/f");
  // The policy speaks for admins only, so another member still cannot read Amy's folder.
  adminSees(true);
  EXPECT_EQ(codeOf([&] { resolveFor(other, amy + "/f"); }), "outside");

  EXPECT_EQ(codeOf([&] { writableFor(ro, amy + "/f"); }), "noWritePerm");
  EXPECT_EQ(writableFor(rw, amy + "/f"), amy + "/f");
  EXPECT_EQ(codeOf([&] { writableFor(rw, "/shared/ro/f"); }), "readOnlyShare");
  // CanUpload governs the member's own folder. A "rw" share grants writing by itself, even to a
  // device without upload rights.
  EXPECT_EQ(writableFor(ro, "/shared/rw/f"), "/shared/rw/f");

  pathRights().albumAllowed = [](const Device&, const std::string& p) { return p == "/album/item.jpg"; };
  EXPECT_EQ(resolveFor(stranger, "/album/item.jpg"), "/album/item.jpg");
  EXPECT_EQ(codeOf([&] { writableFor(stranger, "/album/item.jpg"); }), "readOnlyShare");
  EXPECT_EQ(codeOf([&] { resolveFor(rw, "/proc/1"); }), "outside");
}

// A walk's check of a folder's entries answers as writableFor, the entry's real place included.
TEST_F(Rights, WriteCheckAnswersAsWritableFor) {
  Device rw = member(amy, true), ro = member(amy, false), a = admin();
  struct Case {
    const Device* d;
    std::string path, real;  // real: where the entry really is ("" for the path itself)
  } cases[] = {
      {&rw, amy + "/f", ""},
      {&ro, amy + "/f", ""},
      {&rw, "/shared/rw/f", ""},
      {&rw, "/shared/ro/f", ""},
      {&rw, amy + "/.tarnhold-vault/x", ""},
      {&rw, amy + "/.tarnhold-trash", ""},
      {&rw, base + "/owner/x", ""},
      {&a, base + "/owner/x", ""},
      {&a, "/etc/hosts", ""},
      {&rw, amy + "/in", base + "/owner/in"},  // an entry that really lies in the owner's root
      {&rw, amy + "/in", "/shared/rw/in"},
  };
  for (auto& c : cases) {
    const std::string real = c.real.empty() ? c.path : c.real;
    // The expected answer asks about the path first and its real place second. Both must be
    // writable and the first refusal wins, so amy/in that really lies in the owner's root is
    // refused, while the one lying in /shared/rw passes.
    const std::string want = codeOf([&] {
      writableFor(*c.d, c.path);
      if (real != c.path) writableFor(*c.d, real);
    });
    const WriteCheck check(*c.d);
    // On success the check returns the path as given, not the real place. When it throws, the
    // inner comparison is skipped and codeOf yields the code.
    EXPECT_EQ(codeOf([&] { EXPECT_EQ(check.writable(c.path, real), c.path); }), want) << c.path << " " << real;
  }
}

// Protected are the filesystem root, the base, the owner's root, a person's folder, and a trash
// folder with what is in it. Entries inside those folders are not, and ".tarnhold-trashcan" shows
// that the trash name must match as a whole component.
TEST_F(Rights, ProtectedPaths) {
  for (auto p : {base, base + "/", amy, base + "/owner", std::string("/"), base + "/x/.tarnhold-trash",
                 base + "/x/.tarnhold-trash/f.jpg"})
    EXPECT_TRUE(protectedPath(p)) << p;
  for (auto p : {amy + "/f", base + "/x", base + "/x/.tarnhold-trashcan"}) EXPECT_FALSE(protectedPath(p)) << p;
}
