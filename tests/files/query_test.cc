/*
 * Checks how free text in Chinese or English is split into kinds, a date range and search terms,
 * relative to a given moment. The expected dates come from a separate UTC calculation, so a
 * mistake in the parser's own date handling cannot hide in both. The fixture pins the local time
 * zone around each test, because the parser's ranges are in local time.
 */
#include "files/query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace th;

namespace {

// Local midnight in Taipei (UTC+8, no daylight saving), computed apart from the code under test.
int64_t taipei(int y, int m, int d) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  // timegm takes the fields as UTC, and Taipei's midnight comes eight hours earlier: 1 March there
  // is 16:00 UTC on the last day of February.
  return int64_t(timegm(&tm)) - 8 * 3600;
}

struct QueryTest : ::testing::Test {
  std::string oldTZ;
  QueryTest() {
    if (const char* tz = getenv("TZ")) oldTZ = tz;
    setenv("TZ", "Asia/Taipei", 1);
    // The C library keeps the zone it last read, so a changed TZ is made to count here.
    tzset();
  }
  ~QueryTest() override {
    if (oldTZ.empty()) unsetenv("TZ"); else setenv("TZ", oldTZ.c_str(), 1);
    tzset();
  }
};

}  // namespace

TEST_F(QueryTest, TheHouseholdsWaysOfAsking) {
  // At this moment 5月 still lies ahead, so the bare month gives May 2024, while 3月 is running and
  // gives March 2025. 去年冬天 begins in last year's December and ends on 1 March of this year.
  const int64_t now = taipei(2025, 3, 10) + 15 * 3600;
  struct Case {
    std::string q;
    std::set<std::string> kinds;
    int64_t from = 0, to = 0;
    std::vector<std::string> terms;
  } cases[] = {
      {"去年京都的照片", {"image"}, taipei(2024, 1, 1), taipei(2025, 1, 1), {"京都"}},
      {"發票 2024", {}, taipei(2024, 1, 1), taipei(2025, 1, 1), {"發票"}},
      {"2023年12月", {}, taipei(2023, 12, 1), taipei(2024, 1, 1), {}},
      {"5月", {}, taipei(2024, 5, 1), taipei(2024, 6, 1), {}},
      {"3月", {}, taipei(2025, 3, 1), taipei(2025, 4, 1), {}},
      {"去年3月的影片", {"video"}, taipei(2024, 3, 1), taipei(2024, 4, 1), {}},
      {"去年冬天", {}, taipei(2024, 12, 1), taipei(2025, 3, 1), {}},
      {"暑假 海邊", {}, taipei(2025, 7, 1), taipei(2025, 9, 1), {"海邊"}},
      {"前年", {}, taipei(2023, 1, 1), taipei(2024, 1, 1), {}},
      {"今年 簡報", {"doc"}, taipei(2025, 1, 1), taipei(2026, 1, 1), {}},
      {"這個月", {}, taipei(2025, 3, 1), now + 86400, {}},
      {"最近的照片", {"image"}, now - 30 * 86400, now + 86400, {}},
      {"show me all the pdf", {"pdf"}, 0, 0, {}},
      {"我的貓", {}, 0, 0, {"貓"}},
      {"a b", {}, 0, 0, {}},
      {"x-ray", {}, 0, 0, {"ray"}},
      {"Documents", {"doc", "pdf", "file"}, 0, 0, {}},
      {"  ", {}, 0, 0, {}},
      {"", {}, 0, 0, {}},
      {"保險合約", {}, 0, 0, {"保險合約"}},
      {"幫我找「報稅」、收據（2022）", {}, taipei(2022, 1, 1), taipei(2023, 1, 1), {"報稅", "收據"}},
      {"the the cat", {}, 0, 0, {"cat"}},
  };
  for (const Case& c : cases) {
    parsedQuery p = parseQuery(c.q, now);
    EXPECT_EQ(p.kinds, c.kinds) << c.q;
    EXPECT_EQ(p.from, c.from) << c.q;
    EXPECT_EQ(p.to, c.to) << c.q;
    EXPECT_EQ(p.terms, c.terms) << c.q;
  }
}

TEST_F(QueryTest, LastMonthAtTheEndOfMarch) {
  // Going back one month from the 31st by fields alone would name 31 February, which rolls over to
  // 3 March.
  parsedQuery p = parseQuery("上個月", taipei(2025, 3, 31) + 20 * 3600);
  EXPECT_EQ(p.from, taipei(2025, 2, 1));
  EXPECT_EQ(p.to, taipei(2025, 3, 1));
}

TEST_F(QueryTest, MonthsRollIntoTheNeighbouringYear) {
  EXPECT_EQ(ymd(2024, 13, 1), taipei(2025, 1, 1));
  EXPECT_EQ(ymd(2025, 0, 1), taipei(2024, 12, 1));
  EXPECT_EQ(ymd(2025, 2, 29), taipei(2025, 3, 1));
}

TEST_F(QueryTest, PublicSummary) {
  parsedQuery p = parseQuery("文件 報稅", taipei(2025, 3, 10));
  // The kinds are a sorted set, so their order in the JSON is fixed.
  EXPECT_EQ(p.toPublic().dump(), R"({"kinds":["doc","file","pdf"],"terms":["報稅"],"date":""})");
  EXPECT_EQ(parseQuery("", 0).toPublic().dump(), R"({"kinds":[],"terms":[],"date":""})");
}
