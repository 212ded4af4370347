/*
 * Checks how version texts such as 2026.11.09-370 are split, compared and turned into the labels
 * shown to users. Comparison and splitting work on the text alone, while labels also depend on
 * lists of stable and beta builds kept for the whole process. Tests that change those lists reset
 * them at the end, so that later tests see the built-in ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "support/proc.h"
#include "ver/ver.h"

namespace th {
namespace {

TEST(VerCmp, OrdersDatesAsTextAndBuildsAsNumbers) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"2026.11.09-9", "2026.11.09-10", -1},
      {"2026.11.10-1", "2026.11.09-370", 1},
      {"2026.11.09-370", "2026.11.09-370", 0},
      {"  2026.11.09-370\n", "2026.11.09-370", 0},
      {"2026.11.09-370", " 2026.11.09-371 ", -1},
      {"a-b-7", "a-b-10", -1},  // cut at the last "-"
      {"", "", 0},
      {"-", "", 0},  // both have the prefix "" and build 0
      {"2026.11.09-", "2026.11.09-0", 0},
      {"2026.11.09-99999999999999999999", "2026.11.09-0", 0},  // beyond 64 bits: 0
      {"2026.11.09-x", "2026.11.09-1", -1},
      {"2026.11.09", "2026.11.09-1", -1},  // no "-": the whole text and build 0
      {"2026.11.09-5", "2026.11-5", 1},
  };
  for (auto& c : cases) {
    // Each pair is compared both ways round, so the result must change sign when the sides are
    // swapped, and equal pairs must give 0 twice.
    EXPECT_EQ(verCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(verCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VerCmp, SplitAndBuild) {
  EXPECT_EQ(splitVer(" 2026.11.09-370 "), (std::pair<std::string, int64_t>{"2026.11.09", 370}));
  EXPECT_EQ(splitVer("nodash"), (std::pair<std::string, int64_t>{"nodash", 0}));
  EXPECT_EQ(ver::Build("2026.11.09-370"), 370);
  EXPECT_EQ(ver::Build("2026.11.09-370 "), 370);
  // The last value is 2 to the power of 64, one more than 64 bits can hold; like other unreadable
  // builds it counts as 0.
  for (const char* v : {"", "-", "2026.11.09", "2026.11.09-", "2026.11.09-1x", "2026.11.09-18446744073709551616"})
    EXPECT_EQ(ver::Build(v), 0) << v;
  // Stricter than the comparison, which trims blanks: a space or newline around the version is
  // refused here.
  EXPECT_TRUE(isVersionText("2026.11.09-370"));
  for (const char* v : {"2026.11.09-", "2026.1.09-3", " 2026.11.09-3", "2026.11.09-3\n", "../x", ""})
    EXPECT_FALSE(isVersionText(v)) << v;
}

TEST(VerLabels, Helpers) {
  // Two parts are kept, with a missing second one taken as 0, and the third goes up by one. A
  // fourth is dropped, and a third that is no number counts as 0, so 1.2.x gives 1.2.1.
  EXPECT_EQ(ver::bumpPatch("1"), "1.0.1");
  EXPECT_EQ(ver::bumpPatch("1.0"), "1.0.1");
  EXPECT_EQ(ver::bumpPatch("1.0.1"), "1.0.2");
  EXPECT_EQ(ver::bumpPatch("1.2.3.4"), "1.2.4");
  EXPECT_EQ(ver::bumpPatch("1.2.x"), "1.2.1");
  EXPECT_EQ(ver::majorMinor("1.2.3"), "1.2");
  EXPECT_EQ(ver::majorMinor("7"), "7");
  EXPECT_TRUE(ver::verLess("1.0", "1.0.1"));
  // A missing part counts as 0, so 1.0 and 1.0.0 are equal.
  EXPECT_FALSE(ver::verLess("1.0", "1.0.0"));
  EXPECT_TRUE(ver::verLess("1.9", "1.10"));
  EXPECT_FALSE(ver::verLess("2.0", "1.10"));
  EXPECT_TRUE(ver::validVersion("1.0.12"));
  for (const char* m : {"", "1..0", "1.0.", "1.a", "12345678901234567", "1.0 "}) EXPECT_FALSE(ver::validVersion(m)) << m;
  EXPECT_EQ(ver::marketingTable(202), "1.0");
  EXPECT_EQ(ver::marketingTable(201), "");
  EXPECT_EQ(dumpJson(ver::Map()), R"([[202,"1.0"]])");
}

TEST(VerLabels, TableRows) {
  auto rows = ver::tableRows("# comment 1\n\n1.0 202\n  2.0\t300  \nthree fields here\n#x 5\nlast 7");
  // Rows need exactly two fields, split at spaces or tabs. Comments, blank lines and the line of
  // four words are dropped.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"1.0", "202"}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"2.0", "300"}));
  EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"last", "7"}));
}

// The same table runs against the page's verLabel in tests/web.
TEST(VerLabels, SharedTable) {
  const char* src = std::getenv("TH_SRC");
  // TH_SRC must name the source folder; without it the test fails here instead of building a path
  // from a null pointer.
  ASSERT_TRUE(src);
  Json t = parseJson(test::readFile(std::string(src) + "/tests/host/verlabels.json"));
  EXPECT_EQ(ver::Map(), t["map"]);
  for (auto& g : t["groups"]) {
    ver::ReleaseLists rl;
    for (auto& p : g["rel"]["s"]) rl.stable[p[0].get<int64_t>()] = p[1].get<std::string>();
    for (auto& b : g["rel"]["b"]) rl.beta.push_back(b.get<int64_t>());
    // Replaces the lists for this group, so nothing carries over from the group before.
    ver::resetReleases(&rl);
    for (auto& c : g["cases"])
      EXPECT_EQ(ver::Label(c[0].get<std::string>()), c[1].get<std::string>()) << g["name"] << ": " << c[0];
  }
  ver::resetReleases();
}

TEST(VerLabels, BuiltInListsAndLearn) {
  ver::resetReleases();
  EXPECT_EQ(dumpJson(ver::relView()), R"({"s":[[368,"1.0"]],"b":[367]})");
  // Build 370 is in neither list and still has a channel, while the much older 300 has none.
  EXPECT_EQ(ver::Channel(370), "alpha");
  EXPECT_EQ(ver::Channel(300), "");
  // Builds of 0 or below and labels that are no valid version are skipped one by one. That leaves
  // 403 as stable and 399 as beta, added to the built-in entries.
  ver::Learn({{0, "9.9"}, {-3, "9.9"}, {400, "12345678901234567"}, {401, "1..2"}, {402, ""}, {403, "1.1"}},
             {0, -1, 399});
  ver::ReleaseLists r = ver::Releases();
  EXPECT_EQ(r.stable, (std::map<int64_t, std::string>{{368, "1.0"}, {403, "1.1"}}));
  EXPECT_EQ(r.beta, (std::vector<int64_t>{367, 399}));
  EXPECT_EQ(ver::Label("2026.12.01-403"), "1.1");
  ver::Learn({{403, "1.2"}}, {});
  EXPECT_EQ(ver::Label("2026.12.01-403"), "1.2");
  // Build 404 is unlisted, so its label comes from stable 403: 1.2 with the patch raised is 1.2.1,
  // followed by build and channel.
  EXPECT_EQ(ver::Label("2026.12.01-404"), "1.2.1 (404) Alpha");
  // a build both stable and beta shows the stable form
  ver::Learn({}, {403});
  EXPECT_EQ(ver::Label("2026.12.01-403"), "1.2");
  ver::resetReleases();
}

}  // namespace
}  // namespace th
