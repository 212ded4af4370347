/*
 * Checks how backup and album folders are picked: a fitting folder that exists is used whatever
 * language named it, otherwise the name follows the language that applies to the root. The seeded
 * state supplies those languages and the temporary folders supply the existing names, so both are
 * set up before the lookups. The last lines check how a request's User-Agent is turned into a
 * phone platform.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/http/http.h"
#include "files/bkdirs.h"
#include "support/tempdir.h"

namespace th {
namespace {

namespace fs = std::filesystem;

TEST(BackupFolders, ExistingNamesInAnyLanguageNewOnesInTheRootsLanguage) {
  test::DataDirFixture data;
  const std::string en = data.file("en"), zh = data.file("zh"), ja = data.file("ja");
  // The person's folder is spliced in so that it equals the ja root; that match is what gives this
  // root Japanese instead of the household's zh-TW.
  data.seedState(R"({"lang":"zh-TW","users":[{"id":"u1","name":"Jo","folder":")" + ja +
                 R"(","lang":"ja"}]})");
  fs::create_directories(en + "/Photos/iPhone Backup");
  fs::create_directories(en + "/Photos/Shared Albums");
  fs::create_directories(en + "/Computer Backup");
  fs::create_directories(zh);
  fs::create_directories(ja);
  // The lookups run while this table is built, before the loop compares anything. Parent and leaf
  // are chosen separately: for en and android the existing Photos is kept, and the absent leaf
  // gets its zh-TW name.
  struct {
    std::string got, want;
  } cases[] = {
      // made while the household was English; still used now that it is zh-TW
      {phoneBackupDir(en, "iphone"), en + "/Photos/iPhone Backup"},
      {phoneBackupExisting(en, "iphone"), en + "/Photos/iPhone Backup"},
      {phoneBackupExisting(en, "android"), ""},
      {phoneBackupDir(en, "android"), en + "/Photos/Android 備份"},
      {phoneBackupExisting(en, "windows"), ""},
      {sharedAlbumDir(en), en + "/Photos/Shared Albums"},
      {pcbkDir(en), en + "/Computer Backup"},
      // a new zh-TW root
      {phoneBackupDir(zh, "iphone"), zh + "/相片/iPhone 備份"},
      {phoneBackupDir(zh, "android"), zh + "/相片/Android 備份"},
      {sharedAlbumDir(zh), zh + "/相片/共享相簿"},
      {pcbkDir(zh), zh + "/電腦備份"},
      {photoDirFor(zh, "en"), zh + "/Photos"},
      // a person whose language is Japanese
      {phoneBackupDir(ja, "iphone"), ja + "/写真/iPhone バックアップ"},
      {sharedAlbumDir(ja), ja + "/写真/共有アルバム"},
      {pcbkDir(ja), ja + "/パソコンバックアップ"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A backup folder below a later photo candidate is found too.
  fs::create_directories(zh + "/相片");
  fs::create_directories(zh + "/Pictures/Android Backup");
  EXPECT_EQ(phoneBackupDir(zh, "android"), zh + "/Pictures/Android Backup");

  auto android = http::makeRequest("GET", "/", "", {{"User-Agent", "Mozilla/5.0 (Linux; Android 14)"}});
  // This agent does not contain the word iPhone, yet must still count as one.
  auto iphone = http::makeRequest("GET", "/", "", {{"User-Agent", "Tarnhold/3 CFNetwork"}});
  EXPECT_EQ(phonePlat(*android), "android");
  EXPECT_EQ(phonePlat(*iphone), "iphone");
}

}  // namespace
}  // namespace th
