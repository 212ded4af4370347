/*
 * Checks a reset from the choice of folders to the deletion. resetFoldersOf collects the folders
 * to delete, resetRefusal gives the reason why one may not go, or an empty string, and resetKeeps
 * names the entries of the data folder that survive. applyPendingReset joins them: it reads
 * reset-pending.json, takes the base from state.json, deletes the listed folders that pass and
 * then empties the data folder. The base has to be read before that last step, because state.json
 * is among the files removed.
 */
#include "host/reset.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <set>

#include "base/fs.h"
#include "server/config.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// The parent folders are made first, since opening a stream for writing does not create them.
void put(const std::string& p, const std::string& data = "x") {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(ResetKeeps, LauncherPayloadsAndLogInAnyCase) {
  for (const char* n : {"bin", "app", "App", "BIN", "tarnhold.log", "Tarnhold.LOG"}) EXPECT_TRUE(resetKeeps(n)) << n;
  // Whole names are compared, not beginnings: "bin2", "apps" and "tarnhold.log.1" all go.
  for (const char* n : {"state.json", "bin2", "apps", "tarnhold.log.1", "service.log", ""}) EXPECT_FALSE(resetKeeps(n)) << n;
}

TEST(ResetFolders, OnlyFoldersInsideTheBaseOnceEach) {
  test::TempDir t;
  const std::string base = t.file("base");
  // ".other" and "plain" are there to be left out: of the folders found in the base, just the
  // trash and the vault join the list.
  for (auto n : {".tarnhold-vault", ".tarnhold-trash", ".other", "plain"}) fs::create_directories(base + "/" + n);
  ResetSource src;
  src.base = base;
  src.dataDir = base + "/.tarnhold-data";
  fs::create_directories(src.dataDir);
  src.ownerRoot = base + "/owner";
  // None of the folders named here is created, so the list cannot depend on whether they exist.
  src.persons = {
      base + "/a",          // kept
      t.file("elsewhere"),  // outside the base
      base,                 // the base itself
      base + "/",           // the base again, written another way
      base + "/A",          // differs from a only in case
      "",                   // no folder
      base + "/../base/b",  // b, written another way
      base + "/b",          // b again
      base + "/owner/",     // the owner's root again
  };
  // The order is the owner's root, then the persons in the order given, then trash and vault.
  // Paths are normalised before they are compared, so "base/../base/b" is stored as "base/b" and
  // the later "base/b" is a duplicate.
  EXPECT_EQ(resetFoldersOf(src), (std::vector<std::string>{base + "/owner", base + "/a", base + "/b",
                                                           base + "/.tarnhold-trash", base + "/.tarnhold-vault"}));
  // A data folder inside a person's folder keeps that folder.
  src.dataDir = base + "/a/data";
  auto got = resetFoldersOf(src);
  EXPECT_EQ(std::count(got.begin(), got.end(), base + "/a"), 0);
  // With no base nothing can lie inside it, so the list is empty, not unrestricted.
  src.base = "";
  EXPECT_TRUE(resetFoldersOf(src).empty());
}

TEST(ResetRefusal, ChecksTheWrittenAndTheRealPlace) {
  test::TempDir t;
  const std::string base = t.file("base"), data = t.file("data"), out = t.file("out");
  fs::create_directories(base + "/a");
  fs::create_directories(out + "/sub");
  fs::create_directories(data);
  fs::create_directory_symlink(out, base + "/lnk");
  fs::create_directory_symlink(base, t.file("baselink"));
  struct Case {
    std::string folder;
    // True when resetRefusal is expected to return an empty string, meaning the folder may be
    // deleted.
    bool ok;
  } cases[] = {
      {base + "/a", true},
      {base + "/lnk", true},           // the link itself goes, not what it names
      {base + "/lnk/sub", false},      // through a link out of the base
      {t.file("baselink") + "/a", false},  // written outside the base
      {base, false},
      {"/", false},
      {"/etc", false},
      {"a", false},
      {base + "/a/../../out", false},
      {base + "/missing/x", true},     // nothing there: nothing to refuse
  };
  for (auto& c : cases) EXPECT_EQ(resetRefusal(c.folder, base, data).empty(), c.ok) << c.folder;
  // Deleting base/a would take the data folder inside it along.
  EXPECT_FALSE(resetRefusal(base + "/a", base, base + "/a/data").empty());
  EXPECT_FALSE(resetRefusal(base + "/a", "", data).empty());
}

class ApplyReset : public ::testing::Test {
 protected:
  test::DataDirFixture d;
  // data is read from d, and base and out from t, so this order of declaration matters.
  std::string data = d.dir().path();
  test::TempDir t;
  std::string base = t.file("base"), out = t.file("out");

  void SetUp() override {
    put(base + "/a/photo.jpg");
    put(base + "/b/deep/er/doc.pdf");
    put(base + "/.tarnhold-trash/x");
    put(out + "/keep.txt");
    // A link inside the base to a folder outside it: following it while deleting would destroy
    // out/keep.txt.
    fs::create_directory_symlink(out, base + "/lnk");
    d.seedState(Json{{"base", base}, {"users", Json::array()}}.dump());
    // Four of these names are kept by a reset and four are not; state.json, seeded above, makes a
    // fifth that goes.
    for (auto n : {"bin/tarnhold", "app/1.0/tarnhold", "App/x", "tarnhold.log", "thumbs/t.jpg", "state.json.bak",
                   "service.log", "tls.key"})
      put(data + "/" + n);
  }
  void plan(const std::string& text) { put(data + "/reset-pending.json", text); }
  // A set, because a directory iterator gives no fixed order; names below the first level are not
  // listed.
  std::set<std::string> dataEntries() {
    std::set<std::string> s;
    for (auto& e : fs::directory_iterator(data)) s.insert(e.path().filename().string());
    return s;
  }
};

TEST_F(ApplyReset, WithoutAPlanNothingChanges) {
  auto before = dataEntries();
  applyPendingReset();
  EXPECT_EQ(dataEntries(), before);
  EXPECT_TRUE(fs::exists(base + "/a/photo.jpg"));
}

TEST_F(ApplyReset, DeletesCheckedFoldersAndEmptiesTheDataFolderOnce) {
  // Good and bad entries are mixed on purpose: a refused path, the number 42 or a folder that is
  // already gone must not stop the others from being deleted.
  plan(Json{{"mode", "all"},
            {"by", "Pad"},
            {"folders", {base + "/a", base + "/b", base + "/.tarnhold-trash", base + "/lnk", base + "/lnk/..",
                         out, base, "/", "/etc", base + "/../out", 42, data, base + "/gone"}}}
           .dump());
  applyPendingReset();
  EXPECT_FALSE(fs::exists(base + "/a"));
  EXPECT_FALSE(fs::exists(base + "/b"));
  EXPECT_FALSE(fs::exists(base + "/.tarnhold-trash"));
  EXPECT_FALSE(fs::is_symlink(base + "/lnk"));  // the link went, what it named stayed
  EXPECT_TRUE(fs::exists(out + "/keep.txt"));
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  // The plan file is missing from this set too, and its removal is what makes the reset happen
  // once.
  EXPECT_EQ(dataEntries(), (std::set<std::string>{"bin", "app", "App", "tarnhold.log"}));
  EXPECT_TRUE(fs::exists(data + "/app/1.0/tarnhold"));
  // The log survives in the folder being emptied, so the reasons for each refusal can still be
  // read afterwards.
  const std::string log = d.readFile("tarnhold.log");
  EXPECT_NE(log.find("重置：無法刪除 " + out + "：不在根目錄裡"), std::string::npos) << log;
  EXPECT_NE(log.find("重置：無法刪除 " + base + "：這是根目錄本身"), std::string::npos) << log;
  EXPECT_NE(log.find("重置：無法刪除 " + base + "/lnk/..：路徑裡有「..」"), std::string::npos) << log;
  EXPECT_NE(log.find("已重置潭赫匯所（all，Pad）：回到第一次設定"), std::string::npos) << log;
  // Carried out once: the next start finds no plan.
  put(base + "/a/new.jpg");
  applyPendingReset();
  EXPECT_TRUE(fs::exists(base + "/a/new.jpg"));
}

TEST_F(ApplyReset, APlanThatDoesNotParseStillEmptiesTheDataFolder) {
  // Broken JSON, an array in place of an object, and "folders" as a string in place of an array:
  // no folder is deleted for any of them.
  for (const char* text : {"{not json", "[\"/etc\"]", "{\"mode\":\"all\",\"folders\":\"" "/tmp\"}"}) {
    plan(text);
    applyPendingReset();
    EXPECT_EQ(dataEntries(), (std::set<std::string>{"bin", "app", "App", "tarnhold.log"})) << text;
    EXPECT_TRUE(fs::exists(base + "/a/photo.jpg")) << text;
    // The round just finished removed state.json, so it is written again to give the next round a
    // base and something to clear.
    put(data + "/state.json", Json{{"base", base}}.dump());
  }
}

TEST_F(ApplyReset, TheBaseComesFromTheStateOnDiskNotFromThePlan) {
  // Without a household on disk no folder passes the check.
  fs::remove(data + "/state.json");
  // The same entry is deleted in the test above, so the missing state is the one thing that saves
  // it here.
  plan(Json{{"mode", "all"}, {"folders", {base + "/a"}}}.dump());
  applyPendingReset();
  EXPECT_TRUE(fs::exists(base + "/a/photo.jpg"));
}

TEST_F(ApplyReset, TenThousandFoldersAreEachChecked) {
  Json folders = Json::array();
  // Odd numbers lie outside the base and even ones inside; none of them exists.
  for (int i = 0; i < 10000; i++) folders.push_back(i % 2 ? out + "/n" + std::to_string(i) : base + "/n" + std::to_string(i));
  // The one real folder comes last, so a list cut short would leave it standing.
  folders.push_back(base + "/a");
  plan(Json{{"mode", "all"}, {"folders", folders}}.dump());
  applyPendingReset();
  EXPECT_FALSE(fs::exists(base + "/a"));
  EXPECT_TRUE(fs::exists(base + "/b/deep/er/doc.pdf"));
  EXPECT_TRUE(fs::exists(out + "/keep.txt"));
}

}  // namespace
}  // namespace th
