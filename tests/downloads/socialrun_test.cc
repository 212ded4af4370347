/*
 * Checks the helpers of social-site jobs by calling them directly, with small shell commands
 * standing in for the download tools. Number formatting is compared with node over thousands of
 * doubles, and the token test then builds its expected value from that same formatter. The other
 * tests use tables of inputs with their expected results, and temporary folders where files are
 * needed. Errors arrive in two ways: runSocialTool returns an exception pointer, while
 * xSyndication and parseXTweet throw.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/process.h"
#include "downloads/client.h"
#include "downloads/socialrun.h"
#include "downloads/xmedia.h"
#include "server/errors.h"
#include "support/tempdir.h"

// The pure parts of social-site jobs: the radix-36 writer and the X token against node's own
// Number.prototype.toString(36), the site table, the tool-line helpers and the delivered files.
namespace th::test {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are created first, so a name such as "a/c.jpg" works. A size of 0 gives
// an empty file.
void touch(const std::string& p, size_t n) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << std::string(n, 'x');
}

TEST(SocialRadix, MatchesNodeOnRandomDoubles) {
  if (lookPath("node").empty()) GTEST_SKIP() << "node is not installed";
  // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
  std::mt19937_64 rng(113);
  std::vector<double> xs = {0.5, 36, 1, 1.5, 35.99999999, 1e21, 1.7976931348623157e308, 5e-324, 123456789012345680000.0};
  // The current size picks one of three kinds of input. A rejected value leaves the size as it
  // was, so the same kind is tried again.
  while (xs.size() < 10000) {
    double x;
    if (xs.size() % 3 == 0) {
      // Any bit pattern of a positive finite double.
      uint64_t bits = rng() & 0x7fffffffffffffffULL;
      // The mask above clears the sign bit, but the pattern can still be an infinity, a NaN or
      // zero, which the next line rejects.
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x) || x <= 0) continue;
    } else if (xs.size() % 3 == 1) {
      x = std::uniform_real_distribution<double>(0, 1000)(rng);
    } else {
      // Token inputs: post IDs of 15 to 20 digits.
      x = (static_cast<double>(rng() % 10000000000000000000ULL) / 1e15) * 3.141592653589793;
    }
    if (x > 0) xs.push_back(x);
  }
  TempDir dir;
  const std::string in = dir.path() + "/in.txt", js = dir.path() + "/r.js";
  {
    // The bits are written as a whole number, so no decimal rounding can change the value on its
    // way to node. The enclosing block closes the file before node reads it.
    std::ofstream f(in);
    f.precision(17);
    for (double x : xs) {
      uint64_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      f << bits << "\n";
    }
  }
  // The script puts the 64 bits into a buffer and reads them back as a double. Both calls default
  // to big-endian, so the value is the one written here.
  std::ofstream(js) << "const fs=require('fs');const b=new DataView(new ArrayBuffer(8));"
                       "const out=fs.readFileSync(process.argv[2],'utf8').trim().split('\\n').map(l=>{"
                       "b.setBigUint64(0,BigInt(l));return b.getFloat64(0).toString(36);});"
                       "process.stdout.write(out.join('\\n'));";
  ProcSpec s;
  s.argv = {"node", js, in};
  s.captureOut = true;
  ProcResult r = runProcess(s);
  ASSERT_TRUE(r.ok()) << r.error;
  std::istringstream lines(r.out);
  std::string want;
  int bad = 0;
  for (double x : xs) {
    ASSERT_TRUE(std::getline(lines, want));
    // The counter moves only on a mismatch, because && stops at an equal pair. The first five are
    // printed, and the rest are still counted for the check after the loop.
    if (jsRadix36(x) != want && bad++ < 5) ADD_FAILURE() << x << ": ours " << jsRadix36(x) << " node " << want;
  }
  EXPECT_EQ(bad, 0);
  // 0.5 times 36 is 18, and digit 18 is "i" when "a" stands for 10.
  EXPECT_EQ(jsRadix36(0.5), "0.i");
  EXPECT_EQ(jsRadix36(36), "10");
}

TEST(SocialRadix, TokenOfPostIds) {
  EXPECT_EQ(xToken("not a number"), "a");
  EXPECT_EQ(xToken(""), "a");
  // The operations keep this order because another one could round differently and change the last
  // digits. The value is about 5840.26, which starts "4i8.9" in radix 36, so the token starts
  // "4i89".
  const double v = (1859011111111111111.0 / 1e15) * 3.141592653589793;
  std::string want;
  for (char c : jsRadix36(v))
    if (c != '0' && c != '.') want.push_back(c);
  EXPECT_EQ(xToken("1859011111111111111"), want);
  EXPECT_EQ(want.find_first_of("0."), std::string::npos);
}

TEST(SocialSites, HostsKindsLabelsAndFolders) {
  struct Case {
    const char* url;
    const char* kind;
    const char* label;
    const char* folder;
  } cases[] = {
      {"https://www.youtube.com/watch?v=abc", "media", "youtube.com/watch", "YouTube"},
      {"https://WWW.YOUTUBE.COM/watch", "media", "www.youtube.com/watch", "YouTube"},
      {"https://m.youtube.com/shorts/x", "media", "youtube.com/shorts/x", "YouTube"},
      {"https://youtu.be:443/x", "media", "youtu.be/x", "YouTube"},
      {"https://x.com/u/status/123456", "gallery", "x.com/u/status/123456", "X"},
      {"https://mobile.twitter.com/u", "gallery", "mobile.twitter.com/u", "X"},
      {"https://pin.it/abc", "gallery", "pin.it/abc", "Pinterest"},
      {"https://www.threads.com/@a", "media", "threads.com/@a", "Threads"},
      {"https://notyoutube.example/watch", "", "notyoutube.example/watch", "Social"},
      {"https://notyoutube.com/watch", "", "notyoutube.com/watch", "Social"},
      {"https://example.org/a%20b", "", "example.org/a%20b", "Social"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(socialKind(c.url), c.kind);
    EXPECT_EQ(socialLabel(c.url), c.label);
    std::string host = std::string(c.url).substr(8);
    // Cuts at the path or the port, whichever comes first: "youtu.be:443/x" becomes "youtu.be".
    host = host.substr(0, host.find_first_of("/:"));
    EXPECT_EQ(socialSiteFolder(host), c.folder);
  }
  EXPECT_EQ(galleryDomains().size(), 13u);
  EXPECT_EQ(mediaDomains().size(), 15u);
  // Hosts match without regard to case, and a subdomain counts. The part before the domain must
  // end at a dot, so a longer name with the same ending does not match.
  EXPECT_TRUE(hostIn("WWW.YouTube.com", {"youtube.com"}));
  EXPECT_FALSE(hostIn("evilyoutube.com", {"youtube.com"}));
}

TEST(SocialTools, ErrorLinesAndProgressLines) {
  EXPECT_EQ(socialErrMsg("ERROR: [site] id: Video unavailable"), "id: Video unavailable");
  EXPECT_EQ(socialErrMsg("[error] plain"), "plain");
  EXPECT_EQ(socialErrMsg("ERROR: [no close bracket"), "[no close bracket");
  // 303 characters remain after the prefix, and the message is capped at 160.
  EXPECT_EQ(socialErrMsg("ERROR: " + std::string(300, 'a') + "END").size(), 160u);
  EXPECT_EQ(safeName("   ", "x"), "x");
  EXPECT_EQ(safeName(" a/b\\c:d\x01 ", "x"), "a_b_c_d_");
  // The string holds a NUL before the slash, so this also shows that the text after a NUL is
  // cleaned.
  EXPECT_EQ(safeName(std::string("..") + '\0' + "/x", "x").find('/'), std::string::npos);

  // No value means the line says nothing usable about size, while 0 means a progress line with the
  // size unknown. The total is tried first and then the estimate: 1e400 is too large for a double,
  // so the -5 after it is taken.
  struct P {
    const char* line;
    std::optional<int64_t> expected;
    const char* title;
  } cases[] = {
      {"THP 10 2000 NA", 2000, ""},
      {"THP 10 NA 1500.7", 1500, ""},
      {"THP NA NA NA", 0, ""},
      {"THP 1 2", std::nullopt, ""},
      {"THP x 1e400 -5", -5, ""},
      {"THP x NA 1e400", 0, ""},
      {"THT  A title ", std::nullopt, "A title"},
      {"THT NA", std::nullopt, ""},
      {"[download] 5%", std::nullopt, ""},
  };
  for (const P& c : cases) {
    SCOPED_TRACE(c.line);
    SocialLine s = parseSocialLine(c.line);
    EXPECT_EQ(s.expected, c.expected);
    EXPECT_EQ(s.title, c.title);
  }
}

TEST(SocialTools, YtdlpArgumentVariants) {
  // Skips the first 17 elements, so the comparisons cover only the part where the variants differ.
  auto tail = [](std::vector<std::string> a) { return std::vector<std::string>(a.begin() + 17, a.end()); };
  using V = std::vector<std::string>;
  EXPECT_EQ(tail(ytdlpArgs("https://y/-x", false, "", false, "/w")),
            (V{"-S", "res:1080,vcodec:h264,acodec:aac", "--merge-output-format", "mp4", "--", "https://y/-x"}));
  EXPECT_EQ(tail(ytdlpArgs("u", true, "/ff", true, "/w")),
            (V{"-f", "bestaudio/best", "-x", "--audio-format", "m4a", "--ffmpeg-location", "/ff", "--js-runtimes",
               "node", "--", "u"}));
  // Without ffmpeg there is no conversion to m4a, so the format choice asks for an m4a stream
  // first.
  EXPECT_EQ(tail(ytdlpArgs("u", true, "", false, "/w")), (V{"-f", "bestaudio[ext=m4a]/bestaudio/best", "--", "u"}));
  V a = ytdlpArgs("u", false, "", false, "/w");
  EXPECT_EQ(a[5], "1:20");
  EXPECT_EQ(a[7], "/w");
}

TEST(SocialTools, ToolRunsLinesErrorsAndLongOutput) {
  TempDir dir;
  std::vector<std::string> lines;
  auto collect = [&](const std::string& l) { lines.push_back(l); };
  DlCtx ctx;
  // CR-redrawn progress gives separate lines; the last error line is the message.
  std::exception_ptr e = runSocialTool(
      ctx, {"sh", "-c", "printf 'a\\rb\\n  \\nERROR: first\\n'; echo 'ERROR: [s] id: gone' >&2; exit 1"}, collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "ERROR: first", "ERROR: [s] id: gone"}));
  ASSERT_TRUE(e);
  try {
    std::rethrow_exception(e);
  } catch (const apiErr& a) {
    EXPECT_EQ(a.code, "dlSocial");
    // Both streams reach the callback, and the later error line replaces "first". Its bracketed
    // site name is removed.
    EXPECT_EQ(a.param, "id: gone");
  }
  e = runSocialTool(ctx, {"sh", "-c", "exit 3"}, collect);
  try {
    std::rethrow_exception(e);
  } catch (const apiErr& a) {
    // With no error line to quote, the message falls back to the exit status.
    EXPECT_EQ(a.param, "exit status 3");
  }
  // 5 MiB without a line end is drained and dropped; the line after it still counts.
  lines.clear();
  e = runSocialTool(ctx, {"sh", "-c", "head -c 5242880 /dev/zero | tr '\\0' a; printf '\\nlast\\n'"}, collect);
  EXPECT_FALSE(e);
  EXPECT_EQ(lines, (std::vector<std::string>{"last"}));
  // A program that cannot be started is also reported through the returned pointer.
  EXPECT_TRUE(runSocialTool(ctx, {dir.path() + "/missing"}, collect));
}

TEST(SocialTools, DeliveredFiles) {
  TempDir dir;
  const std::string w = dir.path();
  for (const char* n : {"b.mp4", "a/c.jpg", "t [id].f137.mp4", "t [id].f140.m4a", "x.part", "x.mp4.ytdl", "y.temp",
                        "z.mp4.part-Frag3", ".hidden", "T.PART"})
    touch(w + "/" + n, 4);
  touch(w + "/empty.jpg", 0);
  // The list is sorted by full path and includes subfolders. Empty files, hidden files and
  // unfinished downloads are left out, and "T.PART" shows that case does not matter for the
  // ending.
  EXPECT_EQ(workFiles(w), (std::vector<std::string>{w + "/a/c.jpg", w + "/b.mp4", w + "/t [id].f137.mp4",
                                                    w + "/t [id].f140.m4a"}));
  // With true, files with a format number before the extension, such as ".f137.mp4", are left out
  // too.
  EXPECT_EQ(workFiles(w, true), (std::vector<std::string>{w + "/a/c.jpg", w + "/b.mp4"}));
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(workFiles(w + "/none").empty());
}

TEST(XMedia, RepliesAndTimes) {
  xTweet t = parseXTweet(R"({"__typename":"Tweet","created_at":"2024-05-01T10:00:00.000Z","user":{"screen_name":"a"},
    "mediaDetails":[{"type":"video","video_info":{"variants":[{"bitrate":832000,"content_type":"video/mp4","url":"u1"},
    {"content_type":"application/x-mpegURL","url":"h"}]}}],"quoted_tweet":{"mediaDetails":[]}})");
  EXPECT_EQ(t.screenName, "a");
  ASSERT_EQ(t.media.size(), 1u);
  // Both variants are kept, the playlist included, so parsing does not choose between them.
  EXPECT_EQ(t.media[0].variants.size(), 2u);
  ASSERT_EQ(t.quoted.size(), 1u);
  // Broken JSON and fields of the wrong type must throw, even a bitrate given as a string, so a
  // caller never gets a half-read post.
  for (const char* bad : {"{", "[]", R"({"mediaDetails":{}})", R"({"mediaDetails":[{"video_info":{"variants":[{"bitrate":"1"}]}}]})",
                          R"({"user":"x"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseXTweet(bad), std::runtime_error);
  }
  EXPECT_EQ(parseRFC3339("2024-05-01T10:00:00Z"), 1714557600);
  // 12:00 at +02:00 is 10:00 UTC, and the half second is dropped, which gives the same number as
  // above.
  EXPECT_EQ(parseRFC3339("2024-05-01T12:00:00.5+02:00"), 1714557600);
  // Refused are another date format, a date without a time, 30 February and a time without a zone.
  for (const char* bad : {"Wed May 01 10:00:00 +0000 2024", "2024-05-01", "2024-02-30T00:00:00Z", "2024-05-01T10:00:00"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(XMedia, NoPostIdMakesNoRequest) {
  TempDir dir;
  DlCtx ctx;
  // The three links have a number that is too short, no status part, and letters in place of the
  // number.
  for (const char* u : {"https://x.com/u/status/123", "https://x.com/u", "https://x.com/u/status/abcdef"}) {
    try {
      xSyndication(ctx, u, dir.path());
      // Reached only if the call returns normally, which would otherwise let the test pass
      // unnoticed.
      ADD_FAILURE() << u;
    } catch (const apiErr& a) {
      EXPECT_EQ(a.code, "dlSocialNone") << u;
    }
  }
}

}  // namespace
}  // namespace th::test
