/*
 * Builds a small network out of namespaces joined by veth pairs, and talks to helper programs over
 * pipes. An open descriptor holds each namespace, and commands enter it through that descriptor's
 * /proc path; a host's number is its index in hosts_. Helpers exchange one JSON value per line:
 * readLine cuts lines out of buf_, next records them in seen_, and drain hands out what was
 * recorded since its previous call.
 */
#include "support/smartnet.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "support/jspeer.h"
#include "support/netns.h"

namespace th::test {
namespace {

// unshare moves just the calling thread, so a short-lived thread takes the new namespace and the
// caller stays where it is. The open descriptor keeps the namespace alive after that thread has
// ended.
int newNetns() {
  int fd = -1;
  std::thread([&fd] {
    if (unshare(CLONE_NEWNET) == 0) fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (fd < 0) throw std::runtime_error("smartnet: cannot make a namespace");
  return fd;
}

}  // namespace

bool SmartNet::available(std::string* why) { return isolatedNetns(why, {"ip", "nsenter", "python3"}); }

// Names this process by its pid: the descriptors are close-on-exec, so a child program cannot
// reach them through its own /proc/self/fd.
std::string SmartNet::nsPath(int fd) const { return sprintf("/proc/%d/fd/%d", getpid(), fd); }

std::string SmartNet::enter(int host) const { return "nsenter --net=" + nsPath(hosts_.at(host)) + " "; }

std::vector<std::string> SmartNet::cmd(int host, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"nsenter", "--net=" + nsPath(hosts_.at(host))});
  return argv;
}

// The command is put between single quotes, so it must not contain any itself.
std::string SmartNet::sh(int host, const std::string& cmd) const { return shellRun(enter(host) + "sh -c '" + cmd + "'"); }

SmartNet::SmartNet() {
  std::string why;
  if (!available(&why)) throw std::runtime_error("smartnet: refused: " + why);
  lan_ = newNetns();
  shellRun("nsenter --net=" + nsPath(lan_) + " sh -c 'ip link set lo up && ip link add br0 type bridge && ip link set br0 up'");
  // The bridge has to be up before this. hosts_ is still empty here, so the server gets number 0,
  // which is kServer.
  addHost(kServerIP);
}

SmartNet::~SmartNet() {
  for (int fd : hosts_) ::close(fd);
  if (lan_ >= 0) ::close(lan_);
}

int SmartNet::addHost(const std::string& ip) {
  int fd = newNetns();
  hosts_.push_back(fd);
  int n = (int)hosts_.size() - 1;
  std::string port = "h" + std::to_string(n);
  shellRun("nsenter --net=" + nsPath(lan_) + " sh -c 'ip link add " + port + " type veth peer name eth0 netns " +
           nsPath(fd) + " && ip link set " + port + " master br0 && ip link set " + port + " up'");
  // A default route onto the bridge, so that limited broadcasts leave (they stay on the bridge).
  sh(n, "ip link set lo up && ip addr add " + ip + "/24 dev eth0 && ip link set eth0 up && ip route add default dev eth0");
  return n;
}

int SmartNet::addOutside(const std::string& ip) {
  int fd = newNetns();
  hosts_.push_back(fd);
  int n = (int)hosts_.size() - 1;
  std::string port = "out" + std::to_string(n);
  // Everything before the last dot plus ".1": a host at x.y.z.9 gets x.y.z.1 as its gateway, which
  // is the server's end of the pair.
  std::string gw = ip.substr(0, ip.rfind('.')) + ".1";
  sh(kServer, "ip link add " + port + " type veth peer name eth0 netns " + nsPath(fd) + " && ip addr add " + gw +
                  "/24 dev " + port + " && ip link set " + port + " up");
  sh(n, "ip link set lo up && ip addr add " + ip + "/24 dev eth0 && ip link set eth0 up && ip route add 10.77.0.0/24 via " +
            gw);
  return n;
}

void SmartNet::addAddr(int host, const std::string& ip) const { sh(host, "ip addr add " + ip + "/24 dev eth0"); }
void SmartNet::delAddr(int host, const std::string& ip) const { sh(host, "ip addr del " + ip + "/24 dev eth0"); }

void SmartNet::in(int host, const std::function<void()>& f) const {
  // An exception leaving a thread's function would end the whole program, so it is carried over
  // and rethrown in the caller after the join.
  std::exception_ptr err;
  int fd = hosts_.at(host);
  std::thread([&] {
    try {
      if (setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("smartnet: setns failed");
      f();
    } catch (...) {
      err = std::current_exception();
    }
  }).join();
  if (err) std::rethrow_exception(err);
}

std::string supportFile(const std::string& name) { return sourceDir() + "/tests/support/" + name; }

LineProc::LineProc(const std::vector<std::string>& argv, int readyTimeoutMs) {
  // Standard error goes to a file rather than a pipe, so the helper cannot stall on it while
  // nobody reads.
  char tmpl[] = "/tmp/lineproc-err-XXXXXX";
  int errFd = ::mkstemp(tmpl);
  if (errFd < 0) throw std::runtime_error("lineproc: no temporary file");
  errFile_ = tmpl;
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("lineproc: pipe");
  std::vector<std::string> a = argv;
  std::string path = lookPath(a.at(0));
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("lineproc: fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errFd, 2);
    std::vector<char*> cargv;
    for (auto& s : a) cargv.push_back(s.data());
    cargv.push_back(nullptr);
    ::execv(path.c_str(), cargv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(errFd);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (!readLine(hello_, readyTimeoutMs))
    throw std::runtime_error("lineproc: " + argv.back() + " did not start: " + errors());
}

LineProc::~LineProc() {
  if (in_ >= 0) ::close(in_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (!errFile_.empty()) ::unlink(errFile_.c_str());
}

std::string LineProc::errors() const { return th::readFile(errFile_).data; }

void LineProc::send(const Json& line) {
  std::string t = line.dump() + "\n";
  if (!writeAll(in_, t)) throw std::runtime_error("lineproc: cannot write");
}

// Lines already in buf_ are returned before the time is checked. A partial line stays in buf_ for
// a later call; end of input and read errors return false.
bool LineProc::readLine(Json& out, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      out = parseJson(line);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left < 0) return false;
    pollfd p{out_, POLLIN, 0};
    // With under a millisecond left, `left` is 0 and poll looks once without waiting. An earlier
    // time-out or interruption goes round again with the remaining time recomputed.
    if (::poll(&p, 1, (int)left) <= 0) {
      if (left == 0) return false;
      continue;
    }
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(chunk, (size_t)n);
  }
}

Json LineProc::next(int timeoutMs) {
  Json j;
  if (!readLine(j, timeoutMs)) return Json();
  seen_.push_back(j);
  return j;
}

std::vector<Json> LineProc::drain(int waitMs) {
  while (!next(waitMs).is_null()) {
  }
  // seen_ keeps its lines for good and drained_ marks the first one not handed out. With five
  // lines seen and drained_ at 2, this returns the last three and sets drained_ to 5.
  std::vector<Json> out(seen_.begin() + (long)drained_, seen_.end());
  drained_ = seen_.size();
  return out;
}

}  // namespace th::test
