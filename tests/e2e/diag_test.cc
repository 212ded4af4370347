/*
 * Plants a large log, three pairs of reports and a hang report in the data directory, starts the
 * server on them, downloads the diagnostic zip as the owner and checks its names and contents. The
 * planting has to come before the start, and the memory limit goes in through the environment. The
 * second test passes no limit and expects the log line that must be absent in the first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/household.h"
#include "support/proc.h"
#include "support/unzip.h"

namespace th::test {
namespace {

constexpr size_t MiB = 1024 * 1024;

class DiagE2E : public Household {};

TEST_F(DiagE2E, AdminDownloadsTheBundle) {
  std::filesystem::create_directories(data + "/diag");
  {
    // A 7 MiB log of real-looking lines; the oldest 2 MiB fall outside the bundle's tail.
    std::ofstream log(data + "/tarnhold.log", std::ios::binary);
    // The enclosing block closes this stream before the server starts; otherwise the last lines
    // could still sit in the buffer.
    log << "12-17 08:00:00 OLDEST LINE\n";
    std::string line = "12-17 08:00:01 縮圖：已處理 /base/a/trip/IMG_0001.JPG（4032×3024）\n";
    size_t written = 0;
    while (written < 7 * MiB - 200) {
      log << line;
      written += line.size();
    }
    // Written last, so it lies inside the tail that the bundle keeps. It carries a user with
    // password and a query, which must both go while host and path stay.
    log << "12-17 09:00:00 下載 https://amy:pw@dl.example/f/video.mp4?sig=xyz 失敗\n";
  }
  // Three stems with two endings each make the six diag/ entries expected below.
  for (const char* n : {"20261201-010101-high", "20261202-010101-high", "20261203-010101-high"}) {
    std::ofstream(data + "/diag/" + n + ".txt") << "report " << n;
    std::ofstream(data + "/diag/" + n + ".heap") << "<malloc version=\"1\"></malloc>";
  }
  std::ofstream(data + "/hang-20261204-101010.txt") << "stuck job";

  ServerProc::Options opt;
  opt.env = {{"TARNHOLD_MEMLIMIT", "300MiB"}};
  start(nullptr, opt);

  Response r = own.c->get("/rapi/admin/diag");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/zip");
  EXPECT_TRUE(std::regex_match(r.header("Content-Disposition"),
                               std::regex(R"(attachment; filename="Tarnhold-diag-\d{8}-\d{4}\.zip")")))
      << r.header("Content-Disposition");
  const std::string zip = tmp.file("diag.zip");
  // The temporary stream is closed at the end of this statement, so the zip helpers read a
  // complete file.
  std::ofstream(zip, std::ios::binary) << r.body;
  EXPECT_TRUE(zipIntact(zip));

  // Compared as a whole, so an unexpected entry fails as well as an absent one. The first three
  // names and sysinfo.json are not planted above: the server adds them itself.
  const std::vector<std::string> want = {"report.txt",
                                         "albums.txt",
                                         "now.heap",
                                         "tarnhold.log",
                                         "diag/20261201-010101-high.heap",
                                         "diag/20261201-010101-high.txt",
                                         "diag/20261202-010101-high.heap",
                                         "diag/20261202-010101-high.txt",
                                         "diag/20261203-010101-high.heap",
                                         "diag/20261203-010101-high.txt",
                                         "hang-20261204-101010.txt",
                                         "sysinfo.json"};
  EXPECT_EQ(zipNames(zip), want);

  std::string report = zipEntry(zip, "report.txt");
  EXPECT_NE(report.find("版本 2026.11.09-370（linux/"), std::string::npos) << report.substr(0, 400);
  EXPECT_NE(report.find("nativeNAS=\"\" container=false"), std::string::npos);
  EXPECT_NE(report.find("上限 300MB"), std::string::npos);
  EXPECT_NE(report.find("搜尋索引 "), std::string::npos);

  std::string log = zipEntry(zip, "tarnhold.log");
  // Redaction shortens the tail a little: "amy:pw@" takes away 7 bytes, and "sig=xyz" (7 bytes)
  // becomes "…" (3 bytes in UTF-8), 11 fewer in all. The lower bound leaves 200 bytes of room for
  // this.
  EXPECT_LT(log.size(), 5 * MiB);  // the last 5 MiB, with the address cut
  EXPECT_GT(log.size(), 5 * MiB - 200);
  EXPECT_EQ(log.find("OLDEST LINE"), std::string::npos);
  EXPECT_NE(log.find("下載 https://dl.example/f/video.mp4?… 失敗"), std::string::npos);
  EXPECT_EQ(log.find("sig=xyz"), std::string::npos);
  EXPECT_EQ(log.find("amy:pw"), std::string::npos);
  EXPECT_EQ(zipEntry(zip, "hang-20261204-101010.txt"), "stuck job");
  // A line break, two spaces and a quote: the JSON is indented, not one long line.
  EXPECT_NE(zipEntry(zip, "sysinfo.json").find("\n  \""), std::string::npos);

  EXPECT_TRUE(srv->waitFor("診斷資料：dOwner 下載了一份", 5000));
  // The limit came from outside: the start leaves it alone and logs nothing of its own.
  EXPECT_EQ(srv->log().find("記憶體：實體 "), std::string::npos);

  // POST answers the same; a member is refused.
  EXPECT_EQ(own.c->post("/rapi/admin/diag", "").status, 200);
  Response m = amy.c->get("/rapi/admin/diag");
  EXPECT_EQ(m.status, 403);
  EXPECT_NE(m.body.find("adminOnly"), std::string::npos) << m.body;
}

TEST_F(DiagE2E, StartSetsTheLimitFromMemory) {
  // No options, so this test hands over no limit and the server has to work one out.
  start();
  EXPECT_TRUE(srv->waitFor("記憶體：實體 ", 5000)) << srv->log();
}

}  // namespace
}  // namespace th::test
