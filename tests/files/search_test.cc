/*
 * Fills the search index by hand and checks what queries find in it: scores and order, kind and
 * date filters, the folders each device may search, the text shown with a hit, and paging in the
 * HTTP route. Entries go straight into the shared index table with no files behind them, so the
 * fixture completes an index pass first and resets the table before and after each test. The
 * string helpers for finding, fuzzy matching and snippets are also tested on their own.
 */
#include "files/search.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/http/http.h"
#include "files/index.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/house_fixture.h"
#include "server/api.h"

using namespace th;

namespace {

struct SearchTest : ::testing::Test {
  test::House house;
  const int64_t now = th::now();
  SearchTest() {
    // A pass over the (empty) folders first: searches start no pass of their own for 120 s,
    // so none walks away the entries these tests put in the table without files.
    while (idxIndexing()) std::this_thread::yield();
    // The reset waits for a running pass to end, so that pass cannot fill the emptied table again.
    idxResetForTest();
    idxUpdate();
  }
  ~SearchTest() override { idxResetForTest(); }

  // An entry at `path` (its name and kind from the path) with what `set` adds.
  template <class F = void (*)(IdxEntry&)>
  void put(const std::string& path, F set = [](IdxEntry&) {}) {
    idxLoad();
    auto e = std::make_shared<IdxEntry>();
    e->Path = path;
    e->Name = path.substr(path.rfind('/') + 1);
    e->Kind = kindOf(e->Name);
    e->MTime = now - 86400;
    set(*e);
    // The entry is complete before it goes into the table, so no reader that takes the lock sees
    // it half filled.
    std::unique_lock l(idx().mu);
    idx().entries[path] = e;
  }
  std::vector<std::string> names(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const Hit& h : hits) out.push_back(h.Name);
    return out;
  }
  std::pair<std::vector<Hit>, parsedQuery> ownerSearch(const std::string& q) {
    return searchIndexSkip(q, {house.owner}, 0, nullptr);
  }
};

}  // namespace

TEST_F(SearchTest, RulesScoreNameCaptionPlaceFolderTextAndFuzzy) {
  put(house.owner + "/京都旅行.jpg");
  put(house.owner + "/DSC001.jpg", [](IdxEntry& e) { e.Place = "日本 京都府 京都市"; });
  put(house.owner + "/京都/IMG_9.jpg");
  put(house.owner + "/notes.txt", [](IdxEntry& e) {
    e.Text = "行程：先去京都，再到大阪。";
  });
  put(house.owner + "/beach.jpg", [](IdxEntry& e) { e.Caption = "在海邊玩沙"; });
  put(house.owner + "/other.jpg");

  // Each entry matches in a different field: name 6, place 4, folder 3, text 2, and a caption
  // gives 5 below. The casts compare whole points only. other.jpg matches nowhere and drops out.
  auto [hits, pq] = ownerSearch("京都");
  ASSERT_EQ(names(hits), (std::vector<std::string>{"京都旅行.jpg", "DSC001.jpg", "IMG_9.jpg", "notes.txt"}));
  EXPECT_EQ(int(hits[0].score), 6);
  EXPECT_EQ(int(hits[1].score), 4);
  EXPECT_EQ(hits[1].Why, std::vector<std::string>{"日本 京都府 京都市"});
  EXPECT_EQ(int(hits[2].score), 3);
  EXPECT_EQ(hits[2].Dir, "owner/京都");
  EXPECT_EQ(int(hits[3].score), 2);
  EXPECT_EQ(hits[3].Snippet, "行程：先去京都，再到大阪。…");
  EXPECT_EQ(hits[3].Dir, "owner");

  auto [cap, _] = ownerSearch("海邊");
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(int(cap[0].score), 5);
  EXPECT_EQ(cap[0].Why, std::vector<std::string>{"AI 描述"});
  EXPECT_EQ(cap[0].Caption, "在海邊玩沙");

  EXPECT_TRUE(ownerSearch("京都 不存在的字").first.empty());  // every term must match
  EXPECT_TRUE(ownerSearch("").first.empty());
}

TEST_F(SearchTest, KindAloneListsImagesNewestFirstByCaptureTime) {
  // Ages in days by capture time, or by modification time where there is none: b 2, a 3, c 10. By
  // modification time alone c would come first.
  put(house.owner + "/a.jpg", [&](IdxEntry& e) { e.Taken = now - 3 * 86400; });
  put(house.owner + "/b.jpg", [&](IdxEntry& e) { e.MTime = now - 2 * 86400; });  // no capture time
  put(house.owner + "/c.jpg", [&](IdxEntry& e) {
    e.Taken = now - 10 * 86400;
    e.MTime = now;
  });
  put(house.owner + "/d.pdf");
  auto [hits, pq] = ownerSearch("照片");
  EXPECT_EQ(names(hits), (std::vector<std::string>{"b.jpg", "a.jpg", "c.jpg"}));
  EXPECT_EQ(pq.kinds, std::set<std::string>{"image"});
}

TEST_F(SearchTest, DateRangeUsesCaptureTimeAndGivesItsReason) {
  time_t tt = time_t(now);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // The search reads the real clock, so the expected date is built from the current year; mid-June
  // stays clear of both ends of the range.
  int64_t lastYear = ymd(tm.tm_year + 1900 - 1, 6, 15);
  put(house.owner + "/trip.jpg", [&](IdxEntry& e) { e.Taken = lastYear; });
  put(house.owner + "/old.jpg", [&](IdxEntry& e) { e.Taken = lastYear - 2 * 365 * 86400; });
  auto [hits, pq] = ownerSearch("去年的照片");
  ASSERT_EQ(names(hits), std::vector<std::string>{"trip.jpg"});
  ASSERT_FALSE(hits[0].Why.empty());
  // The reason starts with a four-digit year, as in 2024/06/15; skipping it leaves a part that is
  // the same whenever the test runs.
  EXPECT_EQ(hits[0].Why[0].substr(4, 6), "/06/15");
}

TEST_F(SearchTest, ScopesKeepEachDeviceToItsFolders) {
  put(house.owner + "/family.jpg");
  put(house.a + "/amy.jpg");
  put(house.b + "/ben.jpg");
  put(house.owner + "/secret/plan.jpg");
  auto ownerHits = searchIndexFor(house.admin, "照片", 0).first;
  EXPECT_EQ(names(ownerHits).size(), 2u);  // the owner root only; the persons' folders are theirs
  EXPECT_EQ(names(searchIndexFor(house.devA, "照片", 0).first), std::vector<std::string>{"amy.jpg"});

  // A path for which the predicate returns true is left out of the hits.
  auto priv = searchIndexSkip("照片", {house.owner}, 0,
                              [&](std::string_view p) { return p.find("/secret/") != std::string_view::npos; });
  EXPECT_EQ(names(priv.first), std::vector<std::string>{"family.jpg"});

  Device nobody = house.devB;
  // Without a folder the device has no scopes, and no scopes must mean no hits, not an unlimited
  // search.
  nobody.Folder.clear();
  EXPECT_TRUE(searchScopes(nobody).empty());
  EXPECT_TRUE(searchIndexFor(nobody, "照片", 0).first.empty());
}

TEST_F(SearchTest, CaseBlindMatching) {
  put(house.owner + "/KYOTO Trip.JPG");
  put(house.owner + "/äpfel.txt", [](IdxEntry& e) { e.Text = "ÄPFEL UND BIRNEN"; });
  EXPECT_EQ(names(ownerSearch("kyoto").first), std::vector<std::string>{"KYOTO Trip.JPG"});
  EXPECT_EQ(names(ownerSearch("Kyoto").first), std::vector<std::string>{"KYOTO Trip.JPG"});
  auto birnen = ownerSearch("birnen").first;
  ASSERT_EQ(birnen.size(), 1u);
  EXPECT_EQ(birnen[0].Snippet, "ÄPFEL UND BIRNEN…");
  // The result is a byte offset into the haystack, and letters beyond ASCII are folded too.
  EXPECT_EQ(foldFind("xxÄPFEL", "äpfel"), 2u);
  EXPECT_EQ(foldFind("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(foldFind("aaAb", "ab"), 2u);
}

// The vector scan against a plain one, for terms placed at every offset of haystacks long
// enough for the wide loops and their tails, among near misses (first and last byte right).
TEST(FoldFind, AgreesWithAPlainScanAtEveryPlace) {
  // Folds ASCII letters, and only in the haystack. That is enough because the terms below are
  // already lower case and hold no other cased letters.
  auto plain = [](std::string_view hay, std::string_view term) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (size_t i = 0; i + term.size() <= hay.size(); ++i) {
      size_t k = 0;
      while (k < term.size() && low(hay[i + k]) == term[k]) ++k;
      if (k == term.size()) return i;
    }
    return std::string_view::npos;
  };
  struct Case {
    std::string term, placed, miss;
  } cases[] = {
      {"kyoto", "KyOTo", "kyo-o"}, {"k", "K", "x"}, {"保險", "保險", "保x險"}, {"a1", "A1", "a2"},
      {"x-ray 2024", "X-RAY 2024", "x-ray 2020"}, {"合約書", "合約書", "合約約"},
  };
  for (const Case& c : cases) {
    // Divided by 16, these lengths leave 15, 0, 4 and 1 bytes over, so tails of several sizes are
    // scanned.
    for (size_t len : {size_t(63), size_t(64), size_t(100), size_t(161)}) {
      std::string filler;
      while (filler.size() < len) filler += c.miss + "zq";
      filler.resize(len);
      EXPECT_EQ(foldFind(filler, c.term), plain(filler, c.term)) << c.term << " " << len;
      // 7 shares no factor with 16, so sixteen steps through the 161-byte haystack reach every
      // offset modulo 16.
      for (size_t at = 0; at + c.placed.size() <= len; at += 7) {
        std::string hay = filler;
        hay.replace(at, c.placed.size(), c.placed);
        EXPECT_EQ(foldFind(hay, c.term), plain(hay, c.term)) << c.term << " " << len << " at " << at;
      }
    }
  }
}

TEST(Fuzzy, PairsOfChineseCharacters) {
  // The term's pairs are 陽明, 明山, 山花 and 花季, and only 山花 is absent here. The next text has just the
  // first two, which is too few.
  EXPECT_TRUE(fuzzyHas("陽明山的花季", "陽明山花季"));  // three of four pairs
  EXPECT_FALSE(fuzzyHas("陽明山的季節", "陽明山花季"));
  EXPECT_FALSE(fuzzyHas("花的季", "花季"));           // two characters: only whole matches
  EXPECT_FALSE(fuzzyHas("kyo to", "kyoto"));          // ASCII: only whole matches
  EXPECT_TRUE(fuzzyHas("the kyoto trip", "kyoto"));
}

TEST(Snippet, CutsAroundTheMatch) {
  std::string at10 = "0123456789" "保險合約" + std::string(100, 'x');
  std::string s = snippetAround(at10, "保險合約");
  EXPECT_EQ(s.rfind("0123456789保險合約", 0), 0u);
  // Ten digits, four characters of the term and 66 x make 80 characters. No mark stands in front
  // because the cut begins where the text does.
  EXPECT_EQ(s, "0123456789保險合約" + std::string(66, 'x') + "…");

  std::string at500 = std::string(500, 'y') + "保險 \n\t 合約" + std::string(10, 'z');
  s = snippetAround(at500, "保險");
  // Thirty characters are kept before the match, the run of whitespace shrinks to one space, and
  // the closing mark stands even though the text ended.
  EXPECT_EQ(s, "…" + std::string(30, 'y') + "保險 合約" + std::string(10, 'z') + "…");
  EXPECT_EQ(snippetAround("nothing here", "保險"), "");
}

TEST_F(SearchTest, RoutePagesTheHits) {
  registerRoutes();
  // 230 is more than the 200 items one answer holds, so the page size and the total can be told
  // apart.
  for (int i = 0; i < 230; ++i) put(house.owner + "/p" + std::to_string(i) + ".jpg");
  auto call = [&](const std::string& query) {
    http::Recorder w;
    auto r = http::makeRequest("GET", "/rapi/search?" + query);
    (*apiLookup("/rapi/search"))(w, *r, house.admin);
    return parseJson(w.body);
  };
  Json j = call("q=%E7%85%A7%E7%89%87&n=1000");
  EXPECT_EQ(j["items"].size(), 200u);
  EXPECT_EQ(j["total"], 230);
  EXPECT_EQ(j["off"], 0);
  EXPECT_EQ(j["parsed"].dump(), R"({"kinds":["image"],"terms":[],"date":""})");
  EXPECT_EQ(j["indexing"], false);
  EXPECT_FALSE(j["items"][0].contains("score"));
  EXPECT_FALSE(j["items"][0].contains("snippet"));

  // A negative offset comes back as 230, the end of the list, and so gives no items.
  j = call("q=%E7%85%A7%E7%89%87&off=-5");
  EXPECT_TRUE(j["items"].empty());
  EXPECT_EQ(j["off"], 230);
  EXPECT_EQ(j["total"], 230);
  j = call("q=%E7%85%A7%E7%89%87&off=220&n=5");
  EXPECT_EQ(j["items"].size(), 5u);
  // Text that is not a number counts as offset 0, and n=0 gives 200 items, not an empty page.
  j = call("q=%E7%85%A7%E7%89%87&off=abc&n=0");
  EXPECT_EQ(j["off"], 0);
  EXPECT_EQ(j["items"].size(), 200u);
}
