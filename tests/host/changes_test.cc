#include <gtest/gtest.h>

#include "base/json.h"
#include "host/changes.h"
#include "server/version.h"

namespace th {
namespace {

TEST(Changes, ParsesHeadingsItemsAndContinuations) {
  const std::string text =
      "# 標題\r\n"
      "intro line\r\n"
      "- not in an entry\n"
      "## 2026.11.09-370 —  新功能 – \n"
      "- first item\n"
      "  continues here\n"
      "    * nested item\n"
      "plain line ignored\n"
      "\n"
      "  after a blank it still continues\n"
      "## 2026.11.08 bad version\n"
      "- swallowed\n"
      "## 2026.11.07-5\n"
      "  indented plain line without items\n"
      "-no space\n"
      "## 2026.11.06-4 - - -\n"
      "* star item  \n";
  auto got = parseChanges(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(dumpJson(toJson(got)),
            R"([{"version":"2026.11.09-370","title":"新功能","items":["first item continues here","nested item after a blank it still continues"]},)"
            R"({"version":"2026.11.07-5","items":[]},{"version":"2026.11.06-4","items":["star item"]}])");
}

TEST(Changes, AnyBytesGiveEntriesOrNothing) {
  EXPECT_TRUE(parseChanges("").empty());
  EXPECT_TRUE(parseChanges("## \n## ").empty());
  // CR-only line ends make one line: one heading with the rest as its title.
  auto cr = parseChanges("## 2026.11.09-1 a\r- b\r");
  ASSERT_EQ(cr.size(), 1u);
  EXPECT_TRUE(cr[0].Items.empty());
  auto bad = parseChanges("## 2026.11.09-1 \xff\xfe title\n- \xc3\x28 item\n");
  ASSERT_EQ(bad.size(), 1u);
  std::string j = dumpJson(toJson(bad));
  EXPECT_NE(j.find("\\u0001FF"), std::string::npos) << j;  // the bytes' escaped form, not an exception
  std::string huge(10 << 20, '\x80');
  EXPECT_TRUE(parseChanges(huge).empty());
  EXPECT_EQ(parseChanges("## 2026.11.09-1 t\n- " + huge).at(0).Items.at(0).size(), huge.size());
}

TEST(Changes, SelectsBetweenSinceAndTheRunningVersion) {
  std::string notes;
  for (int b = 45; b >= 1; b--) notes += "## 2026.11.09-" + std::to_string(b) + " t\n- item " + std::to_string(b) + "\n";
  notes += "## 2026.11.01-99 older date\n";
  auto versionsOf = [](const std::vector<ChangeEntry>& l) {
    std::vector<std::string> v;
    for (auto& e : l) v.push_back(e.Version);
    return v;
  };
  // 40 entries after build 2 up to 42: the 30 newest, newest first
  auto got = changesBetween(notes, "2026.11.09-2", "2026.11.09-42");
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got.front().Version, "2026.11.09-42");
  EXPECT_EQ(got.back().Version, "2026.11.09-13");
  EXPECT_EQ(versionsOf(changesBetween(notes, "2026.11.09-40", "2026.11.09-42")),
            (std::vector<std::string>{"2026.11.09-42", "2026.11.09-41"}));
  EXPECT_TRUE(changesBetween(notes, "2026.11.09-42", "2026.11.09-42").empty());
  EXPECT_TRUE(changesBetween(notes, "2026.11.09-50", "2026.11.09-42").empty());
  EXPECT_EQ(versionsOf(changesBetween(notes, "2026.10.30-1", "2026.11.08-1")), (std::vector<std::string>{"2026.11.01-99"}));
  EXPECT_EQ(dumpJson(toJson(changesBetween(notes, "2999.01.01-1", "2026.11.09-42"))), "[]");
}

TEST(Changes, TheBuiltInNotesHoldTheRunningVersion) {
  auto all = changesSince("");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().Version, Version());
  EXPECT_FALSE(all.front().Items.empty());
  EXPECT_TRUE(changesSince(Version()).empty());
}

}  // namespace
}  // namespace th
