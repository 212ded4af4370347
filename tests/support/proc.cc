/*
 * Runs the server binary as a child process, either once to its end or as a long-lived server,
 * with its output going to files. The environment is a list of pairs applied in order, so later
 * entries win: the removals come first, then the defaults, then the caller's values. Each child
 * leads its own process group, and signals go to the whole group. A server object holds a positive
 * pid only until the child is reaped; whichever method reaps it stores the exit code and clears
 * the pid. Port and folders are settled at construction, so a restart finds the same data.
 */
#include "support/proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/curl.h"

extern char** environ;

namespace th::test {
namespace {

using Clock = std::chrono::steady_clock;

// Returns the port that could be bound, or -1. Port 0 lets the kernel choose, and only the IPv4
// branch asks which one it took, so IPv6 callers must name a port. The socket is closed again, so
// the answer describes that moment and reserves nothing.
int bindable(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int got = -1;
  if (rc == 0) {
    if (family == AF_INET) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      got = ntohs(a.sin_port);
    } else {
      got = port;
    }
  }
  ::close(fd);
  return got;
}

// Binding to port 0 cannot fail because of a port in use by somebody else, so a failure points to
// the address or to IPv6 itself.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The test's environment with `env` applied.
std::vector<std::string> mergedEnv(const Env& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) out.emplace_back(*e);
  // Entries apply in order: ("A", "1") followed by ("A", "2") leaves A=2, and a further ("", "A")
  // removes it.
  for (auto& [k, v] : env) {
    std::string name = k.empty() ? v : k;
    // The "=" is part of the match, so setting PORT leaves PORTS alone.
    std::erase_if(out, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    if (!k.empty()) out.push_back(k + "=" + v);
  }
  return out;
}

// Removes the variables of the test's own environment that would change what the binary does.
Env cleanEnv() {
  Env e;
  // An empty name marks a removal. These entries lead the list, so a caller can still set the same
  // variable afterwards.
  for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "TARNHOLD_PORT", "TARNHOLD_DOCKER", "TARNHOLD_DEV", "TARNHOLD_LAN_IP",
                        "TARNHOLD_TARNLUME_IP", "TARNHOLD_SUPERVISED"}) {
    e.emplace_back("", v);
  }
  return e;
}

// Starts the binary with stdout/stderr going to the given files (the same file for both
// when errPath is empty) in a process group of its own.
pid_t spawn(std::string bin, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath, const std::string& stdinData) {
  // execve wants writable pointers, so argv and envp point into local copies, which must stay
  // unchanged until the fork.
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Append mode lets both streams share one file without overwriting each other, and keeps earlier
  // output when a server is started again.
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int errFd = errPath.empty() ? -1 : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int inPipe[2] = {-1, -1};
  if (pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(inPipe[0], 0);
    dup2(outFd, 1);
    dup2(errFd >= 0 ? errFd : outFd, 2);
    // execve does not search the PATH, so bin has to be a path. If it fails, the child ends with
    // 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(inPipe[0]);
  // The write end is closed right after this, so the child sees end of file after the data, or at
  // once when there is none.
  if (!stdinData.empty()) {
    ssize_t ignored = ::write(inPipe[1], stdinData.data(), stdinData.size());
    (void)ignored;
  }
  ::close(inPipe[1]);
  ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  if (pid < 0) throw std::runtime_error("fork failed");
  return pid;
}

// Waits up to timeoutMs for the child; returns true when it ended (code in *code).
bool waitChild(pid_t pid, int timeoutMs, int* code) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // waitpid has no timeout, so the child is polled every 20 ms. The status is looked at before the
  // deadline, so a timeout of 0 still makes one check.
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    // An error, such as a child already reaped, counts as ended with code -1, so callers do not
    // wait for it in vain.
    if (r < 0) {
      *code = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string binPath() {
  const char* b = std::getenv("TH_BIN");
  return b && *b ? b : "./tarnhold";
}

int freePort() {
  bool v6 = haveIPv6Loopback();
  // The kernel picks an IPv4 port, and the same number must then be bindable on ::1 where that
  // address exists. Otherwise another pick is tried, up to 50 times.
  for (int i = 0; i < 50; i++) {
    int p = bindable(AF_INET, 0);
    if (p <= 0) continue;
    if (!v6 || bindable(AF_INET6, p) == p) return p;
  }
  throw std::runtime_error("no free port");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult runBin(const std::vector<std::string>& args, const Env& env, int timeoutMs, const std::string& stdinData) {
  return runBinAt(binPath(), args, env, timeoutMs, stdinData);
}

RunResult runBinAt(const std::string& bin, const std::vector<std::string>& args, const Env& env, int timeoutMs,
                   const std::string& stdinData) {
  TempDir tmp;
  Env full = cleanEnv();
  full.insert(full.end(), {{"HOME", tmp.file("home")}, {"TARNHOLD_DATA", tmp.file("data")}});
  // The caller's entries come after the defaults, so a HOME or TARNHOLD_DATA given in env wins.
  full.insert(full.end(), env.begin(), env.end());
  ::mkdir(tmp.file("home").c_str(), 0755);
  RunResult r;
  pid_t pid = spawn(bin, args, mergedEnv(full), tmp.file("out"), tmp.file("err"), stdinData);
  // On a timeout the whole group is killed and the child waited for again, so no zombie stays
  // behind. The code is then set to -1 whatever that wait reported.
  if (!waitChild(pid, timeoutMs, &r.exitCode)) {
    r.timedOut = true;
    kill(-pid, SIGKILL);
    waitChild(pid, 5000, &r.exitCode);
    r.exitCode = -1;
  }
  r.out = readFile(tmp.file("out"));
  r.err = readFile(tmp.file("err"));
  return r;
}

ServerProc::ServerProc() : ServerProc(Options()) {}

ServerProc::ServerProc(Options o) : opt_(std::move(o)), tmp_(std::make_unique<TempDir>()) {
  dataDir_ = opt_.dataDir.empty() ? tmp_->file("data") : opt_.dataDir;
  home_ = tmp_->file("home");
  outFile_ = tmp_->file("output");
  ::mkdir(home_.c_str(), 0755);
  // The port is picked once and kept, so URLs stay valid across start() calls.
  port_ = opt_.port ? opt_.port : freePort();
  start();
}

ServerProc::~ServerProc() {
  if (pid_ > 0) stop(2000);
}

Env ServerProc::env() const {
  Env e = cleanEnv();
  e.insert(e.end(), {{"HOME", home_}, {"TARNHOLD_DATA", dataDir_}});
  e.insert(e.end(), opt_.env.begin(), opt_.env.end());
  return e;
}

void ServerProc::start() {
  // A process still running is stopped first, since both would want the same port and data folder.
  if (pid_ > 0) stop();
  std::vector<std::string> args = opt_.args;
  if (opt_.portFlag) {
    args.push_back("-port");
    args.push_back(std::to_string(port_));
  }
  exitCode_ = -1;
  pid_ = spawn(opt_.bin.empty() ? binPath() : opt_.bin, args, mergedEnv(env()), outFile_, "", "");
  if (opt_.waitHealth && !waitHealthy(opt_.healthTimeoutMs)) {
    throw std::runtime_error("server did not become healthy on port " + std::to_string(port_) +
                             "; output:\n" + output());
  }
}

// This also reaps: when the child has ended, its code is stored for stop() and waitExit() to
// return later.
bool ServerProc::running() {
  if (pid_ <= 0) return false;
  int code = 0;
  if (waitChild(pid_, 0, &code)) {
    exitCode_ = code;
    pid_ = -1;
    return false;
  }
  return true;
}

bool ServerProc::waitHealthy(int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    // A server that died during startup ends the wait at once instead of using up the timeout.
    if (!running()) return false;
    if (httpGet(base() + "/health", 20000).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int ServerProc::stop(int graceMs) {
  // Calling this after the process has ended is harmless and returns the stored code.
  if (pid_ <= 0) return exitCode_;
  kill(-pid_, SIGTERM);
  int code = -1;
  if (!waitChild(pid_, graceMs, &code)) {
    kill(-pid_, SIGKILL);
    waitChild(pid_, 5000, &code);
  }
  pid_ = -1;
  exitCode_ = code;
  return code;
}

int ServerProc::waitExit(int timeoutMs) {
  if (pid_ <= 0) return exitCode_;
  int code = -1;
  // On -2 the pid is kept, so the caller can wait again or stop the process.
  if (!waitChild(pid_, timeoutMs, &code)) return -2;
  pid_ = -1;
  exitCode_ = code;
  return code;
}

std::string ServerProc::base() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string ServerProc::tlsBase() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string ServerProc::output() const { return readFile(outFile_); }
std::string ServerProc::log() const { return readFile(dataFile("tarnhold.log")); }

bool ServerProc::waitFor(const std::string& needle, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Both files are searched from their beginning, so text from before a restart matches as well.
    // The search precedes the deadline check, so a timeout of 0 looks once.
    if (output().find(needle) != std::string::npos || log().find(needle) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

RunResult ServerProc::run(const std::vector<std::string>& args, const Env& extra, int timeoutMs) const {
  Env e = env();
  // The command gets no -port flag, so the port travels in the environment. It is added after the
  // removals from env(), which would otherwise erase it, and before extra, which may replace it.
  e.emplace_back("TARNHOLD_PORT", std::to_string(port_));
  e.insert(e.end(), extra.begin(), extra.end());
  return runBin(args, e, timeoutMs);
}

// A line such as "VmHWM: 5120 kB" yields 5120: the first 6 characters are cut off, and stol skips
// the blanks and stops before the unit.
long peakRssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace th::test
