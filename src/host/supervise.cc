#include "host/supervise.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/childexit.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "host/payload.h"
#include "server/config.h"
#include "server/log.h"
#include "server/version.h"

extern char** environ;

namespace th {

namespace {

// Closed once the child has been waited for.
struct EndSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;  // guarded by mu
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return closed; });
  }
};

struct Supervisor {
  std::mutex mu;
  std::condition_variable spawned;   // notified when `spawning` ends
  pid_t child = -1;                  // guarded by mu
  std::shared_ptr<EndSignal> ended;  // guarded by mu
  bool spawning = false;             // guarded by mu: a payload is being started, not yet recorded
  std::atomic<bool> stopping{false};
};

Supervisor& sup() {
  static Supervisor* s = new Supervisor;
  return *s;
}

// Also ends what this process started: a restart (75) must not leave the children behind.
[[noreturn]] void exitNow(int code) { exitWithChildren(code); }

// The signal task: the stop signal goes on to the child, which gets 5 s before SIGKILL.
void signalTask(sigset_t set) {
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  Supervisor& s = sup();
  pid_t child;
  std::shared_ptr<EndSignal> ended;
  {
    // A payload being started when the signal comes is waited for, so that it too gets its
    // 5 s instead of being killed with the process's children at once.
    std::unique_lock lk(s.mu);
    s.stopping = true;
    s.spawned.wait_for(lk, std::chrono::seconds(5), [&] { return !s.spawning; });
    child = s.child;
    ended = s.ended;
  }
  if (child > 0 && ended) {
    ::kill(child, sig);
    if (!ended->waitFor(std::chrono::seconds(5))) ::kill(child, SIGKILL);
  }
  exitNow(0);
}

// The supervisor's environment with TARNHOLD_SUPERVISED and TARNHOLD_LAUNCHER_VER set last;
// inherited entries of those names are left out, so the new values are the ones the child sees.
std::vector<std::string> childEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TARNHOLD_SUPERVISED=") || kv.starts_with("TARNHOLD_LAUNCHER_VER=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("TARNHOLD_SUPERVISED=1");
  env.push_back("TARNHOLD_LAUNCHER_VER=" + Version());
  return env;
}

// One run of the payload; its exit code, or -1 when it did not start, ended by a signal or
// left no status.
int runChild(const std::string& program) {
  Supervisor& s = sup();
  std::vector<std::string> args = runArgs();
  args.front() = "serve";
  args.insert(args.begin(), program);
  std::vector<std::string> env = childEnv();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto ended = std::make_shared<EndSignal>();
  pid_t pid = -1;
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) return -1;
    s.spawning = true;
  }
  const int spawnRc = spawnInGroup(args, 1, 2, &pid, envp.data());
  {
    std::lock_guard lk(s.mu);
    s.spawning = false;
    if (spawnRc == 0) {
      s.child = pid;
      s.ended = ended;
    }
  }
  s.spawned.notify_all();
  if (spawnRc != 0) return -1;
  // Wait for the end without reaping, so the pid cannot be reused while the signal task may
  // still send to it; reap only after the record is cleared.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  ended->close();
  {
    std::lock_guard lk(s.mu);
    s.child = -1;
    s.ended.reset();
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (rc != 0) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

SuperviseStep superviseStep(int code, std::chrono::nanoseconds ran, int n, bool isSelf) {
  SuperviseStep st;
  if (code == 0) {
    st.quit = true;
    return st;
  }
  if (code == 75) return st;
  st.logRestart = true;
  st.n = ran < std::chrono::seconds(30) ? n + 1 : 0;
  if (st.n >= 3 && !isSelf) {
    st.markBad = true;
    st.n = 0;
  }
  st.pause = std::chrono::seconds(std::min(2 * std::max(st.n, 1), 30));
  return st;
}

int superviseLoop() {
  if (settings().listenMode != "all") settings().listenMode = "local";
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  goTask("supervise-sig", [set] { signalTask(set); });
  Supervisor& s = sup();
  const std::string self = selfExe();
  int n = 0;
  while (true) {
    auto [program, version] = pickPayload();
    int64_t start = clock().nowNanos();
    int code = runChild(program);
    if (s.stopping) {
      while (true) pause();
    }
    SuperviseStep st = superviseStep(code, std::chrono::nanoseconds(clock().nowNanos() - start), n, program == self);
    if (st.quit) exitNow(0);
    n = st.n;
    if (st.logRestart) logf("服務 %s 結束（代碼 %d），重新啟動", version, code);
    if (st.markBad) {
      logf("版本 %s 連續啟動失敗，改用上一個可用的版本", version);
      try {
        writeFileDirect(joinPath(appDir(), version + ".bad"), "", 0644);
      } catch (const std::exception&) {
      }
    }
    if (st.pause.count() > 0) sleepFor(st.pause);
  }
}

void restartSelf() {
  goTask("restart", [] {
    sleepFor(std::chrono::milliseconds(800));
    const char* v = std::getenv("TARNHOLD_SUPERVISED");
    if (v && std::strcmp(v, "1") == 0) exitNow(75);
    startBackground();
    exitNow(0);
  });
}

}  // namespace th
