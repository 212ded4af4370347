/*
 * Runs a node driver as a child with pipes on its standard input and output and a temporary file
 * on its standard error. The constructor forks it and keeps its first line as the greeting; call()
 * then writes one line and reads one line back through readLine(). Replies are matched to requests
 * by order alone, so calls must not overlap, and a line read elsewhere is lost to call().
 */
#include "support/jspeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/fs.h"

namespace th::test {
namespace {

std::string driverPath() { return sourceDir() + "/tests/p2p/js/driver.mjs"; }

}  // namespace

std::string nodePath() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(p, X_OK) == 0) return p;
  // Neither access() in missing() nor execv() below searches PATH, so with this bare name a node
  // elsewhere on PATH still counts as missing.
  return "node";
}

// In tempdir.cc, the one file that carries the checkout's folder; naming it here also links
// that file into a suite that makes no TempDir, so its start-up setting of TH_SRC runs too.
const char* builtInSourceDir();

std::string sourceDir() {
  const char* s = std::getenv("TH_SRC");  // set at start by tempdir.cc when ctest did not
  return s ? s : builtInSourceDir();
}

std::string JsPeer::missing() {
  if (::access(nodePath().c_str(), X_OK) != 0) return "node is not installed (scripts/deps.sh installs it)";
  if (!pathExists(sourceDir() + "/node_modules/libp2p/package.json"))
    return "the js-libp2p packages are missing from " + sourceDir() + "/node_modules (scripts/deps.sh installs them)";
  if (!pathExists(driverPath())) return "the js driver " + driverPath() + " is missing";
  return "";
}

JsPeer::JsPeer(const std::string& mode, const std::vector<std::string>& args, int timeoutMs) {
  // A writable array, because mkstemp puts the real name in place of the X's. With a file instead
  // of a third pipe the driver cannot block on unread error output, and errors() can still read it
  // after the driver has ended.
  char tmpl[] = "/tmp/jspeer-err-XXXXXX";
  int errFd = ::mkstemp(tmpl);
  if (errFd < 0) throw std::runtime_error("jspeer: no temporary file");
  errFile_ = tmpl;
  int inPipe[2], outPipe[2];
  // Close-on-exec drops the original pipe ends in the child, while the dup2 copies on 0 and 1 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("jspeer: pipe");
  std::string node = nodePath(), driver = driverPath();
  std::vector<std::string> argv = {node, driver, mode};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("jspeer: fork");
  // Child and parent both call setpgid, so the group exists whichever runs first; the destructor
  // signals that group. If exec fails, _exit leaves without running the exit handlers copied from
  // the test process.
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errFd, 2);
    std::vector<char*> cargv;
    // These pointers reach into argv's strings, which must stay unchanged until execv.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);
  ::close(errFd);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  hello_ = readLine(timeoutMs);
}

JsPeer::~JsPeer() {
  if (in_ >= 0) ::close(in_);
  // The negative pid signals the whole process group, so the driver's own children die too;
  // waitpid then reaps the driver.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (!errFile_.empty()) ::unlink(errFile_.c_str());
}

std::string JsPeer::errors() const { return th::readFile(errFile_).data; }

Json JsPeer::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock is checked, so a line already received is returned
    // even with a time-out of 0. One read may bring two lines: the first is returned and the
    // second waits in buf_ for the next call.
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return parseJson(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) throw std::runtime_error("jspeer: no line within the deadline; stderr: " + errors());
    pollfd p{out_, POLLIN, 0};
    // A time-out and an interrupted poll both go back to the deadline check, which decides whether
    // to give up.
    if (::poll(&p, 1, (int)left) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("jspeer: the driver ended; stderr: " + errors());
    buf_.append(chunk, (size_t)n);
  }
}

Json JsPeer::call(const Json& request, int timeoutMs) {
  std::string line = request.dump() + "\n";
  if (!writeAll(in_, line)) throw std::runtime_error("jspeer: cannot write to the driver");
  Json reply;
  try {
    reply = readLine(timeoutMs);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + "; the request: " + line.substr(0, 200));
  }
  if (reply.contains("error")) throw std::runtime_error("jspeer: " + reply["error"].dump());
  return reply;
}

}  // namespace th::test
