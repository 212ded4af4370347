/*
 * Checks the life of the password-sealed settings file: written from the data folder, opened,
 * refused when damaged or foreign, restored, and found on mounted disks. Archives with contents
 * chosen by a test come from thk.py jobs sent through py(), and codeOf() turns a refusal into a
 * string that a table can compare. A save needs a key record, which needs the household record and
 * the owner's account first, in that order. A successful restore holds off later saves and leaves
 * a restart waiting on the test clock, so that state has to be reset before another restore can
 * start.
 */
#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "base/codec.h"
#include "base/writehold.h"
#include "household/accounts.h"
#include "mirror/mirrorfixture.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/local.h"
#include "storage/setbackup.h"
#include "support/wait.h"

// The settings backup file against an independent reader and writer (tests/mirror/thk.py:
// Python's tarfile, gzip and the cryptography package), and the restore into the data folder.
namespace th::test {
namespace {

constexpr int64_t T0 = 1'760'000'000;  // file times, well before the test clock

// Runs the list of thk.py commands in one start of the interpreter (its start is the slow
// part); its standard output.
std::string py(const Json& jobs) {
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's job list.
  std::string in = fs::temp_directory_path() / ("thk-jobs-" + std::to_string(::getpid()));
  // The unnamed stream closes at the end of this statement, so the whole list is on disk before
  // the shell opens it.
  std::ofstream(in, std::ios::binary) << jobs.dump();
  std::string cmd = "python3 '" + std::string(std::getenv("TH_SRC")) + "/tests/mirror/thk.py' jobs < '" + in + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A failing script marks the test failed but the output so far is still returned; an ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_EQ(pclose(p), 0) << cmd;
  }
  fs::remove(in);
  return out;
}

// The code of the apiErr `f` throws, "" when it throws none, "500" for any other error.
template <class F>
std::string codeOf(F f) {
  try {
    f();
  } catch (const apiErr& e) {
    return e.code;
  } catch (const std::exception&) {
    return "500";
  }
  return "";
}

// Adds to MirrorTest the paths of the data folder and the settings file, and clears the restore
// state that would otherwise reach the next test.
class SetBackupTest : public MirrorTest {
 protected:
  std::string dd() const { return data.dir().path(); }
  std::string thk() const { return folder + "/tarnhold-settings.thk"; }

  void SetUp() override {
    MirrorTest::SetUp();
    // GTEST_SKIP in the base SetUp returns from that function only, so the skip has to be checked
    // here before going on.
    if (IsSkipped()) return;
    // The base creates only dest. Tests that let thk.py write straight to thk() need this folder,
    // as no pass has made it.
    fs::create_directories(folder);
  }
  void TearDown() override {
    // The hook may hold a reference to a local of the finished test, so it is dropped first; the
    // base teardown, which takes the test clock away, comes last.
    localHooks().restartSelf = nullptr;
    mirrorRestoreResetForTest();
    MirrorTest::TearDown();
  }
  // An owner account "Mom" with `pass` and its key record.
  void ownerKey(const std::string& pass) {
    // The order matters: seed() replaces the whole record, and mirrorSetKey() checks the password
    // against the account that acctSet() makes.
    seed({{"ownerNas", "Mom"}});
    acctSet("Mom", pass, true);
    mirrorSetKey(pass);
  }
  // A settings file made by thk.py from [name, text] pairs.
  static Json pyMake(const std::string& out, const std::string& pass, const Json& entries) {
    // Only describes the job; the file appears when py() runs it. Build `entries` with
    // Json::array: a plain brace list of pairs that start with a string would become a JSON
    // object, losing order and duplicates.
    return Json{"make", out, pass, entries};
  }
};

// One data folder holds pairs that differ in a single respect, such as p2p/identity.key (kept) and
// p2p/old.tmp (left out), to pin down each exclusion rule.
TEST_F(SetBackupTest, WrittenFileReadsWithPythonAndPythonsFileOpens) {
  ownerKey("secret1");
  writeAt(dd() + "/state.json.bak", "{}");
  // The fixed time lets the archive entry's mtime be compared below.
  writeAt(dd() + "/vault.key", "vk", T0);
  for (auto rel : {"bin/tarnhold", "thumbs/a.jpg", "service.log", "hang-1.txt", "tmp/x", "lo-profile-3/p",
                   "notes.part", "p2p/old.tmp"})
    writeAt(dd() + "/" + rel, "x");
  writeAt(dd() + "/tarnhold.log.1", "old log");
  writeAt(dd() + "/p2p/identity.key", "id");
  // Sparse files at the size bound and one byte over it.
  fs::create_directories(dd() + "/big");
  // 67108864 is 64 * 1024 * 1024: a file of exactly 64 MiB is still packed, one byte more leaves
  // it out.
  ASSERT_EQ(sh("truncate -s 67108864 '" + dd() + "/big/exact' && truncate -s 67108865 '" + dd() + "/big/over'"), 0);
  // Opening a pipe for reading blocks until a writer comes, so a save that opened it would hang
  // here rather than fail.
  ASSERT_EQ(::mkfifo((dd() + "/pipe").c_str(), 0600), 0);

  // A finished pass writes it and notes the time.
  ASSERT_TRUE(mountTmpfs(dest, "8M"));
  // The 64 MiB file fits on the 8 MiB disk because its zeros compress to a small fraction of that.
  mirrorRun();
  stateResetForTest();
  EXPECT_EQ(LoadState()->Mirror["cfgAt"], clk.nowNanos() / 1'000'000'000);
  EXPECT_FALSE(fs::exists(folder + "/.tarnhold-settings.part"));
  struct stat st{};
  ASSERT_EQ(::stat(thk().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both ways in one go: the file read by the independent reader, and one in the same layout
  // from the independent writer.
  Json got = parseJson(py(Json::array({Json{"open", thk(), "secret1"},
                                       pyMake(tmp.path() + "/py.thk", "pw",
                                              Json::array({Json{"data/state.json", "{\"lang\":\"en\"}"},
                                                           Json{"data/albums/a.json", "[]"}}))})));
  EXPECT_EQ(got["keys"], (Json{"version", "time", "host", "os", "roots"}));
  EXPECT_EQ(got["manifest"]["os"], "linux");
  EXPECT_EQ(got["manifest"]["time"], clk.nowNanos() / 1'000'000'000);
  // The doubled braces make an object, not a list: the root's full path maps to the name of its
  // folder in the copy.
  EXPECT_EQ(got["manifest"]["roots"], (Json{{base, "base"}}));
  std::vector<std::string> names;
  for (auto& e : got["entries"]) {
    names.push_back(e["name"]);
    // The mode is the archive's own: the files made by writeAt() have whatever the umask gave
    // them.
    EXPECT_EQ(e["mode"], 0600) << e["name"];
    EXPECT_TRUE(e["regular"].get<bool>()) << e["name"];
    if (e["name"] == "data/vault.key") EXPECT_EQ(e["mtime"], T0);
    if (e["name"] == "data/big/exact") EXPECT_EQ(e["size"], 67108864);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "_manifest.json");
  // Entries after the manifest are in strict byte order, which also rules out a name appearing
  // twice. The comparison starts at 2 because names[0] is the manifest.
  for (size_t i = 1; i < names.size(); i++) {
    EXPECT_EQ(names[i].rfind("data/", 0), 0u) << names[i];
    if (i > 1) EXPECT_LT(names[i - 1], names[i]);
  }
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), "data/" + n) != names.end(); };
  for (auto n : {"state.json", "state.json.bak", "vault.key", "tarnhold.log.1", "p2p/identity.key", "big/exact"})
    EXPECT_TRUE(has(n)) << n;
  for (auto n : {"mirror-key.json", "bin/tarnhold", "thumbs/a.jpg", "service.log", "hang-1.txt", "tarnhold.log",
                 "tmp/x", "lo-profile-3/p", "notes.part", "p2p/old.tmp", "big/over", "pipe"})
    EXPECT_FALSE(has(n)) << n;

  // The program's own reader takes the stream too, past the many compressed blocks of the large file.
  ThkContent own = thkOpen(thk(), "secret1");
  // Keys in `files` have no "data/" in front. A missing entry would come back as an empty string
  // and fail the comparison.
  EXPECT_EQ(own.files["big/exact"], std::string(67108864, '\0'));
  EXPECT_EQ(own.files["p2p/identity.key"], "id");
  EXPECT_EQ(own.files["vault.key"], "vk");

  // The host, time and roots expected here are not in the job; thk.py supplies them itself.
  ThkContent c = thkOpen(tmp.path() + "/py.thk", "pw");
  EXPECT_EQ(c.manifest.Host, "pyhost");
  EXPECT_EQ(c.manifest.Time, 1700000000);
  EXPECT_EQ(c.manifest.Roots, (std::map<std::string, std::string>{{"/srv/photos", "photos"}}));
  // Comparing the whole map also shows that the manifest is not handed out as a file.
  EXPECT_EQ(c.files,
            (std::map<std::string, std::string>{{"albums/a.json", "[]"}, {"state.json", "{\"lang\":\"en\"}"}}));
}

TEST_F(SetBackupTest, OpenRefusesForeignDamagedAndPlantedFiles) {
  const std::string t = tmp.path();
  // 4 + 43 = 47 bytes is too short to be a settings file at all; with 4 + 44 = 48 the length
  // passes and the file fails only at the password step.
  writeAt(t + "/47", "THK1" + std::string(43, '\0'));
  writeAt(t + "/48", "THK1" + std::string(44, '\0'));
  writeAt(t + "/plain", "plain bytes, no gzip");
  // 2 GiB declared by one sparse entry: refused before anything is inflated.
  ASSERT_EQ(sh("cd '" + t + "' && echo '{}' > state.json && truncate -s 2G big && tar --sparse -czf big.tgz "
               "--transform 's,^,data/,' state.json big"), 0);
  fs::remove(t + "/big");
  // Names outside "data/", climbing out of it, or naming program files are never returned;
  // of two entries with one name the later one counts.
  Json planted = Json::array();
  // Each entry's text is its own name, so the result shows which entry a file came from. Only
  // data/state.json and data/ok/a.txt may get through; x/data/y has "data/" but not at the start.
  for (auto n : {"data/state.json", "../x", "data/../x", "/etc/x", "data/bin/tarnhold", "data/app/current/tarnhold",
                 "data/reset-pending.json", "data/mirror-key.json", "data/setup-code.txt", "data//x", "data/./x",
                 "data/a\\b", "data/x.log", "data/d/hang-2.txt", "data/tools/py/x", "data/ok/a.txt", "x/data/y"})
    planted.push_back(Json{n, n});
  planted.push_back(Json{"data/state.json", "{\"later\":true}"});
  // In `nostate` the only state.json lies outside "data/", so it does not count and the file is
  // refused.
  py(Json::array({pyMake(t + "/good", "pw", Json::array({Json{"data/state.json", "{}"}})),
                  pyMake(t + "/nostate", "pw", Json::array({Json{"data/other.json", "{}"}, Json{"state.json", "{}"}})),
                  Json{"seal", t + "/notgz", "pw", t + "/plain"}, Json{"seal", t + "/bomb", "pw", t + "/big.tgz"},
                  pyMake(t + "/planted", "pw", planted)}));
  std::string good = readAll(t + "/good");
  std::string foreign = good, flipped = good;
  foreign[0] = 'X';
  // One changed bit near the end gives the same answer as a wrong password, since decryption
  // cannot tell the two apart.
  flipped[flipped.size() - 20] ^= 1;
  writeAt(t + "/foreign", foreign);
  writeAt(t + "/flipped", flipped);
  // An empty code means the file opens. "missing" expects "500" because an unreadable path raises
  // an ordinary error, not an apiErr; the last row shows that the refusals come from the files and
  // passwords.
  struct Case {
    std::string file, pass, code;
  } cases[] = {
      {"47", "pw", "mirrorBadFile"},       {"48", "pw", "acctBadLogin"},    {"foreign", "pw", "mirrorBadFile"},
      {"flipped", "pw", "acctBadLogin"},   {"good", "wrong", "acctBadLogin"}, {"nostate", "pw", "mirrorBadFile"},
      {"notgz", "pw", "mirrorBadFile"},    {"bomb", "pw", "mirrorBadFile"}, {"missing", "pw", "500"},
      {"good", "pw", ""},
  };
  for (auto& c : cases) EXPECT_EQ(codeOf([&] { thkOpen(t + "/" + c.file, c.pass); }), c.code) << c.file;

  ThkContent c = thkOpen(t + "/planted", "pw");
  EXPECT_EQ(c.files, (std::map<std::string, std::string>{{"ok/a.txt", "data/ok/a.txt"},
                                                         {"state.json", "{\"later\":true}"}}));
}

TEST_F(SetBackupTest, KeyNeedsTheOwnersPasswordAndOldFilesKeepTheirs) {
  seed();
  EXPECT_EQ(codeOf([] { mirrorSetKey("secret1"); }), "mirrorNoAcct");
  // A save reports failure by its returned text, not by throwing; "" means it was written.
  EXPECT_EQ(mirrorSaveSettings(folder), "bad key");
  seed({{"ownerNas", "Mom"}});
  acctSet("Mom", "secret1", true);
  EXPECT_EQ(codeOf([] { mirrorSetKey("wrong11"); }), "acctBadLogin");
  EXPECT_FALSE(fs::exists(dd() + "/mirror-key.json"));

  ASSERT_EQ(codeOf([] { mirrorSetKey("secret1"); }), "");
  struct stat st{};
  ASSERT_EQ(::stat((dd() + "/mirror-key.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  MirKeyRec first = mirrorKey();
  ASSERT_EQ(mirrorSaveSettings(folder), "");
  // Moving the file away keeps it for the password checks and leaves thk() absent, so the last
  // check can prove that a refused save wrote nothing.
  fs::rename(thk(), tmp.path() + "/old.thk");

  acctSet("Mom", "secret2", false);
  ASSERT_EQ(codeOf([] { mirrorSetKey("secret2"); }), "");
  // Setting the key again draws a new salt. The old file still opens with the old password, so
  // opening does not depend on the current key record.
  EXPECT_NE(mirrorKey().Salt, first.Salt);
  EXPECT_EQ(codeOf([&] { thkOpen(tmp.path() + "/old.thk", "secret1"); }), "");
  EXPECT_EQ(codeOf([&] { thkOpen(tmp.path() + "/old.thk", "secret2"); }), "acctBadLogin");

  // A record whose salt or key has the wrong length writes nothing.
  writeAt(dd() + "/mirror-key.json", Json{{"salt", b64Encode("short")}, {"key", b64Encode(first.Key)}}.dump());
  EXPECT_EQ(mirrorSaveSettings(folder), "bad key");
  EXPECT_FALSE(fs::exists(thk()));
}

TEST_F(SetBackupTest, RestoreMovesRootsIntoTheCopyAndHoldsOffSaves) {
  ASSERT_TRUE(mountTmpfs("/media/d", "4M"));
  const std::string file = "/media/d/Tarnhold-Backup/tarnhold-settings.thk";
  fs::create_directories("/media/d/Tarnhold-Backup");
  // "/srv/photos2" begins with the same letters as the root but is not below it, so it must stay
  // as it is in both cases.
  Json st = {{"base", "/srv/photos"}, {"owner", {{"root", "/srv/photos/a"}}}, {"other", "/srv/photos2"},
             {"mirror", {{"dest", "/media/d"}}}, {"lang", "ja"}};
  py(Json::array({pyMake(file, "pw", Json::array({Json{"data/state.json", st.dump()},
                                                  Json{"data/p2p/identity.key", "id"}}))}));
  int restarts = 0;
  localHooks().restartSelf = [&] { restarts++; };
  // The manifest maps /srv/photos to "photos", so with the copy in use /srv/photos/a becomes
  // /media/d/Tarnhold-Backup/photos/a.
  const std::string moved = "/media/d/Tarnhold-Backup/photos";
  // Using the copy as the live folders also drops the "mirror" setting, whose destination is that
  // same disk; keeping the original places keeps it.
  struct Case {
    bool useBackup;
    std::string base, root;
    bool mirror;
    std::string how;
  } cases[] = {
      {true, moved, moved + "/a", false, "資料夾改用備份硬碟上的那份"},
      {false, "/srv/photos", "/srv/photos/a", true, "資料夾照原本的位置"},
  };
  for (auto& c : cases) {
    seed();
    // Without the folder, the restore has to create it, so the 0700 check below looks at a folder
    // of its own making.
    fs::remove_all(dd() + "/p2p");
    restarts = 0;
    mirrorRestore(file, "pw", c.useBackup);
    Json on = parseJson(readAll(dd() + "/state.json"));
    EXPECT_EQ(on["base"], c.base);
    EXPECT_EQ(on["owner"]["root"], c.root);
    EXPECT_EQ(on["other"], "/srv/photos2");
    EXPECT_EQ(on.contains("mirror"), c.mirror);
    EXPECT_EQ(readAll(dd() + "/p2p/identity.key"), "id");
    struct stat sf{}, sd{};
    ASSERT_EQ(::stat((dd() + "/p2p/identity.key").c_str(), &sf), 0);
    ASSERT_EQ(::stat((dd() + "/p2p").c_str(), &sd), 0);
    EXPECT_EQ(sf.st_mode & 0777, 0600u);
    EXPECT_EQ(sd.st_mode & 0777, 0700u);
    EXPECT_NE(log().find("從第二份備份還原設定：" + file + "（pyhost 的 "), std::string::npos);
    EXPECT_NE(log().find("，" + c.how + "）"), std::string::npos);

    // The running first-run state changes during the second before the restart: it stays in
    // memory, and the file keeps the restored household.
    const std::string restored = readAll(dd() + "/state.json");
    // Neither write reports an error while saves are held off; the files on disk simply do not
    // change.
    mutate([](State& s) { s.Lang = "en"; });
    writeFileSync(dd() + "/notify.json", "[]", 0600);
    EXPECT_EQ(readAll(dd() + "/state.json"), restored);
    EXPECT_FALSE(fs::exists(dd() + "/notify.json"));
    // A second restore before the restart is refused.
    EXPECT_EQ(codeOf([&] { mirrorRestore(file, "pw", c.useBackup); }), "localOnly");

    // The clock may move only once the restart is waiting on it; an earlier advance could be
    // missed and the wait would then never end.
    ASSERT_TRUE(eventually([&] { return clk.sleepers() == 1; }));
    EXPECT_EQ(restarts, 0);
    clk.advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return restarts == 1; }));
    // Lifts the hold; otherwise the next round's restore would be refused with "localOnly" like
    // the second one above.
    mirrorRestoreResetForTest();
  }
}

TEST_F(SetBackupTest, FailedRestoreLeavesTheStateFile) {
  // notify.json sorts before state.json, so an error naming it shows that the restore stopped
  // before it reached the state file.
  Json entries = Json::array({Json{"data/notify.json", "[]"}, Json{"data/state.json", "{\"lang\":\"ja\"}"}});
  py(Json::array({pyMake(thk(), "pw", entries)}));
  seed();
  const std::string before = readAll(dd() + "/state.json");
  localHooks().restartSelf = [] { ADD_FAILURE() << "no restart after a failed restore"; };
  EXPECT_EQ(codeOf([&] { mirrorRestore(thk(), "nope", false); }), "acctBadLogin");

  // A data folder that cannot be written: the error's own text, answered with 500.
  ASSERT_EQ(sh("mount --bind '" + dd() + "' '" + dd() + "' && mount -o remount,bind,ro '" + dd() + "'"), 0);
  // Registered so that TearDown removes the read-only mount if the test ends early. A mount is
  // used because root, which mounting needs, is not stopped by permission bits.
  mounted.push_back(dd());
  try {
    mirrorRestore(thk(), "pw", false);
    ADD_FAILURE() << "restored into a read-only folder";
  } catch (const std::exception& e) {
    EXPECT_EQ(errStatus(e), 500);
    EXPECT_NE(std::string(e.what()).find("notify.json"), std::string::npos) << e.what();
  }
  // Has to come before the save below, which needs a writable folder.
  unmount(dd());
  EXPECT_EQ(readAll(dd() + "/state.json"), before);
  // Saves go on as before.
  mutate([](State& s) { s.Lang = "ja"; });
  // The failed restore must not leave the hold on saves behind, or this change would stay in
  // memory only.
  EXPECT_NE(readAll(dd() + "/state.json"), before);
}

TEST_F(SetBackupTest, FindListsDisksInDiscoveryOrder) {
  ASSERT_TRUE(mountImage("ext4", "/media/zz", 16));
  for (auto sub : {"", "sub/", "b/", ".hidden/", "$RECYCLE/"})
    writeAt("/media/zz/" + std::string(sub) + "Tarnhold-Backup/tarnhold-settings.thk", "x", T0);
  // A folder bearing the settings file's name must not be listed.
  fs::create_directories("/media/zz/a/Tarnhold-Backup/tarnhold-settings.thk");
  Json want = Json::array();
  // The disk's top folder comes first, then its subfolders by name: b before sub, although sub was
  // made first. Names starting with "." or "$" are passed over.
  for (auto p : {"/media/zz/Tarnhold-Backup", "/media/zz/b/Tarnhold-Backup", "/media/zz/sub/Tarnhold-Backup"})
    want.push_back(Json{{"path", std::string(p) + "/tarnhold-settings.thk"}, {"time", T0}});
  Json got = Json::array();
  // Other disks of the machine may hold settings files too, so only results below this mount are
  // compared.
  for (auto& it : thkFind())
    if (jstr(it, "path").rfind("/media/zz/", 0) == 0) got.push_back(it);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace th::test
