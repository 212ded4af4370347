/*
 * Tests the restart policy and the handling of program versions in the app folder. That folder is
 * the shared state: the files current and previous each name a version, a version's program lies
 * in the folder of that name, and a file with .bad added to the name marks it as failed.
 * setCurrent moves the old name to previous, and pickPayload goes from current to previous to the
 * running program. The policy is tested as a plain function, with no process started and no
 * waiting.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "host/hostfs.h"
#include "host/payload.h"
#include "host/supervise.h"
#include "server/config.h"
#include "server/entry.h"
#include "server/version.h"
#include "support/proc.h"
#include "support/tempdir.h"

namespace th {
namespace {

using std::chrono::seconds;

TEST(Supervisor, PolicyTable) {
  // The first four fields go in, the rest is expected back. A failure in under 30 s adds one to n,
  // and the pause is 2 s times the new n, up to 30 s: n 1 becomes 2 and waits 4 s. The third quick
  // failure marks the version and sets n to 0, as does a run of 30 s or more, which marks nothing;
  // both then wait 2 s.
  struct Case {
    int code;
    std::chrono::nanoseconds ran;
    int n;
    bool self;
    bool quit, log, mark;
    int nAfter, pause;
  } cases[] = {
      {0, seconds(1), 2, false, true, false, false, 0, 0},
      {75, seconds(1), 2, false, false, false, false, 0, 0},  // at once, n starts again
      {1, seconds(1), 0, false, false, true, false, 1, 2},
      {1, seconds(1), 1, false, false, true, false, 2, 4},
      {1, seconds(1), 2, false, false, true, true, 0, 2},  // third quick failure: marked
      {-1, seconds(29), 2, false, false, true, true, 0, 2},
      {1, seconds(30), 2, false, false, true, false, 0, 2},  // exactly 30 s is not quick
      {1, seconds(30) - std::chrono::nanoseconds(1), 0, false, false, true, false, 1, 2},
      {1, seconds(1), 2, true, false, true, false, 3, 6},  // the launcher is never marked
      {1, seconds(1), 14, true, false, true, false, 15, 30},
      {1, seconds(1), 40, true, false, true, false, 41, 30},
  };
  for (auto& c : cases) {
    SuperviseStep s = superviseStep(c.code, c.ran, c.n, c.self);
    std::string what = std::to_string(c.code) + "/" + std::to_string(c.n);
    EXPECT_EQ(s.quit, c.quit) << what;
    EXPECT_EQ(s.logRestart, c.log) << what;
    EXPECT_EQ(s.markBad, c.mark) << what;
    EXPECT_EQ(s.n, c.nAfter) << what;
    EXPECT_EQ(s.pause, seconds(c.pause)) << what;
  }
  // The launcher failing quickly forever: 2, 4, 6, ... capped at 30.
  int n = 0;
  std::vector<int> pauses;
  // Each step's n feeds the next. The cap is reached at the fifteenth step, and two more show that
  // it holds.
  for (int i = 0; i < 17; i++) {
    SuperviseStep s = superviseStep(1, seconds(1), n, true);
    n = s.n;
    pauses.push_back(int(s.pause.count()));
  }
  EXPECT_EQ(pauses, (std::vector<int>{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 30, 30}));
}

class Payloads : public ::testing::Test {
 protected:
  test::DataDirFixture data;
  std::string app = data.file("app");
  void put(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    mkdirAll(dirOf(app + "/" + rel), 0755);
    writeFileDirect(app + "/" + rel, text, mode);
  }
  std::string text(const std::string& rel) { return test::readFile(app + "/" + rel); }
};

TEST_F(Payloads, RunArgs) {
  // settings() is shared by the whole process, so it is saved here and put back at the end.
  Settings saved = settings();
  settings().port = 8867;
  settings().listenMode = "local";
  settings().tarnlumeIP = "";
  settings().dataDir = defaultDataDir();
  EXPECT_EQ(runArgs(), (std::vector<std::string>{"run"}));
  settings().port = 9000;
  settings().listenMode = "all";
  settings().tarnlumeIP = "10.100.0.12";
  settings().dataDir = "/srv/th";
  EXPECT_EQ(runArgs(), (std::vector<std::string>{"run", "-port", "9000", "-listen", "all", "-tarnlume-ip",
                                                 "10.100.0.12", "-data", "/srv/th"}));
  settings().listenMode = "ALL";
  // Only the exact value "all" yields a -listen pair. Without it the arguments after run, -port
  // and 9000 move up, so index 3 holds the next flag.
  EXPECT_EQ(runArgs()[3], "-tarnlume-ip");
  settings() = saved;
}

TEST_F(Payloads, SetCurrentKeepsPreviousWhenUnchanged) {
  EXPECT_EQ(setCurrent("2026.11.09-370"), "");
  EXPECT_EQ(text("current"), "2026.11.09-370");
  EXPECT_FALSE(pathExists(app + "/previous"));
  put("2026.12.01-400.bad", "");
  EXPECT_EQ(setCurrent("2026.12.01-400"), "");
  EXPECT_EQ(text("current"), "2026.12.01-400");
  EXPECT_EQ(text("previous"), "2026.11.09-370");
  EXPECT_FALSE(pathExists(app + "/2026.12.01-400.bad"));
  // The blanks around the name must not make it look like another version; otherwise previous
  // would become 2026.12.01-400 too and the way back to 370 would be lost.
  put("current", " 2026.12.01-400\n");
  EXPECT_EQ(setCurrent("2026.12.01-400"), "");
  EXPECT_EQ(text("previous"), "2026.11.09-370");
  struct stat st{};
  ASSERT_EQ(::stat((app + "/current").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Payloads, InstallLauncherNeverReplacesOne) {
  mkdirAll(data.file("bin"), 0755);
  writeFileDirect(launcherPath(), "old launcher", 0755);
  std::string err;
  EXPECT_EQ(installLauncher(&err), launcherPath());
  // An existing launcher counts as success and keeps its content, whatever that is.
  EXPECT_EQ(test::readFile(launcherPath()), "old launcher");
  ::unlink(launcherPath().c_str());
  EXPECT_EQ(installLauncher(&err), launcherPath()) << err;
  EXPECT_EQ(test::readFile(launcherPath()), test::readFile(selfExe()));
  EXPECT_FALSE(pathExists(launcherPath() + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(launcherPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_THROW(copyExe(data.file("missing"), data.file("x/y")), std::system_error);
}

TEST_F(Payloads, PickSkipsWhatCannotRun) {
  const std::string self = selfExe(), mine = Version();
  EXPECT_EQ(pickPayload(), (std::pair<std::string, std::string>{self, mine}));
  put("2026.12.01-400/tarnhold", "#!/bin/sh\n", 0755);
  put("2026.12.02-401/tarnhold", "#!/bin/sh\n", 0755);
  put("current", "2026.12.02-401\n");
  put("previous", "  2026.12.01-400 ");
  EXPECT_EQ(pickPayload().second, "2026.12.02-401");
  put("2026.12.02-401.bad", "");
  EXPECT_EQ(pickPayload(), (std::pair<std::string, std::string>{app + "/2026.12.01-400/tarnhold", "2026.12.01-400"}));
  // Older than this program, not a version, outside app/, no regular file: skipped.
  put("2026.01.01-1/tarnhold", "#!/bin/sh\n", 0755);
  std::filesystem::create_directories(app + "/2026.12.03-402/tarnhold");
  // The current version is still marked bad from the step above, so each unusable previous leaves
  // only the running program. The last named version has no folder at all.
  for (std::string bad : std::vector<std::string>{"2026.01.01-1", "../x", std::string(300, '7'), std::string("\x01\xff-3"), "2026.12.03-402",
                          "2026.12.09-999", ""}) {
    put("previous", bad);
    EXPECT_EQ(pickPayload(), (std::pair<std::string, std::string>{self, mine})) << bad;
  }
}

TEST_F(Payloads, CleanupKeepsCurrentPreviousAndDotNames) {
  for (auto v : {"2026.11.09-370", "2026.12.01-400", "2026.12.02-401", "2026.10.01-9", "junk", ".staged/2026.12.05-9",
                 ".new-abc"})
    put(std::string(v) + "/tarnhold", "x");
  put("current", "2026.12.02-401");
  put("previous", "2026.12.01-400\n");
  put("2026.10.01-9.bad", "");
  put(".dl-1.zip", "z");
  cleanupVersions();
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(app)) left.push_back(e.path().filename());
  // Directory iteration has no fixed order. Sorted by bytes, the dot names come before digits and
  // digits before letters.
  std::sort(left.begin(), left.end());
  // Version() must be one of the folders made above and sort between its two neighbours here, so a
  // new program version can require changing both lists. The .bad file stays although its folder
  // is removed.
  EXPECT_EQ(left, (std::vector<std::string>{".dl-1.zip", ".new-abc", ".staged", "2026.10.01-9.bad", Version(),
                                            "2026.12.01-400", "2026.12.02-401", "current", "previous"}));
}

}  // namespace
}  // namespace th
