/*
 * Checks that the stored houseAI settings and the captions in the file index change exactly when
 * they should. HouseSettings seeds state.json, calls the read, change and migration functions, and
 * compares the file before and after to tell a read from a write. CaptionStore puts entries
 * straight into the global index, then inspects them after houseSaveCaption and houseRetryFailed.
 * The clock, the index and the device register belong to the whole process, so each fixture sets
 * up what it uses and takes its clock out again before that clock is destroyed.
 */
#include "ai/house.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <shared_mutex>

#include "ai/capwrite.h"
#include "ai/devreg.h"
#include "base/clock.h"
#include "files/index.h"
#include "server/config.h"
#include "support/tempdir.h"
#include "support/wait.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// 2026-01-31 16:30 UTC, which is already February in Taipei.
constexpr int64_t kFebInTaipei = 1'769'877'000;
// logCount looks for this text byte for byte in tarnhold.log, so a new wording in the migration's
// log line must be made here too.
const char* kMigrated = "AI 照片說明：本人以前在管理勾過資料夾，改成同意描述自己的整個資料夾（可以在設定關掉）";

struct HouseSettings : ::testing::Test {
  test::DataDirFixture data;
  TestClock clk{kFebInTaipei};
  // Members are initialised before the constructor body sets TZ, so this holds the caller's value.
  // An unset and an empty TZ both become "", and the destructor then unsets the variable.
  std::string oldTZ = std::getenv("TZ") ? std::getenv("TZ") : "";
  HouseSettings() {
    setClock(&clk);
    ::setenv("TZ", "Asia/Taipei", 1);
    ::tzset();
  }
  ~HouseSettings() override {
    if (oldTZ.empty()) ::unsetenv("TZ");
    else ::setenv("TZ", oldTZ.c_str(), 1);
    ::tzset();
    setClock(nullptr);
  }
  // Counts matches that do not overlap. The search moves on by the length of line, so line must
  // not be empty or the loop would never end.
  size_t logCount(const std::string& line) const {
    std::string log = data.readFile("tarnhold.log");
    size_t n = 0;
    for (size_t i = 0; (i = log.find(line, i)) != std::string::npos; i += line.size()) n++;
    return n;
  }
};

TEST_F(HouseSettings, MonthRollsOverOnReadWithoutWritingAndStoresOnChange) {
  EXPECT_EQ(thisMonth(), "2026-02");
  HouseAI fresh = houseGet();
  EXPECT_EQ(fresh.CapUSD, 5);
  EXPECT_EQ(fresh.Month, "2026-02");
  EXPECT_FALSE(LoadState()->HouseAI);

  // The new month clears the error "cap", since the spending it refers to starts again at 0, but
  // it keeps "rate".
  for (const char* err : {"cap", "rate"}) {
    data.seedState(dumpJson(Json{{"houseAI", {{"on", true}, {"capUsd", 2.5}, {"month", "2026-01"}, {"spent", 1.25},
                                              {"done", 40}, {"err", err}, {"later", {{"x", 1}}}}}}));
    LoadState();  // the first load writes the file in its own form
    const std::string before = data.readFile("state.json");
    HouseAI h = houseGet();
    EXPECT_EQ(h.Month, "2026-02");
    EXPECT_EQ(h.Spent, 0);
    EXPECT_EQ(h.Done, 0);
    EXPECT_EQ(h.CapUSD, 2.5);
    EXPECT_EQ(h.Err, std::string(err) == "cap" ? "" : err);
    EXPECT_EQ(data.readFile("state.json"), before);

    // The change works on the record already rolled over: the stored done of 40 becomes 0 for
    // February and then 1, not 41.
    houseMutate([](HouseAI& h) { h.Done += 1; });
    Json stored = parseJson(data.readFile("state.json"))["houseAI"];
    EXPECT_EQ(stored["month"], "2026-02");
    EXPECT_EQ(stored["done"], 1);
    EXPECT_EQ(stored["spent"], 0.0);
    EXPECT_EQ(stored.contains("err"), std::string(err) != "cap");
    EXPECT_EQ(stored["later"], Json({{"x", 1}}));  // keys of later versions survive
  }

  data.seedState("{}");
  houseMutate([](HouseAI& h) { h.On = true; });
  EXPECT_EQ(parseJson(data.readFile("state.json"))["houseAI"],
            parseJson(R"({"on":true,"folders":null,"capUsd":5.0,"month":"2026-02","spent":0.0,"done":0})"));
}

TEST_F(HouseSettings, OwnerMigrationRunsOnce) {
  data.seedState(R"({"owner":{"root":"/r"},"houseAI":{"folders":["/r/p"],"month":"2026-02"}})");
  houseMigrateOwner();
  auto s = LoadState();
  EXPECT_TRUE(s->Own->AICap);
  EXPECT_TRUE(s->Own->AICapMig);
  EXPECT_EQ(logCount(kMigrated), 1u);
  const std::string after = data.readFile("state.json");
  // AICapMig stays set when AICap is cleared, so the second migration must leave the owner's
  // choice and the file alone.
  mutate([](State& s) { s.owner().AICap = false; });  // the owner turns it off again
  const std::string off = data.readFile("state.json");
  houseMigrateOwner();
  EXPECT_EQ(data.readFile("state.json"), off);
  EXPECT_EQ(logCount(kMigrated), 1u);
  EXPECT_NE(after, off);

  // Without ticked folders there is no consent to carry over: only the mark is set, and the log
  // still holds the single line from before.
  data.seedState(R"({"owner":{"root":"/r"}})");
  houseMigrateOwner();
  EXPECT_FALSE(LoadState()->Own->AICap);
  EXPECT_TRUE(LoadState()->Own->AICapMig);
  EXPECT_EQ(logCount(kMigrated), 1u);

  data.seedState("{}");  // no owner record: nothing to migrate, nothing written
  houseMigrateOwner();
  EXPECT_FALSE(LoadState()->Own);
}

struct CaptionStore : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  TestClock clk{1'800'000'000};
  std::string root = disk.path() + "/root";
  CaptionStore() {
    setClock(&clk);
    idxResetForTest();
    capStoreResetForTest();
    aiDevsResetForTest();
    fs::create_directories(root);
    // Files below root are in scope because it is the owner's Root and AICap is on. A file
    // elsewhere on disk is not.
    mutate([&](State& s) {
      s.owner().Root = root;
      s.owner().AICap = true;
    });
  }
  ~CaptionStore() override {
    // The register's save waits on this clock: let it run before the clock goes.
    clk.advance(std::chrono::seconds(61));
    // clk is a member of this fixture, so a thread still waiting on it after the destructor would
    // use a destroyed clock.
    EXPECT_TRUE(test::eventually([&] { return clk.sleepers() == 0; }));
    idxResetForTest();
    setClock(nullptr);
  }
  // Gives the Cap flags and names values other than their defaults, so that a test can see which
  // ones a save clears and which it leaves. dirty goes back to false, so a later true comes from
  // the code under test.
  std::string put(const std::string& name, int64_t capTry = 0, const std::string& caption = "") {
    auto e = std::make_shared<IdxEntry>();
    e->Path = root + "/" + name;
    e->Kind = "image";
    e->CapTry = capTry;
    e->Caption = caption;
    e->CapDev = true;
    e->CapBy = "iphone";
    e->CapRedo = "mac";
    e->CapNo = true;
    e->CapMan = true;
    std::unique_lock l(idx().mu);
    idx().entries[e->Path] = e;
    idx().dirty = false;
    return e->Path;
  }
  static std::shared_ptr<IdxEntry> get(const std::string& path) {
    std::shared_lock l(idx().mu);
    return idx().entries.at(path);
  }
};

TEST_F(CaptionStore, SuccessFailureAndMissingEntries) {
  const std::string a = put("a.jpg", 7);
  houseSaveCaption(a, "a dog", "dog pet", false);
  auto e = get(a);
  EXPECT_EQ(e->Caption.str(), "a dog");
  EXPECT_EQ(e->Tags.str(), "dog pet");
  EXPECT_EQ(e->CapTry, 0);
  EXPECT_FALSE(e->CapDev);
  EXPECT_EQ(e->CapBy, "claude");
  EXPECT_EQ(e->CapRedo, "");
  EXPECT_FALSE(e->CapNo);
  EXPECT_TRUE(e->CapMan);
  EXPECT_TRUE(idx().dirty);
  const Json claude = Json::array(
      {{{"id", "claude"}, {"name", "Claude"}, {"kind", "claude"}, {"model", ""}, {"n", 1}, {"last", 1'800'000'000}}});
  EXPECT_EQ(aiDevList(), claude);

  // A failure stores only the time of the try. The caption and tags passed along are dropped, the
  // old caption stays, and the device register does not count it.
  const std::string b = put("b.jpg", 0, "kept");
  houseSaveCaption(b, "ignored", "ignored", true);
  e = get(b);
  EXPECT_EQ(e->CapTry, 1'800'000'000);
  EXPECT_EQ(e->Caption.str(), "kept");
  EXPECT_EQ(e->CapBy, "iphone");
  EXPECT_TRUE(e->CapNo);
  EXPECT_TRUE(idx().dirty);
  EXPECT_EQ(aiDevList(), claude);

  idx().dirty = false;
  houseSaveCaption(root + "/none.jpg", "x", "y", false);
  EXPECT_FALSE(idx().dirty);
  EXPECT_EQ(aiDevList(), claude);
  std::shared_lock l(idx().mu);
  EXPECT_EQ(idx().entries.size(), 2u);
}

TEST_F(CaptionStore, EveryTwentyFifthStoreSavesTheIndex) {
  const std::string a = put("a.jpg");
  const uint64_t written = idxFilesWritten();
  // Even values of i report a failure, so successes and failures both count towards the 25.
  for (int i = 1; i <= 24; ++i) houseSaveCaption(a, "c", "t", i % 2 == 0);
  EXPECT_EQ(capStoreSavesStarted(), 0u);
  houseSaveCaption(a, "", "", true);
  EXPECT_EQ(capStoreSavesStarted(), 1u);
  EXPECT_TRUE(test::eventually([&] { return idxFilesWritten() > written; }));
  // These 24 bring the total to 49, one short of the second save at 50.
  for (int i = 0; i < 24; ++i) houseSaveCaption(a, "c", "t", false);
  EXPECT_EQ(capStoreSavesStarted(), 1u);
}

TEST_F(CaptionStore, RetryPutsFailedFilesInScopeBackAndWakesTheWorkers) {
  const std::string failed = put("failed.jpg", 5), described = put("described.jpg", 5, "a cat");
  // Built by hand because put() makes paths below root only, and this entry has to lie outside the
  // owner's folder.
  auto out = std::make_shared<IdxEntry>();
  out->Path = disk.path() + "/out.jpg";
  out->Kind = "image";
  out->CapTry = 5;
  {
    std::unique_lock l(idx().mu);
    idx().entries[out->Path] = out;
  }
  while (chans().houseCapWake.size()) chans().houseCapWake.pop();
  while (chans().nasCapWake.size()) chans().nasCapWake.pop();

  EXPECT_EQ(houseRetryFailed(), 1);
  EXPECT_EQ(get(failed)->CapTry, 0);
  EXPECT_TRUE(get(failed)->CapNo);  // a refusal stays
  EXPECT_EQ(get(described)->CapTry, 5);
  EXPECT_EQ(get(out->Path)->CapTry, 5);
  EXPECT_TRUE(idx().dirty);
  EXPECT_EQ(chans().houseCapWake.size(), 1u);
  EXPECT_EQ(chans().nasCapWake.size(), 1u);

  chans().houseCapWake.pop();
  chans().nasCapWake.pop();
  idx().dirty = false;
  // With nothing to put back the index stays clean, yet both workers are still woken.
  EXPECT_EQ(houseRetryFailed(), 0);
  EXPECT_FALSE(idx().dirty);
  EXPECT_EQ(chans().houseCapWake.size(), 1u);
  EXPECT_EQ(chans().nasCapWake.size(), 1u);
}

}  // namespace
