/*
 * Checks the parts of the download list that need no server: parsing an address, guessing a file
 * name from it, decoding the jobs and preferences files, and limiting preferences. parseDLAddr
 * gives the address in the form that guessName then works on. The decoders keep each entry they
 * can use, and toJson writes a job in a saved form or a reply form.
 */
#include <gtest/gtest.h>

#include <string>

#include "downloads/jobs.h"
#include "downloads/names.h"

namespace th {
namespace {

TEST(DlNames, AddressesAndGuessedNames) {
  // The address keeps its spelling, except that an empty path becomes "/". The host drops the port
  // but keeps IPv6 brackets. In names, characters such as : and * become _, while a decoded
  // backslash separates like a slash, so a%5Cb.txt gives b.txt. A name of dots alone falls back to
  // "download".
  struct Case {
    std::string in;
    bool ok;
    std::string url, host, name;
  } cases[] = {
      {"https://example.com/a/b.zip", true, "https://example.com/a/b.zip", "example.com", "b.zip"},
      {"http://Example.COM:8080/x%20y.txt?q=1#f", true, "http://Example.COM:8080/x%20y.txt?q=1#f", "Example.COM", "x y.txt"},
      {"https://example.com/dir/", true, "https://example.com/dir/", "example.com", "dir"},
      {"https://example.com", true, "https://example.com/", "example.com", "download"},
      {"https://example.com/...", true, "https://example.com/...", "example.com", "download"},
      {"https://example.com/a%3Ab%2A%22c%7C.txt", true, "https://example.com/a%3Ab%2A%22c%7C.txt", "example.com", "a_b__c_.txt"},
      {"https://example.com/a%5Cb.txt", true, "https://example.com/a%5Cb.txt", "example.com", "b.txt"},
      {"https://[2001:db8::1]:8443/f.iso", true, "https://[2001:db8::1]:8443/f.iso", "[2001:db8::1]", "f.iso"},
      {"HTTP://example.com/", false, "", "", ""},
      {"ftp://example.com/", false, "", "", ""},
      {"http://", false, "", "", ""},
      {"https:///path", false, "", "", ""},
      {"javascript:alert(1)", false, "", "", ""},
      {"example.com/x", false, "", "", ""},
  };
  for (auto& c : cases) {
    DLAddr a;
    ASSERT_EQ(parseDLAddr(c.in, a), c.ok) << c.in;
    // A refused address leaves nothing to compare.
    if (!c.ok) continue;
    EXPECT_EQ(a.url, c.url) << c.in;
    EXPECT_EQ(a.host, c.host) << c.in;
    EXPECT_EQ(guessName(a.url), c.name) << c.in;
  }
  // Long names keep their extension and end at 150 code points.
  std::string longName = guessName("https://example.com/" + std::string(300, 'n') + ".tar.gz");
  // 147 + 3 makes 150. Only the last extension is kept, so .tar is cut away with the rest.
  EXPECT_EQ(longName, std::string(147, 'n') + ".gz");
  std::string escaped;
  // Each round adds one character that takes three bytes in UTF-8.
  for (int i = 0; i < 200; i++) escaped += "%E6%AA%94";
  std::string wide = guessName("https://example.com/" + escaped + ".mp4");
  // 146 characters and the 4 of .mp4 make 150, but 442 bytes: the limit counts code points.
  EXPECT_EQ(wide.size(), 146u * 3 + 4);
}

TEST(DlStoreFiles, WhatDecodesIsKept) {
  auto jobs = decodeJobsFile(R"([{"id": "a", "size": "x", "got": 7, "segs": [{"s": 1, "e": "z"}]}, null, "s",
                                 {"id": "b", "owner": "ua", "devId": "d", "kind": "media", "audio": true}])");
  // null and the string are skipped, while a job without an owner is kept.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0]->Size, -1);
  EXPECT_EQ(jobs[0]->Got, 7);
  // The segment's end is not a number, so the segment is not kept.
  EXPECT_TRUE(jobs[0]->Segs.empty());
  EXPECT_EQ(jobs[1]->Owner, "ua");
  EXPECT_EQ(jobs[1]->DevID, "d");
  EXPECT_TRUE(jobs[1]->Audio);
  // Covers text that is cut short as well as valid JSON that is not an array.
  for (const char* bad : {"", "{", "{}", "[1,2", "null", "\"x\""}) EXPECT_TRUE(decodeJobsFile(bad).empty()) << bad;

  // The saved form carries the person key and device, the reply form neither.
  Json saved = toJson(dlSaved{*jobs[1]});
  EXPECT_EQ(saved["owner"], "ua");
  EXPECT_EQ(saved["devId"], "d");
  Json reply = toJson(*jobs[1]);
  EXPECT_FALSE(reply.contains("owner"));
  EXPECT_FALSE(reply.contains("devId"));
  // Empty fields are left out of the reply, not sent as empty values.
  EXPECT_FALSE(reply.contains("err"));
  EXPECT_FALSE(reply.contains("segs"));
  EXPECT_EQ(reply["kind"], "media");

  auto prefs = decodePrefsFile(R"({"a": {"concurrent": 9, "threads": 3}, "b": [], "c": {"audio": 1, "socialDest": "/x"}})");
  // The entry for b is an array and is dropped.
  ASSERT_EQ(prefs.size(), 2u);
  // 9 comes down to 5, and 3 is no accepted thread count and falls to 1.
  EXPECT_EQ(clampPrefs(prefs["a"]), (DLPrefs{5, 1, "", false}));
  // The missing numbers end at 1, and audio given as 1 is not a boolean, so it stays false.
  EXPECT_EQ(clampPrefs(prefs["c"]), (DLPrefs{1, 1, "/x", false}));
  EXPECT_TRUE(decodePrefsFile("[]").empty());
}

}  // namespace
}  // namespace th
