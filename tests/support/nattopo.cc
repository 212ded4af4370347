/*
 * Builds two NAT sites out of network namespaces, veth links and nftables rules, with the test's
 * own namespace as the network between them. The constructor first makes four namespaces held open
 * by the descriptors in fd_, then wires and configures each site. Commands enter a namespace
 * through nsenter on those descriptors, and in() enters with setns on a thread. The namespaces
 * last as long as something holds them, so the object must outlive its users.
 */
#include "support/nattopo.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/libp2p/multiaddr.h"
#include "base/process.h"
#include "base/text.h"
#include "support/netns.h"

namespace th::test {
namespace {

std::string runSh(const std::string& cmd) { return shellRun(cmd); }

}  // namespace

bool NatTopology::available(std::string* why) { return isolatedNetns(why, {"ip", "nft", "nsenter"}); }

std::string NatTopology::enter(Site s, Where w) const {
  // The descriptors are close-on-exec, so a command reaches them through this process's /proc
  // entry instead of inheriting them.
  return sprintf("nsenter --net=/proc/%d/fd/%d ", getpid(), fd_[s][w]);
}

std::string NatTopology::sh(Site s, Where w, const std::string& cmd) const {
  // The command is wrapped in single quotes as it stands, so it must not contain one itself.
  return runSh(enter(s, w) + "sh -c '" + cmd + "'");
}

std::string NatTopology::wanQuicAddr(Site s, const std::vector<std::string>& addrs) {
  for (auto& a : addrs) {
    auto m = libp2p::Multiaddr::parse(a);
    if (m.find(libp2p::proto::quicV1) && m.udpPort())
      return "/ip4/" + wanAddr(s) + "/udp/" + std::to_string(*m.udpPort()) + "/quic-v1";
  }
  throw std::runtime_error("nattopo: no QUIC address among the peer's");
}

std::string NatTopology::shWan(const std::string& cmd) { return runSh(cmd); }

void NatTopology::in(Site s, Where w, const std::function<void()>& f) const {
  std::exception_ptr err;
  // setns moves just the calling thread, so a short-lived one is used and the test's thread stays
  // where it is. An exception leaving a std::thread would end the process, hence the hand-over
  // through err.
  std::thread([&] {
    try {
      if (setns(fd_[s][w], CLONE_NEWNET) != 0) throw std::runtime_error("nattopo: setns failed");
      f();
    } catch (...) {
      err = std::current_exception();
    }
  }).join();
  if (err) std::rethrow_exception(err);
}

NatTopology::NatTopology(Mapping m) {
  std::string why;
  if (!available(&why)) throw std::runtime_error("nattopo: refused: " + why);
  for (auto& site : fd_)
    for (auto& fd : site)
      std::thread([&fd] {
        // unshare also moves this thread alone, and thread-self names its namespace where self
        // would name the main thread's. The open descriptor keeps the namespace alive once the
        // thread ends; on failure it stays -1, which is checked after all four have run.
        if (unshare(CLONE_NEWNET) == 0) fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      }).join();
  for (auto& site : fd_)
    for (int fd : site)
      if (fd < 0) throw std::runtime_error("nattopo: cannot make a namespace");
  // This namespace routes between the two sites, so it has to forward packets as well.
  runSh("sysctl -qw net.ipv4.ip_forward=1");
  for (Site s : {Home, Away}) {
    std::string net = s == Home ? "1.2.3" : "5.6.7", lan = s == Home ? "10.1.0" : "10.2.0";
    std::string wdev = s == Home ? "wHome" : "wAway";
    std::string router = sprintf("/proc/%d/fd/%d", getpid(), fd_[s][Router]);
    std::string host = sprintf("/proc/%d/fd/%d", getpid(), fd_[s][Host]);
    // The far end is created straight inside the router's namespace, so both routers can call
    // their links wan and lan. Only the near ends, wHome and wAway, share a namespace and need
    // different names.
    runSh("ip link add " + wdev + " type veth peer name wan netns " + router);
    runSh("ip addr add " + net + ".1/24 dev " + wdev + " && ip link set " + wdev + " up");
    runSh(enter(s, Router) + "ip link add lan type veth peer name eth0 netns " + host);
    sh(s, Router,
       "ip link set lo up && ip addr add " + net + ".2/24 dev wan && ip link set wan up && ip addr add " + lan +
           ".1/24 dev lan && ip link set lan up && ip route add default via " + net +
           ".1 && sysctl -qw net.ipv4.ip_forward=1");
    sh(s, Host,
       "ip link set lo up && ip addr add " + lan + ".2/24 dev eth0 && ip link set eth0 up && ip route add default via " +
           lan + ".1");
    // The router: a masquerade towards the wan; from the wan only what conntrack knows, both
    // to the router itself (so a stray packet never claims a mapping) and through it.
    std::string rules = "table ip nat {\n chain post {\n  type nat hook postrouting priority 100;\n";
    rules += "  oifname \"wan\" masquerade";
    if (m == Symmetric) rules += " random";
    // In the forward chain the dnat accept must stand before the drop, since the first packet of a
    // forwarded port is still in state new.
    rules += "\n }\n}\n"
             "table inet filter {\n"
             " chain frominput {\n  type filter hook input priority 0;\n"
             "  iifname \"wan\" ct state != { established, related } drop\n }\n"
             " chain fromforward {\n  type filter hook forward priority 0;\n"
             "  iifname \"wan\" ct status dnat accept\n"
             "  iifname \"wan\" ct state != { established, related } drop\n }\n}\n";
    std::string file = sprintf("/tmp/nattopo-%d-%d.nft", getpid(), int(s));
    // The rules hold quotes and line breaks, so they travel in a file; the quoted EOF keeps the
    // shell from expanding them. nft can read it from inside the router, as nsenter changes only
    // the network namespace.
    runSh("cat > " + file + " <<'EOF'\n" + rules + "EOF");
    runSh(enter(s, Router) + "nft -f " + file);
    runSh("rm -f " + file);
  }
}

// Deleting one end of a veth pair removes the other too, so the routers' wan links go with these
// two.
NatTopology::~NatTopology() {
  (void)!std::system("ip link del wHome 2>/dev/null; ip link del wAway 2>/dev/null");
  for (auto& site : fd_)
    for (int fd : site)
      if (fd >= 0) close(fd);
}

}  // namespace th::test
