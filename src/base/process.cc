#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

int spawnInGroup(const std::vector<std::string>& args, int outFd, int errFd, pid_t* pid, char** env) {
  if (!env) env = environ;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string& prog = args[0];
  int rc = prog.find('/') == std::string::npos ? posix_spawnp(pid, prog.c_str(), &fa, &attr, argv.data(), env)
                                               : posix_spawn(pid, prog.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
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
  if (!spec.addEnv.empty()) {
    // An added entry takes the place of the server's entry of the same name.
    auto replaced = [&](const char* e) {
      for (auto& a : spec.addEnv) {
        size_t eq = a.find('=');
        if (eq != std::string::npos && std::strncmp(e, a.c_str(), eq + 1) == 0) return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e)
      if (!replaced(*e)) envp.push_back(*e);
    for (auto& a : spec.addEnv) envp.push_back(const_cast<char*>(a.c_str()));
    envp.push_back(nullptr);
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
        (isOut ? res.out : res.err).append(buf, size_t(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(pf[i].fd);
        (isOut ? out.r : err.r) = -1;
      }
    }
  }
  out.closeBoth();
  err.closeBoth();
  if (spec.killGroupAtEnd) ::kill(-pid, SIGKILL);
  if (!exited) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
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
