/*
 * Checks how captions from devices are labelled, stored in the index and counted per writer. The
 * label tests are pure string cases, while the DeviceStore tests seed the shared index, call
 * aiBackupSet or the mark functions and read the entry back. The Register tests note writers with
 * aiDevNote and move a test clock to trigger the delayed save to aidevs.json. Both fixtures
 * install their own clock and reset the shared state on the way in and out, so no test sees what
 * another left behind.
 */
#include "ai/devstore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <shared_mutex>

#include "ai/devreg.h"
#include "base/clock.h"
#include "files/index.h"
#include "storage/pcbk.h"
#include "support/tempdir.h"
#include "support/wait.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// The clock starts here and moves only when a test advances it, so expected times can be written
// exactly, such as kNow + 10.
constexpr int64_t kNow = 1'800'000'000;

// A model name is trimmed and lowercased, but one with a bad character or more than 40 characters
// is dropped whole, not cut or repaired. In a label the model goes together with its colon, so
// "mac:bad model" becomes "mac". The kind must match "windows" exactly; "Windows:x" and "linux:x"
// both become "mac:x".
TEST(WriterLabels, ModelsAreCleanedAndPcKindsNamed) {
  struct Case {
    std::string in, model;
  } models[] = {
      {"  Apple-FM.2 ", "apple-fm.2"}, {"GEMMA3", "gemma3"}, {"with space", ""}, {"under_score", ""},
      {std::string(41, 'a'), ""},      {std::string(40, 'a'), std::string(40, 'a')}, {"", ""}, {"Ünï", ""},
  };
  for (auto& c : models) EXPECT_EQ(capModelClean(c.in), c.model) << c.in;
  struct By {
    std::string by, label;
  } pcs[] = {
      {"windows:Phi-3", "windows:phi-3"}, {"windows", "windows"}, {"linux:x", "mac:x"}, {"mac:bad model", "mac"},
      {"", "mac"},                        {"Windows:x", "mac:x"}, {":m", "mac:m"},
  };
  for (auto& c : pcs) EXPECT_EQ(pcbkBy(c.by), c.label) << c.by;
}

struct DeviceStore : ::testing::Test {
  test::DataDirFixture data;
  test::TempDir disk;
  TestClock clk{kNow};
  DeviceStore() {
    setClock(&clk);
    idxResetForTest();
  }
  ~DeviceStore() override {
    idxResetForTest();
    // The global clock pointer refers to a member of this fixture, so it has to be cleared before
    // that member is destroyed.
    setClock(nullptr);
  }
  // Seeds an index entry without creating a file on disk. Path, Name and Kind are overwritten
  // whatever the caller passed.
  std::string put(const std::string& name, const IdxEntry& fields) {
    auto e = std::make_shared<IdxEntry>(fields);
    e->Path = disk.path() + "/" + name;
    e->Name = name;
    e->Kind = "image";
    idxLoad();
    std::unique_lock l(idx().mu);
    idx().entries[e->Path] = e;
    // Cleared so that a dirty flag seen later comes from the call under test and not from this
    // seeding.
    idx().dirty = false;
    return e->Path;
  }
  // The shared pointer keeps the entry alive after the lock is released; a path without an entry
  // gives nullptr.
  static std::shared_ptr<IdxEntry> get(const std::string& path) {
    std::shared_lock l(idx().mu);
    auto it = idx().entries.find(path);
    return it == idx().entries.end() ? nullptr : it->second;
  }
};

// Joins the caption fields into one string, so a mismatch prints both sides in full. Path, Name
// and Kind are left out because put fills them in and the expected entries lack them.
std::string fields(const IdxEntry& e) {
  return "caption=" + e.Caption.str() + " tags=" + e.Tags.str() + " try=" + std::to_string(e.CapTry) +
         " man=" + std::to_string(e.CapMan) + " dev=" + std::to_string(e.CapDev) + " by=" + e.CapBy +
         " redo=" + e.CapRedo + " no=" + std::to_string(e.CapNo);
}

IdxEntry entry(std::string caption, std::string tags, bool man, bool dev, std::string by, std::string redo = "",
               bool no = false, int64_t capTry = 0) {
  IdxEntry e;
  e.Caption = std::move(caption);
  e.Tags = std::move(tags);
  e.CapMan = man;
  e.CapDev = dev;
  e.CapBy = std::move(by);
  e.CapRedo = std::move(redo);
  e.CapNo = no;
  e.CapTry = capTry;
  return e;
}

TEST_F(DeviceStore, PrecedenceAmongWriters) {
  struct Case {
    const char* what;
    IdxEntry before;
    std::string caption, tags, label;
    // 1 means the caption was stored and 0 means the existing one won. The next test covers -1,
    // for a path that cannot be stored.
    int result;
    IdxEntry after;
  } cases[] = {
      {"manual caption stays", entry("by hand", "t", true, false, "", "mac", true, 5), "new", "n", "mac", 0,
       entry("by hand", "t", true, false, "", "mac", true, 5)},
      {"cloud caption stays", entry("cloud", "c", false, false, "claude"), "new", "n", "iphone", 0,
       entry("cloud", "c", false, false, "claude")},
      {"another device's caption is replaced", entry("old", "o", false, true, "iphone", "", true, 9), "new", "n",
       "windows:phi", 1, entry("new", "n", false, true, "windows:phi")},
      {"tags alone over a device caption", entry("old", "o", false, true, "iphone", "", true), "", "only tags", "mac",
       1, entry("", "only tags", false, true, "mac", "", true)},
      {"a rewrite asked of another writer ends with a caption", entry("old", "", false, true, "mac", "nas:x"), "new",
       "", "mac", 1, entry("new", "", false, true, "mac")},
      {"a rewrite asked of another writer stays without a caption", entry("old", "", false, true, "mac", "nas:x"), "",
       "t", "mac", 1, entry("", "t", false, true, "mac", "nas:x")},
      {"the asked writer ends its rewrite even without a caption", entry("old", "", false, true, "mac", "mac"), "",
       "t", "mac", 1, entry("", "t", false, true, "mac")},
      {"an empty entry always stores", entry("", "", false, false, "", "", true, 3), "c", "t", "iphone:x", 1,
       entry("c", "t", false, true, "iphone:x")},
  };
  int i = 0;
  for (auto& c : cases) {
    // Each case gets its own path (f0.jpg, f1.jpg and so on), so no case starts from an entry that
    // an earlier one changed.
    const std::string p = put("f" + std::to_string(i++) + ".jpg", c.before);
    EXPECT_EQ(aiBackupSet(p, c.caption, c.tags, c.label), c.result) << c.what;
    EXPECT_EQ(fields(*get(p)), fields(c.after)) << c.what;
    // A refused write must leave the index clean, or it would be marked as changed for nothing.
    EXPECT_EQ(idx().dirty.load(), c.result == 1) << c.what;
  }
}

TEST_F(DeviceStore, FilesWithoutAnEntryAndMarks) {
  // The folder also ends in .jpg, so its refusal below cannot be put down to the name.
  const std::string f = disk.path() + "/new.jpg", dir = disk.path() + "/folder.jpg";
  // The temporary stream closes at the end of this statement, so all ten bytes are on disk before
  // the file is indexed.
  std::ofstream(f) << "jpeg bytes";
  fs::create_directories(dir);
  EXPECT_EQ(aiBackupSet(f, "cap", "tags", "iphone"), 1);
  auto e = get(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Name, "new.jpg");
  EXPECT_EQ(e->Kind, "image");
  EXPECT_EQ(e->Size, 10);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(e->MTime, st.st_mtime);
  EXPECT_EQ(e->Caption.str(), "cap");
  EXPECT_TRUE(idx().dirty);
  EXPECT_EQ(aiBackupSet(dir, "cap", "", "iphone"), -1);
  EXPECT_EQ(aiBackupSet(disk.path() + "/gone.jpg", "cap", "", "iphone"), -1);
  EXPECT_FALSE(get(dir));

  // The marks change only an entry without a caption.
  const std::string bare = put("bare.jpg", entry("", "tags", false, true, "mac"));
  // This entry got a caption above, so both marks must leave it alone. The bare entry has tags but
  // no caption, and there the try mark stores the clock's time, kNow, and the refusal sets CapNo.
  aiMarkTry(f);
  aiMarkRefused(f);
  EXPECT_EQ(fields(*get(f)), fields(entry("cap", "tags", false, true, "iphone")));
  aiMarkTry(bare);
  aiMarkRefused(bare);
  EXPECT_EQ(fields(*get(bare)), fields(entry("", "tags", false, true, "mac", "", true, kNow)));
  EXPECT_TRUE(idx().dirty);
}

struct Register : ::testing::Test {
  test::DataDirFixture data;
  TestClock clk{kNow};
  Register() {
    setClock(&clk);
    aiDevsResetForTest();
  }
  ~Register() override {
    // A save waits 60 seconds, so 61 wakes any that is still pending. It has to be off the clock
    // before the register is reset and the clock member goes away.
    clk.advance(std::chrono::seconds(61));
    EXPECT_TRUE(test::eventually([&] { return clk.sleepers() == 0; }));
    aiDevsResetForTest();
    setClock(nullptr);
  }
  std::string file() { return data.file("aidevs.json"); }
  // The scheduled save is asleep on the clock.
  bool saveWaits() {
    return test::eventually([&] { return clk.sleepers() == 1; });
  }
};

TEST_F(Register, OneSaveAMinuteAfterTheFirstNoteHoldsLaterOnes) {
  aiDevNote("pc1", "Den PC", "windows:phi-3", 3);
  aiDevNote("pc1", "", "windows:phi-3", 0);  // counts nothing
  ASSERT_TRUE(saveWaits());
  clk.advance(std::chrono::seconds(10));
  aiDevNote("pc1", "", "windows:phi-3", 2);  // the name stays
  aiDevNote("", "x", "mac", 4);              // no writer: nothing
  // The second counting note joins the save already waiting and does not start another.
  EXPECT_EQ(clk.sleepers(), 1);
  clk.advance(std::chrono::seconds(49));
  // 10 + 49 = 59 seconds have passed since the first note, one short of the minute. The later note
  // has not pushed the save back.
  EXPECT_FALSE(fs::exists(file()));
  clk.advance(std::chrono::seconds(1));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(file()); }));
  ASSERT_TRUE(test::eventually([&] { return clk.sleepers() == 0; }));
  // The count is 3 + 0 + 2 = 5 and the time is that of the last counting note. The label
  // "windows:phi-3" is split at its colon into kind and model.
  const Json want = {{"pc1", {{"name", "Den PC"}, {"kind", "windows"}, {"model", "phi-3"}, {"n", 5}, {"last", kNow + 10}}}};
  EXPECT_EQ(parseJson(data.readFile("aidevs.json")), want);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A zero note schedules nothing; a later note starts the next minute.
  aiDevNote("pc1", "", "windows", 0);
  EXPECT_EQ(clk.sleepers(), 0);
  clk.advance(std::chrono::seconds(5));
  aiDevNote("claude", "Claude", "claude", 1);
  EXPECT_TRUE(saveWaits());
  // The new writer is listed while its save is still asleep, so the list does not wait for the
  // file. Its time is 60 + 5 = 65 seconds after the start.
  Json list = aiDevList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], Json({{"id", "claude"}, {"name", "Claude"}, {"kind", "claude"}, {"model", ""}, {"n", 1},
                           {"last", kNow + 65}}));
  EXPECT_EQ(list[1]["id"], "pc1");
  EXPECT_EQ(list[1]["kind"], "windows");
  EXPECT_EQ(list[1]["model"], "phi-3");  // the zero note changed nothing
}

TEST_F(Register, ABrokenFileStartsEmptyAndIsReplaced) {
  {
    // The JSON breaks off and its count is a string. It has to be in place before the first call
    // that reads the register.
    std::ofstream(file()) << "{\"pc1\": {\"n\": \"many\"";
  }
  // Widened to 0744, so the check at the end shows that the replaced file is back to owner read
  // and write only.
  fs::permissions(file(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(aiDevList(), Json::array());
  aiDevNote("ph1", "Amy's iPhone", "iphone", 2);
  ASSERT_TRUE(saveWaits());
  clk.advance(std::chrono::seconds(60));
  // Waits for the new id in the text, since the broken file already exists and its presence would
  // prove nothing.
  ASSERT_TRUE(test::eventually([&] { return data.readFile("aidevs.json").find("ph1") != std::string::npos; }));
  // The label "iphone" carries no model, so the file has no model key, whereas aiDevList gives an
  // empty string for such a writer.
  EXPECT_EQ(parseJson(data.readFile("aidevs.json")),
            Json({{"ph1", {{"name", "Amy's iPhone"}, {"kind", "iphone"}, {"n", 2}, {"last", kNow}}}}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A restart reads what was written.
  ASSERT_TRUE(test::eventually([&] { return clk.sleepers() == 0; }));
  // Drops the register held in memory, so the count of 2 below can only come from the file.
  aiDevsResetForTest();
  EXPECT_EQ(aiDevList()[0]["n"], 2);
}

}  // namespace
