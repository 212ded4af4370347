/*
 * Builds a pair of network namespaces joined by a veth link by running ip, tc, nft and ethtool,
 * and enters a namespace from C++ through a helper thread. Setup and the per-side settings go
 * through runners that turn a failed command into an exception carrying its output, while teardown
 * ignores failures. The namespaces must exist before the link, and the link before its addresses.
 * The loss counter can be read only once the loss rule is in place, because listing a missing
 * chain fails and throws.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "base/process.h"

namespace th::test {
namespace {

// Numbers the pairs made by this process. It is atomic, so pairs built on several threads still
// get different names.
std::atomic<int> serial{0};

// No shell is involved, so arguments need no quoting. The spaces put between them serve only the
// error message.
std::string runArgv(std::vector<std::string> argv) {
  ProcSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = std::chrono::seconds(30);
  spec.captureOut = spec.captureErr = true;
  ProcResult r = runProcess(spec);
  if (!r.ok()) {
    std::string cmd;
    for (auto& a : spec.argv) cmd += (cmd.empty() ? "" : " ") + a;
    throw std::runtime_error("netns: " + cmd + ": " + r.error + ": " + r.err + r.out);
  }
  return r.out;
}

// Two paths lead to the same namespace when their inode numbers match; 0 means the path could not
// be examined.
ino_t nsInode(const char* path) {
  struct stat st {};
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

}  // namespace

std::string shellRun(const std::string& cmd) {
  ProcSpec spec;
  spec.argv = {"sh", "-c", cmd};
  spec.timeout = std::chrono::seconds(30);
  spec.captureOut = spec.captureErr = true;
  ProcResult r = runProcess(spec);
  if (!r.ok()) throw std::runtime_error("netns: " + cmd + ": " + r.error + ": " + r.err + r.out);
  return r.out;
}

bool isolatedNetns(std::string* why, const std::vector<std::string>& tools) {
  std::string reason;
  const char* in = std::getenv("TH_IN_NETNS");
  if (!in || std::string(in) != "1")
    reason = "not inside a network namespace of our own (scripts/netns-run)";
  else if (geteuid() != 0)
    reason = "needs root";
  else if (nsInode("/proc/self/ns/net") == 0 || nsInode("/proc/self/ns/net") == nsInode("/proc/1/ns/net"))
    reason = "runs in the machine's own network namespace";
  // The first failed check is the one reported: once a reason is set, later tools are not looked
  // up.
  for (auto& t : tools)
    if (reason.empty() && lookPath(t).empty()) reason = t + " missing";
  if (reason.empty()) {
    // Nothing but loopback here, and no route anywhere: nothing made below can leak.
    std::string links = shellRun("ip -o link show | grep -v ' lo:' || true");
    // grep exits with 1 when it filters out every line, so "|| true" keeps an empty result from
    // becoming an exception.
    std::string routes = shellRun("ip -4 route show; ip -6 route show | grep -v '^::1 ' || true");
    if (!links.empty() || !routes.empty()) reason = "the namespace has links or routes: " + links + routes;
  }
  if (why) *why = reason;
  return reason.empty();
}

bool VethPair::available(std::string* why) {
  const char* in = std::getenv("TH_IN_NETNS");
  std::string reason;
  if (!in || std::string(in) != "1")
    reason = "not inside a network namespace of our own (scripts/netns-run)";
  else if (geteuid() != 0)
    reason = "needs root";
  else if (lookPath("ip").empty() || lookPath("tc").empty())
    reason = "ip or tc missing (scripts/deps.sh installs iproute2)";
  if (why) *why = reason;
  return reason.empty();
}

VethPair::VethPair() {
  // With pid 4321, the first pair gets thq4321-0a and thq4321-0b.
  std::string base = "thq" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  names_[A] = base + "a";
  names_[B] = base + "b";
  try {
    for (auto& n : names_) runArgv({"ip", "netns", "add", n});
    // The ends are created directly inside their namespaces, so the fixed names va and vb do not
    // clash between pairs.
    runArgv({"ip", "-n", names_[A], "link", "add", dev(A), "type", "veth", "peer", "name", dev(B), "netns", names_[B]});
    for (Side s : {A, B}) {
      runArgv({"ip", "-n", names_[s], "addr", "add", addr(s) + "/24", "dev", dev(s)});
      runArgv({"ip", "-n", names_[s], "link", "set", dev(s), "up"});
      runArgv({"ip", "-n", names_[s], "link", "set", "lo", "up"});
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so whatever was made is removed here.
    // Deleting a namespace that was never added fails, and that is ignored.
    for (auto& n : names_) runProcess({{"ip", "netns", "del", n}, std::chrono::seconds(30)});
    throw;
  }
}

VethPair::~VethPair() {
  for (auto& n : names_) runProcess({{"ip", "netns", "del", n}, std::chrono::seconds(30)});
}

std::string VethPair::run(Side s, std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", names_[s]});
  return runArgv(std::move(argv));
}

void VethPair::in(Side s, const std::function<void()>& f) const { inNamespace(names_[s], f); }

// setns moves only the calling thread, so the caller stays in its own namespace. An exception
// leaving a thread function would end the program, hence the exception_ptr.
void inNamespace(const std::string& name, const std::function<void()>& f) {
  std::exception_ptr err;
  std::thread t([&] {
    try {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("netns: cannot open namespace " + name);
      int rv = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rv != 0) throw std::runtime_error("netns: cannot join namespace " + name);
      f();
    } catch (...) {
      err = std::current_exception();
    }
  });
  // err may be read only after the join, which also keeps the captured references valid while f
  // runs.
  t.join();
  if (err) std::rethrow_exception(err);
}

std::string runChecked(std::vector<std::string> argv) { return runArgv(std::move(argv)); }

// "replace" works with or without an earlier root qdisc, so the rate can be changed by calling
// again. Only outgoing traffic is shaped; both directions need one call per side.
void VethPair::shape(Side s, const std::string& rate) const {
  // The burst holds a whole segmentation-offload packet, so tbf need not split them.
  run(s, {"tc", "qdisc", "replace", "dev", dev(s), "root", "tbf", "rate", rate, "burst", "256kb", "latency", "50ms"});
}

void VethPair::loss(Side s, int percent) const {
  Side far = s == A ? B : A;
  run(far, {"ethtool", "-K", dev(far), "tso", "off", "gso", "off", "tx-udp-segmentation", "off"});
  run(s, {"nft", "add", "table", "inet", "thloss"});
  run(s, {"nft", "add", "chain", "inet", "thloss", "in", "{ type filter hook prerouting priority 0 ; }"});
  // numgen draws 0 to 99, so a percent of 5 matches 0 to 4. Each call appends a further rule.
  run(s, {"nft", "add", "rule", "inet", "thloss", "in", "numgen", "random", "mod", "100", "<", std::to_string(percent),
          "counter", "drop"});
}

uint64_t VethPair::dropped(Side s) const {
  std::string out = run(s, {"nft", "list", "chain", "inet", "thloss", "in"});
  auto i = out.find("packets ");
  // In "counter packets 12 bytes 3400" the search stops at "packets ", 8 characters long, and
  // strtoull reads 12 up to the next space.
  return i == std::string::npos ? 0 : std::strtoull(out.c_str() + i + 8, nullptr, 10);
}

void VethPair::noChecksumOffload(Side s) const { run(s, {"ethtool", "-K", dev(s), "tx", "off"}); }

void VethPair::linkDown(Side s) const { run(s, {"ip", "link", "set", dev(s), "down"}); }

}  // namespace th::test
