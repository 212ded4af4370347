/*
 * Checks how each person's albums are kept: one JSON file per person in the albums folder, loaded
 * into a shared cache and written back by a save. Functions ending in Locked are called with
 * albumMu held, and changes are made through the reference that albLoadLocked returns. Later tests
 * cover a file that can't be read, who may open which database, and many backups recorded at once.
 * The cache outlives a single test, so the fixture resets it before and after.
 */
#include "media/albums.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "media/albsync.h"
#include "media/albview.h"
#include "server/errors.h"
#include "server/notify.h"
#include "support/tempdir.h"

namespace th {
namespace {

struct AlbumStore : ::testing::Test {
  test::DataDirFixture data;
  void SetUp() override { albumsResetForTest(); }
  void TearDown() override { albumsResetForTest(); }
  // Permission bits only, or -1 when the file can't be read by stat.
  static int mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }
};

TEST_F(AlbumStore, FileNamesAndModes) {
  EXPECT_EQ(albFile("@owner"), data.file("albums/_owner.json"));
  // Slash and colon become underscores and the two dots become a single one, so this ID stays one
  // file name inside the albums folder.
  EXPECT_EQ(albFile("a/b:c..d"), data.file("albums/a_b_c_d.json"));
  std::lock_guard l(albumMu());
  // The load has to come first: a save writes only a person who is in the cache.
  albLoadLocked("@owner");
  albSaveLocked("@owner");
  EXPECT_EQ(mode(data.file("albums")), 0700);
  EXPECT_EQ(mode(data.file("albums/_owner.json")), 0600);
}

TEST_F(AlbumStore, EncodingRules) {
  std::lock_guard l(albumMu());
  auto& db = albLoadLocked("u1");
  db.Sources["d1"].Name = "Phone\xff";
  db.Sources["d1"].Albums.push_back({"a1", "Trip", {}, "user", {"x"}});
  albSaveLocked("u1");
  // The invalid byte is written as 0x01 plus its hex digits. An empty folder, shares or noDl is
  // left out, while empty assets appear as null.
  EXPECT_EQ(data.readFile("albums/u1.json"),
            R"({"sources":{"d1":{"name":"Phone\u0001FF","synced":0,"albums":[{"id":"a1","title":"Trip","kind":"user","items":["x"]}],"assets":null}}})");
  db.Sources["d1"].NoDl = {"a1"};
  db.Sources["d1"].Shares["a1"] = {"@owner"};
  // The item has no "by" in the text below because it is empty; the time is written.
  db.Own.push_back({"id1", "Mine", 5, {{"/p", "", 7}}, {{"u2", true}}});
  albSaveLocked("u1");
  auto text = data.readFile("albums/u1.json");
  EXPECT_NE(text.find(R"("shares":{"a1":["@owner"]},"noDl":["a1"]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("own":[{"id":"id1","title":"Mine","created":5,"items":[{"p":"/p","t":7}],"shares":[{"to":"u2","add":true}]}])"),
            std::string::npos) << text;
}

TEST_F(AlbumStore, BrokenFileIsKeptAsideAndTheNextSaveStartsANewOne) {
  // Notices are shared too; one left by another test would spoil the count below.
  notifyResetForTest();
  std::filesystem::create_directories(data.file("albums"));
  // Writes the text straight to disk, past the store, so a file can be broken on purpose.
  auto put = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen(data.file("albums/" + name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put("u1.json", "{not json");
  const std::string other = R"({"sources":{"d":{"name":"","synced":9,"albums":null,"assets":null}}})";
  put("u2.json", other);
  std::lock_guard l(albumMu());
  // Loading gives an empty database and renames the broken file, so the next save can't overwrite
  // it.
  auto& db = albLoadLocked("u1");
  EXPECT_TRUE(db.Sources.empty());
  EXPECT_FALSE(std::filesystem::exists(data.file("albums/u1.json")));
  std::vector<std::string> aside;
  // The end of the name isn't fixed, so the copy is found by how it starts.
  for (auto& e : std::filesystem::directory_iterator(data.file("albums")))
    if (e.path().filename().string().rfind("u1.json.broken-", 0) == 0) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  // The owner is told once, with the name the broken copy is kept under.
  Device owner;
  owner.Role = "admin";
  auto noticed = [&] {
    std::vector<std::string> names;
    for (auto& n : notifyList(owner).first)
      if (n["kind"] == "albumBroken") names.push_back(n["name"]);
    return names;
  };
  EXPECT_EQ(noticed(), std::vector<std::string>{std::filesystem::path(aside[0]).filename().string()});
  EXPECT_NE(data.readFile("tarnhold.log").find(std::filesystem::path(aside[0]).filename().string()), std::string::npos);
  albLoadLocked("u1");
  // Loading again returned the cached entry, so the older reference still changes what gets saved.
  db.Sources["d"].Synced = 3;
  albSaveLocked("u1");
  EXPECT_EQ(data.readFile("albums/u1.json"), R"({"sources":{"d":{"name":"","synced":3,"albums":null,"assets":null}}})");
  std::ifstream in(aside[0]);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{not json") << "the broken copy is never written";
  EXPECT_EQ(albLoadLocked("u2").Sources["d"].Synced, 9) << "other persons' albums are untouched";
  // Reloading from a fresh cache reads what was saved; the broken copy stays as it is.
  albumMem().cache.clear();
  // Don't use db from here on: it refers to an entry of the cache that was just cleared.
  EXPECT_EQ(albLoadLocked("u1").Sources["d"].Synced, 3);
  EXPECT_EQ(data.readFile("albums/u2.json"), other);
  EXPECT_EQ(noticed().size(), 1u) << "loading again says nothing new";
}

TEST_F(AlbumStore, SavingUnloadedPersonWritesNothing) {
  std::lock_guard l(albumMu());
  // Nobody was loaded, so a save would have only empty data to put over a file that may exist. Not
  // even the folder is made.
  EXPECT_NO_THROW(albSaveLocked("nobody"));
  EXPECT_FALSE(std::filesystem::exists(data.file("albums")));
}

TEST_F(AlbumStore, PersonOfDevice) {
  data.seedState(R"({"users":[{"id":"u1","name":"Ann","folder":"/srv/ann"}]})");
  Device member;
  member.Role = "member";
  member.User = "u1";
  try {
    // The user has a folder in the state, but the device's own Folder is empty, and that is the
    // one checked.
    albPerson(member);
    FAIL() << "no error";
  } catch (const apiErr& e) {
    EXPECT_EQ(e.code, "noFolder");
  }
  member.Folder = "/srv/ann";
  EXPECT_EQ(albPerson(member), "u1");
  Device owner;
  owner.Role = "admin";
  EXPECT_THROW(albPerson(owner), apiErr);  // no owner root yet
  EXPECT_EQ(personRoot("u1"), "/srv/ann");
  // An unknown person has an empty root and causes no error.
  EXPECT_EQ(personRoot("u9"), "");
  EXPECT_EQ(albPersonName("u1"), "Ann");
  EXPECT_EQ(albPersonName("@owner"), "本人");
  // The owner comes first in the list even while no owner root is set.
  EXPECT_EQ(albPeople(), (std::vector<std::string>{"@owner", "u1"}));
}

TEST_F(AlbumStore, UnknownOwnersOpenNoDatabase) {
  std::filesystem::create_directories(data.file("ann"));
  data.seedState(R"({"users":[{"id":"u1","name":"Ann","folder":")" + data.file("ann") + R"("}]})");
  Device member;
  member.Role = "member";
  member.User = "u1";
  member.Folder = data.file("ann");
  EXPECT_THROW(albumItems(member, "", "p", "a"), apiErr);  // the caller's own database is opened
  size_t before;
  {
    std::lock_guard l(albumMu());
    // Counted after the caller's own database was opened, so any further growth comes from the
    // unknown owners.
    before = albumMem().cache.size();
  }
  for (int i = 0; i < 1000; i++) {
    const std::string owner = "nobody-" + std::to_string(i);
    // Each made-up owner is tried with a phone's ID and with "~". All 2000 calls must end in the
    // same error without leaving a cache entry or a table of reasons behind.
    for (const std::string& src : {std::string("p"), std::string("~")}) {
      try {
        albumItems(member, owner, src, "a");
        ADD_FAILURE() << "no error for " << owner;
      } catch (const apiErr& e) {
        EXPECT_EQ(e.code, "albumGone");
      }
    }
  }
  std::lock_guard l(albumMu());
  EXPECT_EQ(albumMem().cache.size(), before);
  EXPECT_TRUE(albumMem().miss.empty());
}

// Backups recorded at the same time are saved together, each before its call returns.
TEST_F(AlbumStore, BackupRecordsAreSavedOnceForThoseThatArriveTogether) {
  const std::string root = data.file("ann");
  std::filesystem::create_directories(root + "/b");
  data.seedState(R"({"users":[{"id":"u1","name":"Ann","folder":")" + root + R"("}]})");
  Device phone;
  phone.ID = "ph";
  phone.Name = "Phone";
  phone.Role = "member";
  phone.User = "u1";
  phone.Folder = root;
  const int64_t saved0 = albSaveCount();
  // One after the other, no two records can share a save, so 50 records mean exactly 50.
  for (int i = 0; i < 50; i++) albumNoteBackup(phone, "s" + std::to_string(i), "", root + "/b/s" + std::to_string(i) + ".jpg");
  EXPECT_EQ(albSaveCount() - saved0, 50) << "one save for each record that changed something";
  albumNoteBackup(phone, "s1", "", root + "/b/s1.jpg");
  EXPECT_EQ(albSaveCount() - saved0, 50) << "nothing new, nothing written";

  const int64_t saved1 = albSaveCount();
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 250; i++) {
        // Thread and loop number together make each of the 8 x 250 IDs unique, so every call has
        // something new to record.
        const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
        albumNoteBackup(phone, id, "", root + "/b/" + id + ".jpg");
      }
    });
  for (auto& t : ts) t.join();
  // Only an upper bound: how many records share a save depends on timing, and with no overlap at
  // all it would be 2000.
  EXPECT_LE(albSaveCount() - saved1, 2000);
  // Read straight after the threads end, with no extra save, so each record must have reached the
  // disk before its call returned.
  const std::string text = data.readFile("albums/u1.json");
  for (int t = 0; t < 8; t++)
    for (int i = 0; i < 250; i += 83) {
      const std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_NE(text.find("\"" + id + "\":\"b/" + id + ".jpg\""), std::string::npos) << id;
    }
}

TEST_F(AlbumStore, KeysAndLinks) {
  // Double slashes and "." disappear, ".." takes "c" away with it, and the slash at the end is
  // dropped.
  EXPECT_EQ(albKey("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(albumLink("@owner", "~", "a b"), "::album/%40owner/~/a+b");
  // A slash inside an ID is escaped, so it can't be taken for the separator between the parts of
  // the link.
  EXPECT_EQ(albumLink("u1", "dev/1", "x"), "::album/u1/dev%2F1/x");
}

}  // namespace
}  // namespace th
