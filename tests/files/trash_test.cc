/*
 * Checks how items move into a trash folder, are listed with the days they have left, and are
 * removed by the sweep. Time comes from a test clock, so thirty days pass at once and the ages are
 * exact. Moves go through a helper that opens the parent folder first, and refusals are compared
 * by the code in the thrown API error.
 */
#include "files/trash.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/fs.h"
#include "household/house_fixture.h"
#include "server/errors.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

// Gives an empty code when fn does not throw; exceptions other than apiErr pass through and fail
// the test.
std::string codeOf(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const apiErr& e) {
    return e.code;
  }
}

TEST(TrashEntry, NamesAreParsedByPosition) {
  struct Case {
    std::string entry;
    bool ok;
    int64_t at;
    std::string name;
  };
  // An entry is digits, an underscore, four characters, an underscore and a name that is not
  // empty. The four may be underscores themselves, so 5______a_b splits into 5, ____ and a_b.
  for (auto& c : std::vector<Case>{{"1700000000_ab_c_x.txt", true, 1700000000, "x.txt"},
                                   {"5______a_b", true, 5, "a_b"},
                                   {"_abcd_x", false, 0, ""},
                                   {"17_abcdx", false, 0, ""},
                                   {"17_abcd_", false, 0, ""},
                                   {"1a_abcd_x", false, 0, ""},
                                   {".meta", false, 0, ""}}) {
    int64_t at = 0;
    std::string name;
    EXPECT_EQ(parseTrashEntry(c.entry, &at, &name), c.ok) << c.entry;
    if (c.ok) {
      EXPECT_EQ(at, c.at) << c.entry;
      EXPECT_EQ(name, c.name) << c.entry;
    }
  }
}

// Moves `path` into the trash through its folder held open, as the delete route does.
void moveToTrash(const Device& d, const std::string& path) {
  const std::string dir = dirOf(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dir;
  HeldDir parent(fd, dir, fdPath(fd));
  th::moveToTrash(d, parent, path);
}

struct Clocked : ::testing::Test {
  test::House h;
  TestClock clk{1'750'000'000};
  Clocked() { setClock(&clk); }
  // Runs before clk is destroyed, so the program is not left pointing at a dead clock.
  ~Clocked() override { setClock(nullptr); }
};

TEST_F(Clocked, DaysLeftCountDownAndTheSweepTakesTheEntryWithItsRecord) {
  std::ofstream(h.a + "/x.txt") << "x";
  moveToTrash(h.devA, h.a + "/x.txt");
  auto items = trashItems(h.devA);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Left, 30);
  EXPECT_EQ(items[0].Dir, "");
  const std::string entry = items[0].path, meta = h.a + "/.tarnhold-trash/.meta/" + items[0].entry + ".json";
  EXPECT_TRUE(fs::exists(meta));

  // One hour of the 30 days remains and counts as a whole day. The next step takes the age one
  // second past 30 days, where the count is 0 and the sweep removes the entry.
  clk.advance(std::chrono::hours(29 * 24 + 23));
  EXPECT_EQ(trashItems(h.devA)[0].Left, 1);
  trashSweep();
  EXPECT_TRUE(fs::exists(entry)) << "kept for 30 days";
  clk.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ(trashItems(h.devA)[0].Left, 0);
  trashSweep();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(meta));
  EXPECT_TRUE(trashItems(h.devA).empty());
}

TEST_F(Clocked, AnItemHoldingItsTrashOrWithoutAnyTrashIsRefused) {
  // The trash for h.a lies inside h.a, and a folder cannot be moved into itself.
  EXPECT_EQ(codeOf([&] { moveToTrash(h.admin, h.a); }), "protected");
  EXPECT_EQ(codeOf([&] { moveToTrash(h.admin, h.base); }), "protected");
  EXPECT_TRUE(fs::is_directory(h.a));

  // No person folder, no device folder and no base: there is no absolute trash location.
  std::string loose = h.disk.path() + "/loose.txt";
  std::ofstream(loose) << "x";
  mutate([](State& s) { s.Base.clear(); });
  Device roamer;
  roamer.ID = "dR";
  roamer.Role = "guest";
  EXPECT_EQ(codeOf([&] { moveToTrash(roamer, loose); }), "noBase");
  EXPECT_TRUE(fs::exists(loose));
}

}  // namespace
