/*
 * Runs the real binary as `run` on a temporary data folder and watches how it picks, restarts and
 * ends the server process below it. A test lays out app/<version>/tarnhold payloads, either small
 * shell scripts or stamped copies of the binary, and names them in the files "current" and
 * "previous"; only then does it start the supervisor. Results are read from exit codes, the
 * supervisor's output, files the scripts leave in the data folder, and /proc. The last test starts
 * no supervisor of its own but calls restartSelf in a forked process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "base/json.h"
#include "support/curl.h"
#include "support/proc.h"
#include "support/wait.h"
#include "host/supervise.h"
#include "server/config.h"

// The supervisor with real processes. Every test runs in a pid namespace of its own
// (scripts/netns-run --pid), so nothing it starts outlives it.
namespace th::test {
namespace {

using std::chrono::seconds;

// The member order matters: the paths are built from tmp, and sup, declared last, is destroyed
// before the folder it works in.
class Supervise : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp.file("data");
  std::string app = data + "/app";
  std::unique_ptr<ServerProc> sup;

  void SetUp() override { std::filesystem::create_directories(app); }

  // Paths are relative to the app folder, and existing content is replaced, which lets a test
  // repoint "current" between starts. The explicit chmod makes the mode exact whatever the umask.
  void put(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(app + "/" + rel).parent_path());
    std::ofstream(app + "/" + rel) << text;
    ::chmod((app + "/" + rel).c_str(), mode);
  }
  // A payload script: answers `version` and runs `serve` as the body says.
  void script(const std::string& version, const std::string& serve) {
    // The version question is answered before the body is reached, so asking it never adds to the
    // files by which the tests count starts.
    put(version + "/tarnhold",
        "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'Tarnhold NAS " + version + "'; exit 0; fi\n" + serve + "\n", 0755);
  }
  // A copy of the real binary stamped with another version.
  void stamped(const std::string& version) {
    // TH_SRC has to point at the source tree, where the stamping script lies.
    std::filesystem::create_directories(app + "/" + version);
    std::string cmd = std::string(std::getenv("TH_SRC")) + "/scripts/stamp-version '" + binPath() + "' '" + app + "/" +
                      version + "/tarnhold' " + version;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // waitHealth is for payloads that really serve; most scripts never open a port, so waiting for
  // their health would be in vain.
  void startRun(bool waitHealth, int port = 0) {
    ServerProc::Options o;
    o.args = {"run"};
    o.dataDir = data;
    o.waitHealth = waitHealth;
    o.port = port;
    sup = std::make_unique<ServerProc>(o);
  }
  std::string file(const std::string& rel) { return readFile(data + "/" + rel); }
  int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count as well.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  }
  bool waitFile(const std::string& rel, const std::string& needle, seconds limit = seconds(20)) {
    return eventually([&] { return file(rel).find(needle) != std::string::npos; }, limit);
  }
};

// The command line of a process as its words.
std::vector<std::string> cmdline(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> w;
  size_t s = 0;
  // Each word ends in a NUL: for "serve\0-port\0" the first NUL at 5 yields "serve" and moves the
  // start to 6.
  for (size_t i = 0; i < raw.size(); i++)
    if (raw[i] == '\0') w.push_back(raw.substr(s, i - s)), s = i + 1;
  return w;
}

// The children of a process.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string st = readFile(e.path().string() + "/stat");
    // The process name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one. Two characters further comes the state, then the parent's pid.
    size_t close = st.rfind(')');
    // A process may end between the listing and this read, leaving nothing to parse.
    if (close == std::string::npos) continue;
    std::istringstream f(st.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    f >> state >> ppid;
    // A zombie has already ended and is only waiting to be reaped, so it does not count as a
    // running child.
    if (ppid == pid && state != "Z") out.push_back(std::stoi(n));
  }
  return out;
}

TEST_F(Supervise, WithoutPayloadsItServesItselfSupervised) {
  startRun(true, 9000);
  std::vector<pid_t> kids = childrenOf(sup->pid());
  // The supervisor stays a process of its own and runs the same binary as its one child.
  ASSERT_EQ(kids.size(), 1u);
  std::vector<std::string> words = cmdline(kids[0]);
  ASSERT_GE(words.size(), 4u);
  // The data folder comes from TARNHOLD_DATA, its default, so no -data follows.
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
            (std::vector<std::string>{"serve", "-port", "9000"}));
  Json st = parseJson(httpGet(sup->base() + "/local/status").body);
  EXPECT_EQ(st["supervised"], true);
  // The entries are separated by NULs, so the search text carries one on both sides to match the
  // whole variable and not a longer value. Its length, 22 + 14 + 2 = 38, is given because a plain
  // literal would stop at the first NUL.
  std::string env = readFile("/proc/" + std::to_string(kids[0]) + "/environ");
  EXPECT_NE(env.find(std::string("\0TARNHOLD_LAUNCHER_VER=2026.11.09-370\0", 38)), std::string::npos);
  EXPECT_EQ(count(env, "TARNHOLD_SUPERVISED="), 1);
  // Quit ends the server with 0, and with it the supervisor.
  Client c(sup->base());
  c.defaultHeaders = {{"X-TH", "1"}};
  EXPECT_EQ(c.postJSON("/local/quit", "{}").status, 200);
  EXPECT_EQ(sup->waitExit(20000), 0);
}

TEST_F(Supervise, PicksCurrentThenPreviousThenTheLauncher) {
  // Newer than the launcher's own 2026.11.09-370, which a payload must be to be preferred.
  stamped("2026.12.01-400");
  put("current", "2026.12.01-400\n");
  startRun(true);
  EXPECT_EQ(httpGet(sup->base() + "/health").header("X-Tarnhold-Version"), "2026.12.01-400");
  sup->stop();
  // current older than the launcher: previous runs
  put("current", "2026.01.01-1");
  // If this older payload were chosen after all, it would exit with 3 and the health answer below
  // would not come from the 400 version.
  script("2026.01.01-1", "exit 3");
  put("previous", "2026.12.01-400");
  sup->start();
  EXPECT_EQ(httpGet(sup->base() + "/health").header("X-Tarnhold-Version"), "2026.12.01-400");
  sup->stop();
  // previous marked bad as well: the launcher runs itself
  put("current", "2026.12.01-400");
  put("2026.12.01-400.bad", "");
  // A path is no version name, and "current" now has its .bad mark, so neither file leads to a
  // payload and the launcher's own version answers.
  put("previous", "../../x");
  sup->start();
  EXPECT_EQ(httpGet(sup->base() + "/health").header("X-Tarnhold-Version"), "2026.11.09-370");
}

TEST_F(Supervise, ExitCode75RestartsAtOnceAnyNumberOfTimes) {
  // Five runs that ask for a restart, then one that quits.
  script("2026.12.01-400",
         "echo $$ >> \"$TARNHOLD_DATA/pids\"\n"
         "[ \"$TARNHOLD_SUPERVISED\" = 1 ] || exit 9\n"
         "[ $(wc -l < \"$TARNHOLD_DATA/pids\") -ge 6 ] && exit 0\nexit 75");
  put("current", "2026.12.01-400");
  startRun(false);
  EXPECT_EQ(sup->waitExit(20000), 0) << sup->output();
  std::istringstream in(file("pids"));
  // A set, so six entries mean six separate processes.
  std::set<std::string> pids;
  for (std::string l; std::getline(in, l);) pids.insert(l);
  EXPECT_EQ(pids.size(), 6u);
  // The restart message belongs to failures; a requested restart must not be reported as one.
  EXPECT_EQ(sup->output().find("重新啟動"), std::string::npos) << sup->output();
}

TEST_F(Supervise, AQuickCrashLoopMarksTheVersionAndFallsBack) {
  // Each start records its time with fractions of a second, from which the pauses are measured
  // below.
  script("2026.12.02-401", "date +%s.%N >> \"$TARNHOLD_DATA/starts\"; exit 1");
  script("2026.12.01-400", "echo rolled back > \"$TARNHOLD_DATA/previous-ran\"; exit 0");
  put("current", "2026.12.02-401");
  put("previous", "2026.12.01-400");
  auto t0 = std::chrono::steady_clock::now();
  startRun(false);
  EXPECT_EQ(sup->waitExit(15000), 0) << sup->output();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(15));
  std::string out = sup->output();
  // The third failure is reported like the others, and then the version is given up.
  EXPECT_EQ(count(out, "服務 2026.12.02-401 結束（代碼 1），重新啟動"), 3) << out;
  EXPECT_EQ(count(out, "版本 2026.12.02-401 連續啟動失敗，改用上一個可用的版本"), 1) << out;
  EXPECT_TRUE(isRegularPath(app + "/2026.12.02-401.bad"));
  EXPECT_EQ(file("previous-ran"), "rolled back\n");
  std::istringstream in(file("starts"));
  std::vector<double> at;
  for (double d; in >> d;) at.push_back(d);
  ASSERT_EQ(at.size(), 3u);
  // The pauses grow from 2 to 4 seconds; the bounds allow a tenth of a second for the clock being
  // read inside the script.
  EXPECT_GE(at[1] - at[0], 1.9);
  EXPECT_GE(at[2] - at[1], 3.9);
}

TEST_F(Supervise, APayloadThatCannotStartCountsAsAFailure) {
  // Without the execute bit the payload never runs, so there is no exit status and the supervisor
  // reports -1. Three such failures mark the version bad just as three crashes do.
  put("2026.12.02-401/tarnhold", "not executable", 0644);
  script("2026.12.01-400", "exit 0");
  put("current", "2026.12.02-401");
  put("previous", "2026.12.01-400");
  startRun(false);
  EXPECT_EQ(sup->waitExit(15000), 0) << sup->output();
  EXPECT_EQ(count(sup->output(), "服務 2026.12.02-401 結束（代碼 -1），重新啟動"), 3) << sup->output();
  EXPECT_TRUE(isRegularPath(app + "/2026.12.02-401.bad"));
}

TEST_F(Supervise, SignalsReachTheChild) {
  // A shell runs its trap only once the current command has finished, so the short sleep keeps the
  // reaction within about 50 ms.
  script("2026.12.01-400",
         "trap 'echo TERM > \"$TARNHOLD_DATA/got\"; exit 0' TERM\n"
         "echo up > \"$TARNHOLD_DATA/up\"\nwhile :; do sleep 0.05; done");
  put("current", "2026.12.01-400");
  startRun(false);
  // "up" is written after the trap is set, so the signal cannot arrive before the script is ready
  // for it.
  ASSERT_TRUE(waitFile("up", "up"));
  ::kill(sup->pid(), SIGTERM);
  EXPECT_EQ(sup->waitExit(10000), 0);
  EXPECT_EQ(file("got"), "TERM\n");
}

TEST_F(Supervise, AChildIgnoringTheSignalIsKilledAfterFiveSeconds) {
  // Ignored signals stay ignored across exec, so the sleep inherits that, and it keeps the pid
  // noted below.
  script("2026.12.01-400", "trap '' TERM INT\necho up > \"$TARNHOLD_DATA/up\"\nexec sleep 600");
  put("current", "2026.12.01-400");
  startRun(false);
  ASSERT_TRUE(waitFile("up", "up"));
  // Looked up before the signal, since the parent link is gone once the supervisor has ended.
  pid_t child = childrenOf(sup->pid()).at(0);
  auto t0 = std::chrono::steady_clock::now();
  ::kill(sup->pid(), SIGINT);
  EXPECT_EQ(sup->waitExit(15000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
  EXPECT_TRUE(eventually([&] {
    // Killed means either no entry any more or a zombie not yet reaped by its new parent.
    std::string st = readFile("/proc/" + std::to_string(child) + "/stat");
    return st.empty() || st.find(") Z") != std::string::npos;
  }, seconds(5)));
}

TEST_F(Supervise, ASignalDuringAPauseEndsItAtOnce) {
  script("2026.12.01-400", "exit 1");
  put("current", "2026.12.01-400");
  startRun(false);
  // The message comes before the first pause of about 2 seconds, so the signal falls into it;
  // ending within 1.5 seconds shows that the pause was cut short.
  ASSERT_TRUE(sup->waitFor("結束（代碼 1），重新啟動", 10000));
  auto t0 = std::chrono::steady_clock::now();
  ::kill(sup->pid(), SIGTERM);
  EXPECT_EQ(sup->waitExit(10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

// Not supervised: restartSelf leaves a detached `run` of the launcher writing to service.log,
// and the old process exits with 0.
TEST_F(Supervise, RestartSelfWithoutASupervisorStartsInTheBackground) {
  std::filesystem::create_directories(data + "/bin");
  std::filesystem::copy_file(binPath(), data + "/bin/tarnhold");
  int port = freePort();
  pid_t pid = fork();
  // The child must not run on into the rest of the test: restartSelf is expected to end the
  // process, and the endless pause holds it if it returns. Its settings are filled in by hand
  // because no command line is parsed here.
  if (pid == 0) {
    ::setenv("TARNHOLD_DATA", data.c_str(), 1);
    ::unsetenv("TARNHOLD_SUPERVISED");
    settings().dataDir = data;
    settings().port = port;
    restartSelf();
    while (true) pause();
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The exited process cannot answer, so this reply comes from the newly started one, on the port
  // handed over.
  EXPECT_TRUE(eventually([&] { return httpGet("http://127.0.0.1:" + std::to_string(port) + "/health", 2000).status == 200; },
                         seconds(30)));
  EXPECT_TRUE(waitFile("service.log", "啟動，連接埠 " + std::to_string(port))) << file("service.log");
  struct stat ls{};
  ASSERT_EQ(::stat((data + "/service.log").c_str(), &ls), 0);
  EXPECT_EQ(ls.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace th::test
