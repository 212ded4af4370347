/*
 * Tests the store behind state.json: LoadState gives a snapshot of the household, and mutate
 * changes it and saves. Most tests seed files in a temporary data folder before the first load,
 * then compare the snapshot, the bytes on disk and the log. Together they fix the order of trust,
 * with state.json first, then its backup, then an empty household, and the rule that a change
 * which fails or cannot be saved leaves both memory and file as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "server/errors.h"
#include "server/state.h"
#include "support/tempdir.h"

using namespace th;

namespace {

struct StateTest : ::testing::Test {
  test::DataDirFixture data;
};

// Returns the permission bits without the file type. For a missing file `st` stays zeroed, so the
// result is 0 and a comparison with 0600 fails.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST_F(StateTest, EmptyObjectRunsTheLanMigrationAndSavesAtOnce) {
  // Without lanMig the migration runs at load: it switches lanDirect on and records itself. No
  // mutate call follows, so the file contents below show that loading saved by itself.
  data.seedState("{}");
  auto s = LoadState();
  EXPECT_TRUE(s->LanDirect);
  EXPECT_TRUE(s->LanMig);
  EXPECT_FALSE(s->Lang.empty());
  std::string saved = data.readFile("state.json");
  EXPECT_NE(saved.find("\"lanDirect\": true"), std::string::npos);
  EXPECT_NE(saved.find("\"lanMig\": true"), std::string::npos);
  EXPECT_EQ(modeOf(data.file("state.json")), 0600u);
}

TEST_F(StateTest, MissingFileIsAnEmptyHousehold) {
  auto s = LoadState();
  EXPECT_TRUE(s->Devices.empty());
  EXPECT_TRUE(std::filesystem::exists(data.file("state.json")));
}

TEST_F(StateTest, TruncatedFileFallsBackToTheBackup) {
  // lanMig has to be true here. Otherwise the migration would turn lanDirect on, and the false
  // from the backup could not be recognised below.
  std::ofstream(data.file("state.json.bak")) << R"({"siteName":"Home","lanMig":true,"lanDirect":false})";
  data.seedState(R"({"siteName":"Ho)");
  auto s = LoadState();
  EXPECT_EQ(s->SiteName, "Home");
  EXPECT_FALSE(s->LanDirect);
  EXPECT_EQ(data.readFile("state.json.broken"), R"({"siteName":"Ho)");
  EXPECT_NE(data.readFile("tarnhold.log").find("設定檔 state.json 壞了，改用上一份備份（state.json.bak）"),
            std::string::npos);
  // The recovered household is on disk again at once, and the backup is untouched.
  EXPECT_NE(data.readFile("state.json").find("\"siteName\": \"Home\""), std::string::npos);
  EXPECT_EQ(data.readFile("state.json.bak"), R"({"siteName":"Home","lanMig":true,"lanDirect":false})");
}

TEST_F(StateTest, MissingFileWithABackupLoadsTheBackup) {
  std::ofstream(data.file("state.json.bak")) << R"({"siteName":"Home","lanMig":true})";
  EXPECT_EQ(LoadState()->SiteName, "Home");
  EXPECT_NE(data.readFile("state.json").find("\"siteName\": \"Home\""), std::string::npos);
  // A missing file is not a broken one, so there is nothing to set aside.
  EXPECT_FALSE(std::filesystem::exists(data.file("state.json.broken")));
}

TEST_F(StateTest, NeitherFileParsesGivesAnEmptyHousehold) {
  std::ofstream(data.file("state.json.bak")) << "not json";
  data.seedState("");  // an empty file counts as broken too
  auto s = LoadState();
  EXPECT_TRUE(s->SiteName.empty());
  EXPECT_NE(data.readFile("tarnhold.log").find("設定檔 state.json 壞了，也沒有能用的備份"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(data.file("state.json.broken")));
}

TEST_F(StateTest, WrongTypeCountsAsBroken) {
  // This is valid JSON, but devices must be a list. Failing to decode is handled like failing to
  // parse.
  data.seedState(R"({"devices":"oops"})");
  auto s = LoadState();
  EXPECT_TRUE(s->Devices.empty());
  EXPECT_TRUE(std::filesystem::exists(data.file("state.json.broken")));
}

TEST_F(StateTest, UnreadableFileStopsInsteadOfOverwriting) {
  // A folder in place of the file: reading fails with something other than "missing".
  std::filesystem::create_directory(data.file("state.json"));
  // The load runs in a child process that has to exit with code 1 and name the file on standard
  // error. An empty household here would later be saved over data that merely could not be read.
  EXPECT_EXIT(LoadState(), ::testing::ExitedWithCode(1), "state.json");
  EXPECT_TRUE(std::filesystem::is_directory(data.file("state.json")));
}

TEST_F(StateTest, ReadOnlyProcessNeverWrites) {
  data.seedState("{}");
  stateSetReadOnly(true);
  auto s = LoadState();
  // The migration still takes effect in memory; just the save is left out, so the file keeps its
  // two bytes.
  EXPECT_TRUE(s->LanDirect);
  EXPECT_EQ(data.readFile("state.json"), "{}");
  EXPECT_FALSE(std::filesystem::exists(data.file("state.json.bak")));
  // The switch does not belong to the fixture, so it is put back for the tests that save.
  stateSetReadOnly(false);
}

TEST_F(StateTest, FileKeepsTableOrderAndUnknownKeysRoundTrip) {
  // Already in the exact form the store writes: two-space indent, null lists, no final line feed.
  // lang and lanMig are set, because a load would otherwise fill them in and change the bytes.
  std::string in = R"({
  "base": "/srv",
  "users": null,
  "shares": null,
  "lanDirect": true,
  "lanMig": true,
  "lang": "en",
  "owner": null,
  "devices": null,
  "invites": null,
  "requests": null,
  "aiHouse": false,
  "mounts": [
    {
      "id": "m1",
      "future": {
        "x": [
          1,
          2.5,
          "three"
        ]
      }
    }
  ],
  "zzFuture": {
    "kept": true
  }
})";
  data.seedState(in);
  LoadState();
  // A change that does nothing still saves, which forces the full trip from file to record and
  // back.
  mutate([](State&) {});
  EXPECT_EQ(data.readFile("state.json"), in);
  // The previous file stays reachable as a hard link.
  EXPECT_EQ(data.readFile("state.json.bak"), in);
}

TEST_F(StateTest, DeviceRecordsKeepUnknownFields) {
  data.seedState(R"({"lanMig":true,"devices":[{"id":"d1","name":"x","role":"admin","hash":"h","newField":7}]})");
  mutate([](State& s) { s.Devices[0].Name = "y"; });
  std::string saved = data.readFile("state.json");
  EXPECT_NE(saved.find("\"newField\": 7"), std::string::npos);
  EXPECT_NE(saved.find("\"name\": \"y\""), std::string::npos);
}

TEST_F(StateTest, FailingChangeLeavesFileAndRecord) {
  data.seedState(R"({"lanMig":true,"siteName":"A"})");
  std::string before = data.readFile("state.json");
  // The name is set before the throw, so this fails if changes are made on the published record
  // and not on a copy.
  EXPECT_THROW(mutate([](State& s) {
                 s.SiteName = "B";
                 throw E("nope");
               }),
               apiErr);
  EXPECT_EQ(LoadState()->SiteName, "A");
  EXPECT_EQ(data.readFile("state.json"), before);
}

TEST_F(StateTest, FailingSavePublishesNothing) {
  data.seedState(R"({"lanMig":true,"siteName":"A"})");
  LoadState();
  std::string before = data.readFile("state.json");
  // A folder where the temporary file must go makes the save fail.
  std::filesystem::create_directory(data.file("state.json.tmp"));
  // Here the change itself succeeds and the save fails. The new record may not be published before
  // it is on disk, or memory and file would disagree.
  EXPECT_ANY_THROW(mutate([](State& s) { s.SiteName = "B"; }));
  EXPECT_EQ(LoadState()->SiteName, "A");
  EXPECT_EQ(data.readFile("state.json"), before);
  EXPECT_NE(data.readFile("tarnhold.log").find("設定檔存不進去："), std::string::npos);
}

TEST_F(StateTest, SnapshotsStayImmutable) {
  data.seedState(R"({"lanMig":true,"siteName":"A"})");
  auto before = LoadState();
  mutate([](State& s) { s.SiteName = "B"; });
  // The pointer taken earlier keeps showing its old record; mutate publishes a new one beside it.
  EXPECT_EQ(before->SiteName, "A");
  EXPECT_EQ(LoadState()->SiteName, "B");
}

TEST_F(StateTest, PruningRemembersExpiredInvitesForFourteenDays) {
  TestClock clk(1'000'000'000);
  setClock(&clk);
  data.seedState(R"({"lanMig":true})");
  mutate([](State& s) {
    s.Invites.push_back({.ID = "a", .Hash = "ha", .Expires = now() + 10});
    s.Invites.push_back({.ID = "b", .Kind = "app", .Hash = "hb", .Expires = now() + 10});
    s.Invites.push_back({.ID = "c", .Hash = "hc", .Expires = now() + 100000});
    s.Requests.push_back({.ID = "r", .Expires = now() + 10});
  });
  // One second past the expiry of a, b and r, while c has 99989 seconds left. Pruning happens on
  // the next mutate, so invExpired must also recognise an invite that is still in the list.
  clk.advance(std::chrono::seconds(11));
  EXPECT_TRUE(invExpired(*LoadState(), "ha"));  // past its expiry, not yet pruned
  mutate([](State&) {});
  auto s = LoadState();
  ASSERT_EQ(s->Invites.size(), 1u);
  EXPECT_EQ(s->Invites[0].ID, "c");
  ASSERT_EQ(s->InvGoneList.size(), 1u);  // the app code leaves no trace
  EXPECT_TRUE(invExpired(*s, "ha"));
  EXPECT_FALSE(invExpired(*s, "hb"));
  EXPECT_FALSE(invExpired(*s, "hc"));
  EXPECT_TRUE(s->Requests.empty());
  // 14 days of 86400 seconds. The next save then drops the memory of "ha" as well.
  clk.advance(std::chrono::seconds(1209600));
  mutate([](State&) {});
  EXPECT_FALSE(invExpired(*LoadState(), "ha"));
  // The clock in use is a local of this test, so it must be detached before the function returns.
  setClock(nullptr);
}

TEST(StateHelpers, SecretsAndLanguages) {
  std::string s = newSecret(6);
  // Secrets are unpadded URL-safe base64 of that many bytes: 6 bytes are 48 bits or 8 characters,
  // 32 bytes are 256 bits and need 43.
  EXPECT_EQ(s.size(), 8u);
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(newSecret(32).size(), 43u);
  // The well-known SHA-256 test value for "abc", in lowercase hex.
  EXPECT_EQ(hashSecret("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  struct {
    const char* in;
    const char* out;
  } langs[] = {{"ZH_tw.UTF-8", "zh-TW"}, {"zh-CN", "zh-TW"}, {"ja_JP", "ja"}, {"de_DE", "en"}, {"x", "en"}, {"", "zh-TW"}};
  // The part before the separator decides, in either case: Chinese locales give zh-TW and
  // unsupported languages fall back to English. An empty locale gives zh-TW, not English.
  for (auto& c : langs) EXPECT_EQ(langFromLocale(c.in), c.out) << c.in;
}
