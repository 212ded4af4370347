/*
 * Starts a program, optionally with its output in a pipe, and lets its owner wait for it or signal
 * it from other threads. start opens the pipe, spawns the program and stores the pid and the read
 * end in a Child. From then on wait, signal and killGroup share reaped_ under mu_: a reaped pid
 * may be given to another process, so nothing is sent to it afterwards.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/childexit.h"
#include "base/fs.h"
#include "base/process.h"

namespace th {

std::shared_ptr<Child> Child::start(const SpawnSpec& spec, std::string* error) {
  if (spec.argv.empty()) {
    if (error) *error = "no program";
    return nullptr;
  }
  int fds[2] = {-1, -1};
  if (spec.pipeOut) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      if (error) *error = "pipe: " + errnoText(errno);
      return nullptr;
    }
    if (spec.pipeSize > 0) ::fcntl(fds[0], F_SETPIPE_SZ, spec.pipeSize);
  }
  pid_t pid = -1;
  const std::string& prog = spec.argv[0];
  std::vector<char*> envp = envWith(spec.env);
  int rc = spawnInGroup(spec.argv, spec.pipeOut ? fds[1] : spec.outFd, spec.errFd, &pid,
                        envp.empty() ? nullptr : envp.data(), SpawnExtras{.dir = spec.dir, .closeOthers = true});
  // While this copy of the write end stayed open, a reader of the pipe would never see end of
  // file.
  if (fds[1] >= 0) ::close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (error) *error = "fork/exec " + prog + ": " + errnoText(rc);
    return nullptr;
  }
  std::shared_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->out_ = fds[0];
  return c;
}

Child::~Child() {
  if (out_ >= 0) ::close(out_);
}

std::string Child::wait() {
  // waitMu_ is held through the blocking wait but mu_ is not, so signal and killGroup still work
  // meanwhile.
  std::lock_guard w(waitMu_);
  {
    std::lock_guard l(mu_);
    if (reaped_) return result_;
  }
  // Wait without reaping, so that signals sent meanwhile can never reach a reused pid.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard l(mu_);
  int status = 0;
  // The program has ended, so this does not block; mu_ makes reaping and setting reaped_ one step
  // for the other methods.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  childGroupReaped(pid_);
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0) result_ = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    result_ = std::string("signal: ") + (WTERMSIG(status) == SIGKILL ? "killed" : ::strsignal(WTERMSIG(status)));
  }
  return result_;
}

bool Child::signal(int sig) {
  std::lock_guard l(mu_);
  return !reaped_ && ::kill(pid_, sig) == 0;
}

void Child::killGroup() {
  std::lock_guard l(mu_);
  if (reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

}  // namespace th
