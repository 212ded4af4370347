#include "media/albums.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/errors.h"
#include "support/tempdir.h"

namespace th {
namespace {

struct AlbumStore : ::testing::Test {
  test::DataDirFixture data;
  void SetUp() override { albumsResetForTest(); }
  void TearDown() override { albumsResetForTest(); }
  static int mode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  }
};

TEST_F(AlbumStore, FileNamesAndModes) {
  EXPECT_EQ(albFile("@owner"), data.file("albums/_owner.json"));
  EXPECT_EQ(albFile("a/b:c..d"), data.file("albums/a_b_c_d.json"));
  std::lock_guard l(albumMu());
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
  EXPECT_EQ(data.readFile("albums/u1.json"),
            R"({"sources":{"d1":{"name":"Phone)" "\xef\xbf\xbd" R"(","synced":0,"albums":[{"id":"a1","title":"Trip","kind":"user","items":["x"]}],"assets":null}}})");
  db.Sources["d1"].NoDl = {"a1"};
  db.Sources["d1"].Shares["a1"] = {"@owner"};
  db.Own.push_back({"id1", "Mine", 5, {{"/p", "", 7}}, {{"u2", true}}});
  albSaveLocked("u1");
  auto text = data.readFile("albums/u1.json");
  EXPECT_NE(text.find(R"("shares":{"a1":["@owner"]},"noDl":["a1"]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("own":[{"id":"id1","title":"Mine","created":5,"items":[{"p":"/p","t":7}],"shares":[{"to":"u2","add":true}]}])"),
            std::string::npos) << text;
}

TEST_F(AlbumStore, InvalidFileIsEmptyAndFirstChangeReplacesIt) {
  std::filesystem::create_directories(data.file("albums"));
  { std::FILE* f = std::fopen(data.file("albums/u1.json").c_str(), "w"); std::fputs("{not json", f); std::fclose(f); }
  std::lock_guard l(albumMu());
  auto& db = albLoadLocked("u1");
  EXPECT_TRUE(db.Sources.empty());
  db.Sources["d"].Synced = 3;
  albSaveLocked("u1");
  EXPECT_EQ(data.readFile("albums/u1.json"), R"({"sources":{"d":{"name":"","synced":3,"albums":null,"assets":null}}})");
  // Reloading from a fresh cache reads what was saved.
  albumMem().cache.clear();
  EXPECT_EQ(albLoadLocked("u1").Sources["d"].Synced, 3);
}

TEST_F(AlbumStore, SavingUnloadedPersonWritesNothing) {
  std::lock_guard l(albumMu());
  EXPECT_NO_THROW(albSaveLocked("nobody"));
  EXPECT_FALSE(std::filesystem::exists(data.file("albums")));
}

TEST_F(AlbumStore, PersonOfDevice) {
  data.seedState(R"({"users":[{"id":"u1","name":"Ann","folder":"/srv/ann"}]})");
  Device member;
  member.Role = "member";
  member.User = "u1";
  try {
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
  EXPECT_EQ(personRoot("u9"), "");
  EXPECT_EQ(albPersonName("u1"), "Ann");
  EXPECT_EQ(albPersonName("@owner"), "本人");
  EXPECT_EQ(albPeople(), (std::vector<std::string>{"@owner", "u1"}));
}

TEST_F(AlbumStore, KeysAndLinks) {
  EXPECT_EQ(albKey("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(albumLink("@owner", "~", "a b"), "::album/%40owner/~/a+b");
  EXPECT_EQ(albumLink("u1", "dev/1", "x"), "::album/u1/dev%2F1/x");
}

}  // namespace
}  // namespace th
