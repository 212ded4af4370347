#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <vector>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/childexit.h"
#include "base/fs.h"

extern char** environ;

namespace th {

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

}  // namespace

namespace {

// Process groups of the children started here and not yet reaped, in fixed slots so that a
// signal handler can walk them.
constexpr int kGroupSlots = 4096;
std::atomic<pid_t> groups[kGroupSlots];

void groupAdd(pid_t pid) {
  for (auto& g : groups) {
    pid_t none = 0;
    if (g.compare_exchange_strong(none, pid)) return;
  }
}

// The full path of an argv[0] without a slash, searched on PATH of `env`, as execvp would.
std::string resolveProgram(const std::string& prog, char** env) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = nullptr;
  for (char** e = env; *e; ++e)
    if (std::strncmp(*e, "PATH=", 5) == 0) path = *e + 5;
  std::string dirs = path ? path : "/usr/local/bin:/bin:/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) {
      struct stat st {};
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return cand;
    }
    start = end + 1;
  }
  return "";
}

// /dev/null opened onto descriptor `to`; safe between vfork and exec.
bool nullOnto(int to, int flags) {
  int fd = ::open("/dev/null", flags);
  if (fd < 0) return false;
  if (fd == to) return true;
  bool ok = ::dup2(fd, to) >= 0;
  ::close(fd);
  return ok;
}

struct SpawnJob {
  const char* path;
  char* const* argv;
  char* const* env;
  int outFd, errFd;
  const char* dir = nullptr;  // working folder of the child; null: the server's
  bool closeOthers = false;   // descriptors above 2 are closed in the child before exec
  pid_t pid = -1;
  int err = 0;
  bool done = false;
};

// One thread that lives as long as the process starts every child, because a child's
// parent-death signal fires when the thread that started it ends: children of a request's
// thread would otherwise die with the request. The signal ends every child with the server,
// however the server ends.
struct Spawner {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SpawnJob*> jobs;

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  void run(SpawnJob& j) {
    std::unique_lock l(mu);
    jobs.push_back(&j);
    cv.notify_all();
    cv.wait(l, [&] { return j.done; });
  }
  void loop() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // no handler may run in a child before exec
    for (;;) {
      SpawnJob* j;
      {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return !jobs.empty(); });
        j = jobs.front();
        jobs.pop_front();
      }
      start(*j);
      std::lock_guard l(mu);
      j->done = true;
      cv.notify_all();
    }
  }
  static void start(SpawnJob& j) {
    const pid_t parent = ::getpid();
    volatile int childErr = 0;
    pid_t pid = ::vfork();
    if (pid == 0) {
      // Only calls that are safe between vfork and exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
      if (!nullOnto(0, O_RDONLY)) goto fail;
      if (j.outFd >= 0 ? ::dup2(j.outFd, 1) < 0 : !nullOnto(1, O_WRONLY)) goto fail;
      if (j.errFd >= 0 ? ::dup2(j.errFd, 2) < 0 : !nullOnto(2, O_WRONLY)) goto fail;
      if (j.dir && ::chdir(j.dir) != 0) goto fail;
      if (j.closeOthers && ::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 4096; ++fd) ::close(fd);
      }
      {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
      }
      ::execve(j.path, j.argv, j.env);
    fail:
      childErr = errno ? errno : ENOEXEC;
      ::_exit(127);
    }
    if (pid < 0) {
      j.err = errno;
      return;
    }
    if (childErr) {
      j.err = childErr;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    ::setpgid(pid, pid);  // also from this side, so the group exists before anyone signals it
    groupAdd(pid);
    j.pid = pid;
  }
};

Spawner& spawner() {
  static Spawner* s = new Spawner;  // never destroyed: its thread runs until the process ends
  return *s;
}

void endGroupsAndReraise(int sig) {
  killChildGroups();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::mutex stopMu;  // guards stopHooks
std::vector<std::function<void()>> stopHooks;
std::atomic<bool> stopStarted{false};
int stopPipe[2] = {-1, -1};  // the signal handler's note to the stop watcher

void runStopHooks() {
  if (stopStarted.exchange(true)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(stopMu);
    hooks = stopHooks;
  }
  for (auto& fn : hooks) {
    try {
      fn();
    } catch (...) {
    }
  }
}

// Signal handler: the watcher runs the stop work first when it is there; a second signal
// meets the default action (SA_RESETHAND).
void noteStopSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  if (stopPipe[1] >= 0 && ::write(stopPipe[1], &b, 1) == 1) return;
  endGroupsAndReraise(sig);
}

void stopWatcher() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);  // the raise at the end must reach this thread
  unsigned char b = 0;
  while (::read(stopPipe[0], &b, 1) < 0 && errno == EINTR) {
  }
  const int sig = b ? b : SIGTERM;
  // Stop work that hangs does not keep the process alive.
  std::thread([sig] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    endGroupsAndReraise(sig);
  }).detach();
  runStopHooks();
  endGroupsAndReraise(sig);
}

}  // namespace

void childGroupReaped(pid_t pid) {
  for (auto& g : groups) {
    pid_t want = pid;
    if (g.compare_exchange_strong(want, 0)) return;
  }
}

void killChildGroups() {
  for (auto& g : groups) {
    pid_t p = g.load();
    if (p > 0) ::kill(-p, SIGKILL);
  }
}

void atOrderlyStop(std::function<void()> fn) {
  std::lock_guard l(stopMu);
  stopHooks.push_back(std::move(fn));
}

void exitWithChildren(int code) {
  runStopHooks();
  killChildGroups();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void installChildCleanup() {
  if (stopPipe[0] < 0 && ::pipe2(stopPipe, O_CLOEXEC) == 0) {
    try {
      std::thread(stopWatcher).detach();
    } catch (const std::exception&) {
      ::close(stopPipe[0]);
      ::close(stopPipe[1]);
      stopPipe[0] = stopPipe[1] = -1;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = noteStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  std::atexit(killChildGroups);
}

std::vector<char*> envWith(const std::vector<std::string>& add) {
  std::vector<char*> envp;
  if (add.empty()) return envp;
  // An added entry takes the place of the server's entry of the same name.
  auto replaced = [&](const char* e) {
    for (auto& a : add) {
      size_t eq = a.find('=');
      if (eq != std::string::npos && std::strncmp(e, a.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) envp.push_back(*e);
  for (auto& a : add) envp.push_back(const_cast<char*>(a.c_str()));
  envp.push_back(nullptr);
  return envp;
}

int spawnInGroup(const std::vector<std::string>& args, int outFd, int errFd, pid_t* pid, char** env,
                 const SpawnExtras& extras) {
  if (!env) env = environ;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string path = resolveProgram(args[0], env);
  if (path.empty()) return ENOENT;
  SpawnJob j{path.c_str(), argv.data(), env, outFd, errFd};
  if (!extras.dir.empty()) j.dir = extras.dir.c_str();
  j.closeOthers = extras.closeOthers;
  spawner().run(j);
  if (j.err) return j.err;
  *pid = j.pid;
  return 0;
}

ProcResult runProcess(const ProcSpec& spec) {
  ProcResult res;
  if (spec.argv.empty()) {
    res.error = "no program";
    return res;
  }
  Pipe out, err;
  if ((spec.captureOut && !out.open()) || (spec.captureErr && !err.open())) {
    res.error = "pipe: " + errnoText(errno);
    out.closeBoth();
    err.closeBoth();
    return res;
  }
  pid_t pid = -1;
  const std::string& prog = spec.argv[0];
  std::vector<char*> envp;
  if (spec.env) {
    for (auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  } else {
    envp = envWith(spec.addEnv);
  }
  const int errFd = spec.mergeErr && spec.captureOut ? out.w : spec.captureErr ? err.w : -1;
  int rc = spawnInGroup(spec.argv, spec.captureOut ? out.w : -1, errFd, &pid, envp.empty() ? nullptr : envp.data());
  if (out.w >= 0) ::close(out.w), out.w = -1;
  if (err.w >= 0) ::close(err.w), err.w = -1;
  if (rc != 0) {
    res.error = "fork/exec " + prog + ": " + errnoText(rc);
    out.closeBoth();
    err.closeBoth();
    return res;
  }
  res.started = true;

  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> deadline;
  if (spec.timeout) deadline = Steady::now() + *spec.timeout;
  auto killGroup = [&] {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };

  bool exited = false;
  int status = 0;
  char buf[65536];
  while (true) {
    if (!exited) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) exited = true;
    }
    if (exited && out.r < 0 && err.r < 0) break;
    int waitMs = 50;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) {
        res.timedOut = true;
        killGroup();
        break;
      }
      waitMs = int(std::min<long long>(left, waitMs));
    }
    pollfd pf[2];
    int n = 0;
    if (out.r >= 0) pf[n++] = {out.r, POLLIN, 0};
    if (err.r >= 0) pf[n++] = {err.r, POLLIN, 0};
    if (n == 0) {
      // Both streams closed (or never opened): only the exit is left to wait for.
      ::usleep(1000 * std::min(waitMs, 10));
      continue;
    }
    int pr = ::poll(pf, nfds_t(n), waitMs);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool isOut = pf[i].fd == out.r;
      ssize_t k = ::read(pf[i].fd, buf, sizeof buf);
      if (k > 0) {
        std::string& to = isOut ? res.out : res.err;
        to.append(buf, size_t(k));
        if (spec.keepTail && to.size() > 2 * spec.keepTail) to.erase(0, to.size() - spec.keepTail);
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(pf[i].fd);
        (isOut ? out.r : err.r) = -1;
      }
    }
  }
  out.closeBoth();
  err.closeBoth();
  if (spec.keepTail)
    for (std::string* s : {&res.out, &res.err})
      if (s->size() > spec.keepTail) s->erase(0, s->size() - spec.keepTail);
  if (spec.killGroupAtEnd) ::kill(-pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  childGroupReaped(pid);
  if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.error = "exit status " + std::to_string(res.exitCode);
  } else if (WIFSIGNALED(status)) {
    res.error = std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status)));
  }
  if (res.timedOut) res.error = "signal: killed";
  return res;
}

std::string lookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st {};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return cand;
    start = end + 1;
  }
  return "";
}

}  // namespace th
