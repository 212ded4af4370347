/*
 * Runs startApk against a shell script and watches the job through pkgStatus, which the tests poll
 * because the job goes on after startApk returns. The fixture prepares the script, the environment
 * and a counting hook, and resets the jobs before and after each test. In a progress run script
 * and test move in step: the script prints one redraw, then waits for a go file that the test
 * writes once it has seen that redraw as the message. The line splitter and the tail cutter are
 * tested apart, on plain strings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "base/fs.h"
#include "host/pkgjob.h"
#include "host/tools.h"
#include "server/errors.h"
#include "support/env.h"
#include "support/tempdir.h"
#include "support/wait.h"

// Package jobs in process, with a stand-in apk first on PATH: the live message of progress
// redraws, the end states, the refusals and the line splitter.
namespace th {
namespace {

std::vector<std::string> tokens(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  // One splitter takes all the pieces, so a line may span two of them; finish then hands out a
  // last line that had no terminator.
  AnySplitter s;
  auto add = [&](const std::string& t) { out.push_back(t); };
  for (auto& p : pieces) s.feed(p, add);
  s.finish(add);
  return out;
}

TEST(ScanAny, CutsAtEveryLineFeedAndCarriageReturn) {
  // "\r\n" is two cuts, not one, which is where the empty string between "a" and "b" comes from;
  // blanks around "d" stay.
  const std::vector<std::string> want = {"a", "", "b", "c", "", "  d  "};
  EXPECT_EQ(tokens({"a\r\nb\rc\n\n  d  "}), want);
  std::vector<std::string> bytes;
  for (char c : std::string("a\r\nb\rc\n\n  d  ")) bytes.push_back(std::string(1, c));
  EXPECT_EQ(tokens(bytes), want);  // the same however the pipe delivers it
  EXPECT_EQ(tokens({"x\n"}), std::vector<std::string>{"x"});
  EXPECT_EQ(tokens({""}), std::vector<std::string>{});
}

TEST(ScanAny, LastRunesCountsCodePoints) {
  struct Case {
    std::string in;
    size_t n;
    // Counted in code points, not bytes: the last 2 of the four in "漢字かな" are 6 bytes of UTF-8.
    std::string want;
  } cases[] = {{"abc", 5, "abc"}, {"abc", 2, "bc"}, {"漢字かな", 2, "かな"}, {"a漢", 1, "漢"}, {"", 3, ""}};
  for (auto& c : cases) EXPECT_EQ(lastRunes(c.in, c.n), c.want) << c.in;
}

class PkgJobs : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  test::TempDir bin;
  // Both paths are built from bin, so bin has to stay declared above them.
  std::string log = bin.file("apk.log"), go = bin.file("go");
  std::unique_ptr<test::EnvVar> docker, path, logVar, goVar, mode;
  // Atomic because the hook can run on the job's thread while the test polls the count.
  std::atomic<int> resets{0};

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "package jobs run only as root";
    // Records its arguments; "progress" redraws a bar with "\r" and waits for the test before
    // each next redraw; "fail" ends with a long error line.
    std::ofstream(bin.file("apk")) << R"(#!/bin/sh
printf '%s\n' "$*" >> "$APK_LOG"
long=$(printf '漢%.0s' $(seq 200))
if [ "$APK_MODE" = fail ]; then
  echo 'fetch https://dl.example/x86_64/APKINDEX.tar.gz'
  echo "ERROR: unable to select packages: $long" >&2
  exit 3
fi
for i in 1 2 3; do
  printf '(%s/3) Installing %s%s\r' "$i" "$long" "$i"
  n=0; while [ ! -e "$APK_GO.$i" ] && [ $n -lt 2000 ]; do sleep 0.01; n=$((n+1)); done
done
printf '\nOK: 612 MiB in 141 packages\n'
)";
    ::chmod(bin.file("apk").c_str(), 0755);
    // The old PATH stays behind the script's folder, since the script itself needs seq and sleep.
    const char* old = std::getenv("PATH");
    path = std::make_unique<test::EnvVar>("PATH", (bin.path() + ":" + (old ? old : "/usr/bin:/bin")).c_str());
    docker = std::make_unique<test::EnvVar>("TARNHOLD_DOCKER", "1");
    logVar = std::make_unique<test::EnvVar>("APK_LOG", log.c_str());
    goVar = std::make_unique<test::EnvVar>("APK_GO", go.c_str());
    pkgJobsResetForTest();
    ffSearchReset() = [this](bool clear) {
      EXPECT_FALSE(clear);
      resets++;
    };
  }
  void TearDown() override {
    // The hook set in SetUp captures this, so it must be replaced before the fixture is destroyed.
    ffSearchReset() = [](bool) {};
    pkgJobsResetForTest();
  }
  // One entry per start of the script, with its arguments joined by blanks.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream f(log);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  bool stateIs(const std::string& state, const std::string& msg) {
    return test::eventually([&] { return pkgStatus("office") == std::pair{state, msg}; });
  }
};

TEST_F(PkgJobs, ProgressRedrawsAreTheMessageUntilDone) {
  // A running message is cut to its last 120 code points: 119 of the 200 repeated characters plus
  // the digit that ends the redraw.
  std::string tail;
  for (int i = 0; i < 119; i++) tail += "漢";
  EXPECT_EQ(pkgStatus("office"), (std::pair<std::string, std::string>{"", ""}));
  startApk("office", {"libreoffice", "font-noto-cjk"});
  // Redraw i stays the message until go.i exists, so no state can slip past the polling; the
  // script gives up each wait after 2000 sleeps of 0.01 s.
  for (int i = 1; i <= 3; i++) {
    ASSERT_TRUE(stateIs("running", tail + std::to_string(i))) << i << " " << pkgStatus("office").second;
    if (i == 1) startApk("office", {"libreoffice"});  // running: left alone
    std::ofstream(go + "." + std::to_string(i)) << "";
  }
  // The closing "OK:" line is not kept: a job that succeeds ends with an empty message.
  ASSERT_TRUE(stateIs("done", ""));
  EXPECT_EQ(runs(), std::vector<std::string>{"add --no-cache --progress -- libreoffice font-noto-cjk"});
  // The job says "done" before its log line is written.
  EXPECT_TRUE(test::eventually(
      [&] { return data.readFile("tarnhold.log").find("安裝 libreoffice font-noto-cjk：<nil>") != std::string::npos; }));
  EXPECT_TRUE(test::eventually([&] { return resets == 1; }));
  Json st = officeStatus();
  EXPECT_EQ(st["canInstall"], true);
  EXPECT_EQ(st["docker"], true);
  EXPECT_EQ(st["job"], (Json{{"state", "done"}, {"msg", ""}}));
}

TEST_F(PkgJobs, FailureKeepsTheLastLineCutTo200) {
  mode = std::make_unique<test::EnvVar>("APK_MODE", "fail");
  startApk("office", {"libreoffice"});
  // The error line ends in 200 of these characters, so the cut drops its "ERROR:" beginning
  // entirely.
  std::string want;
  for (int i = 0; i < 200; i++) want += "漢";
  ASSERT_TRUE(stateIs("error", want)) << pkgStatus("office").second;
  EXPECT_NE(data.readFile("tarnhold.log").find("安裝 libreoffice：exit status 3"), std::string::npos);
  // An ended job starts again.
  mode.reset();
  // No go file exists yet, so the new run is held at its first redraw and "running" can be checked
  // without a race.
  startApk("office", {"libreoffice"});
  EXPECT_EQ(pkgStatus("office").first, "running");
  for (int i = 1; i <= 3; i++) std::ofstream(go + "." + std::to_string(i)) << "";
  ASSERT_TRUE(stateIs("done", ""));
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(PkgJobs, RefusalsRunNothing) {
  auto code = [](const std::vector<std::string>& pkgs) {
    try {
      startApk("social", pkgs);
    } catch (const apiErr& e) {
      return e.code;
    }
    return std::string("ok");
  };
  // A valid name comes first, so a check that looked at the first package alone would let these
  // through.
  for (std::string bad : {"--allow-untrusted", "-X", "", "LibreOffice", "a b", "x;rm", ".hidden", "pkg\n"})
    EXPECT_EQ(code({"yt-dlp", bad}), "badAction") << bad;
  {
    test::EnvVar off("TARNHOLD_DOCKER", nullptr);
    EXPECT_EQ(code({"libreoffice"}), "noApk");
    EXPECT_EQ(officeStatus()["canInstall"], false);
  }
  {
    // Container mode is still on here; the code comes from finding no apk, so these two folders
    // must not hold one.
    test::EnvVar noApk("PATH", "/usr/bin:/bin");
    EXPECT_EQ(code({"libreoffice"}), "noApk");
  }
  // The script creates the log on its first line, so a missing log proves it was never started.
  EXPECT_FALSE(pathExists(log));
  EXPECT_EQ(pkgStatus("social").first, "");
}

}  // namespace
}  // namespace th
