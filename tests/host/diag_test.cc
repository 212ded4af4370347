#include "host/diag.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "server/log.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/unzip.h"

namespace th::test {
namespace {

constexpr uint64_t MiB = 1024 * 1024, GiB = 1024 * MiB;

TEST(MemLimit, LimitAndThresholdBySize) {
  struct Case {
    uint64_t total, limit, threshold;
  } cases[] = {
      {GiB, 512 * MiB, 429496729},
      {512 * MiB, 512 * MiB, 400 * MiB},
      {16 * GiB, 4 * GiB, 3 * GiB / 2},
      {2 * GiB, 512 * MiB, 858993459},
      {8 * GiB, 2 * GiB, 3 * GiB / 2},
      {0, 512 * MiB, 3 * GiB / 2},  // the limit is never set for 0; the threshold is the "unknown" one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memLimitFor(c.total), c.limit) << c.total;
    EXPECT_EQ(memThresholdFor(c.total), c.threshold) << c.total;
  }
}

TEST(MemLimit, BytesAsText) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {{1073741824, "1.0GB"}, {1048575, "1023KB"}, {5242880, "5MB"}, {0, "0KB"},
               {1048576, "1MB"},      {1610612736, "1.5GB"}, {300 * MiB, "300MB"}};
  for (const Case& c : cases) EXPECT_EQ(fmtBytes(c.n), c.text) << c.n;
}

TEST(MemLimit, OutsideLimitText) {
  struct Case {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {{"314572800", 314572800}, {"300MiB", 300 * MiB}, {"2GiB", 2 * GiB}, {" 64MB ", 64 * MiB},
               {"max", std::nullopt},    {"", std::nullopt},     {"0", std::nullopt}, {"-5", std::nullopt},
               {"12TiB", std::nullopt},  {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parseMemLimit(c.text), c.bytes) << c.text;
}

TEST(MemLimit, OutsideLimitIsKeptAndReported) {
  DataDirFixture data;
  EnvVar lim("TARNHOLD_MEMLIMIT", "300MiB");
  memLimitInit();
  EXPECT_EQ(memSoftLimit(), 300 * MiB);
  EXPECT_EQ(data.readFile("tarnhold.log").find("記憶體：實體 "), std::string::npos);
  std::string report = memReport(false);
  EXPECT_NE(report.find("上限 300MB"), std::string::npos) << report;
  EXPECT_NE(report.find("搜尋索引 "), std::string::npos);
  EXPECT_EQ(report.find("────"), std::string::npos);  // no task dump without `full`
}

TEST(MemLimit, SelfRSSReadsTheProcess) {
  uint64_t rss = selfRSS();
  EXPECT_GT(rss, 1 * MiB);
  EXPECT_LT(rss, 64 * GiB);
}

TEST(LogRotate, AboveTwentyMiBOnly) {
  TempDir tmp;
  const std::string log = tmp.file("tarnhold.log");
  auto sized = [&](off_t n) {
    std::ofstream(log, std::ios::trunc).close();
    ASSERT_EQ(::truncate(log.c_str(), n), 0);
  };
  sized(20 * (off_t)MiB);
  logRotateMaybe(log);
  EXPECT_TRUE(pathExists(log));
  EXPECT_FALSE(pathExists(log + ".1"));
  sized(20 * (off_t)MiB + 1);
  logRotateMaybe(log);
  EXPECT_FALSE(pathExists(log));
  EXPECT_EQ(fileSize(log + ".1").value_or(0), 20 * (int64_t)MiB + 1);
  logRotateMaybe(tmp.file("missing.log"));  // nothing to do
}

TEST(MemWatch, ADayAboveTheThresholdKeepsTheNewestThree) {
  DataDirFixture data;
  TestClock tc(1800000000);
  setClock(&tc);
  int64_t last = 0;
  for (int minute = 0; minute < 24 * 60; minute++) {
    memWatchPass(UINT64_MAX / 2, last);
    memWatchPass(1, last);  // below the threshold: never a snapshot
    tc.advance(std::chrono::minutes(1));
  }
  setClock(nullptr);

  std::string log = data.readFile("tarnhold.log");
  size_t taken = 0;
  for (size_t at = 0; (at = log.find("記憶體：潭赫匯所用了 ", at)) != std::string::npos; at++) taken++;
  EXPECT_EQ(taken, 4u);
  std::vector<std::string> txt, heap;
  for (auto& e : std::filesystem::directory_iterator(data.file("diag"))) {
    std::string n = e.path().filename();
    (hasSuffix(n, ".txt") ? txt : heap).push_back(n.substr(0, n.rfind('.')));
    struct stat st{};
    ::stat(e.path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644) << n;
  }
  std::sort(txt.begin(), txt.end());
  std::sort(heap.begin(), heap.end());
  ASSERT_EQ(txt.size(), 3u);
  EXPECT_EQ(txt, heap);
  for (auto& s : txt) EXPECT_TRUE(hasSuffix(s, "-high")) << s;
  struct stat st{};
  ::stat(data.file("diag").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  std::string report = data.readFile("diag/" + txt.back() + ".txt");
  EXPECT_EQ(report.rfind("時間 ", 0), 0u) << report.substr(0, 200);
  EXPECT_NE(report.find("────"), std::string::npos);
  EXPECT_NE(data.readFile("diag/" + txt.back() + ".heap").find("<malloc"), std::string::npos);
}

TEST(DiagBundle, AddressesAreCut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"抓取 https://amy:pw@example.org/a/b?token=s3cret 失敗", "抓取 https://example.org/a/b?… 失敗"},
      {"url=http://h.example:8080/x（逾時）", "url=http://h.example:8080/x（逾時）"},
      {"\"smb://u:p@nas/share\" and ftp://ftp.example/f?x", "\"smb://nas/share\" and ftp://ftp.example/f?…"},
      {"no address here :// nor ://x", "no address here :// nor ://x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cutAddresses(c.in), c.out) << c.in;
}

// The bundle written to a file of `tmp`.
std::string saved(const TempDir& tmp, const std::string& zip) {
  std::string path = tmp.file("bundle.zip");
  writeFileDirect(path, zip, 0600);
  EXPECT_TRUE(zipIntact(path));
  return path;
}

TEST(DiagBundle, OnlyRegularFilesOfDiagAreAdded) {
  DataDirFixture data;
  TempDir tmp;
  logf("登入 https://amy:hunter2@photos.example/api?sig=abc");
  mkdirAll(data.file("diag/sub"), 0755);
  writeFileDirect(data.file("diag/sub/inner.txt"), "inside", 0644);
  writeFileDirect(data.file("diag/20260101-000000-high.txt"), "old report", 0644);
  writeFileDirect(data.file("diag/state.json"), "{}", 0644);
  ASSERT_EQ(::mkfifo(data.file("diag/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/etc/shadow", data.file("diag/shadow").c_str()), 0);
  {
    std::ofstream(data.file("diag/huge.bin")).close();
    ASSERT_EQ(::truncate(data.file("diag/huge.bin").c_str(), 2 * (off_t)GiB), 0);
  }
  writeFileDirect(data.file("hang-20260102-030405.txt"), "hung thread", 0644);
  ASSERT_EQ(::symlink("/etc/passwd", data.file("hang-20260102-030406.txt").c_str()), 0);

  const std::string zip = saved(tmp, diagBundle());
  const std::vector<std::string> want = {"report.txt",   "albums.txt", "now.heap", "tarnhold.log",
                                         "diag/20260101-000000-high.txt", "diag/huge.bin",
                                         "hang-20260102-030405.txt", "sysinfo.json"};
  EXPECT_EQ(zipNames(zip), want);
  EXPECT_EQ(zipEntry(zip, "diag/huge.bin").size(), 64 * MiB);
  std::string log = zipEntry(zip, "tarnhold.log");
  EXPECT_NE(log.find("登入 https://photos.example/api?…"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_EQ(log.find("sig=abc"), std::string::npos);
  EXPECT_EQ(zipEntry(zip, "hang-20260102-030405.txt"), "hung thread");
  EXPECT_EQ(zipEntry(zip, "sysinfo.json").rfind("{\n  \"", 0), 0u);
}

TEST(DiagBundle, EmptyFolderGivesAnEmptyLog) {
  DataDirFixture data;
  TempDir tmp;
  ::unlink(data.file("tarnhold.log").c_str());
  const std::string zip = saved(tmp, diagBundle());
  const std::vector<std::string> want = {"report.txt", "albums.txt", "now.heap", "tarnhold.log", "sysinfo.json"};
  EXPECT_EQ(zipNames(zip), want);
}

}  // namespace
}  // namespace th::test
