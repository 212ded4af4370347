// The forwarder's UDP path: a flood of datagrams (100,000 of 1,200 bytes, sent as fast as the
// socket takes them) and 1,000 sequential request/answer round trips of 100 bytes through a UDP
// forward to a loopback echo: in datagram mode (two of our nodes on a direct QUIC connection)
// and in framed mode (two of our nodes reaching each other only through the js relay), against
// direct loopback UDP to the same echo (the limit) and the js-libp2p UDP forward client through
// the same relay, in the same run. Prints packets per second, loss and round-trip p50/p99, with
// ours/direct and ours/js. Goals: framed ours/js >= 1.0 (packets per second), and datagram
// mode's p50 round trip no worse than framed mode's. Datagram mode has no js reference
// (js-libp2p's QUIC has no datagrams). Run it inside scripts/netns-run. Arguments: datagrams
// (100000), round trips (1000).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "goal.h"
#include "support/bench.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "veldacore/core/connection_protection.h"
#include "veldacore/core/node.h"
#include "veldacore/forward/registry.h"
#include "veldacore/forward/udp.h"
#include "veldacore/p2p_fixture.h"

using namespace th;
using namespace std::chrono;
using th::test::JsPeer;

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  return fd;
}

// The echo target: every datagram back to its sender.
struct Echo {
  int fd = udpSocket();
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread t;
  Echo() {
    auto a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    t = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) ::sendto(fd, buf.data(), size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    stop = true;
    t.join();
    ::close(fd);
  }
};

// A client socket stays open to the end of the run, so no later client gets its port and
// with it what an earlier flow still has in flight.
void retire(int fd) {
  static std::vector<int> retired;
  retired.push_back(fd);
}

struct Flood {
  double pps = 0, loss = 0;
};

// `n` datagrams of `size` bytes to `port` from a fresh client; what comes back, counted until
// nothing came for a second.
Flood flood(int port, int n, size_t size) {
  int fd = udpSocket();
  auto to = loopback(port);
  std::atomic<int> got{0};
  std::atomic<bool> sent{false};
  auto last = steady_clock::now();
  std::thread rx([&] {
    std::vector<char> buf(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) {
        if (sent) return;
        continue;
      }
      if (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        got++;
        last = steady_clock::now();
      }
    }
  });
  std::string payload(size, 'f');
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; i++) ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  sent = true;
  rx.join();
  retire(fd);
  double sec = duration<double>(last - t0).count();
  return {got / std::max(sec, 1e-6), 1.0 - double(got) / n};
}

struct Rtt {
  double p50 = 0, p99 = 0;
  int lost = 0;
};

// `n` sequential round trips of 100 bytes, each numbered; one without its answer within a
// second counts as lost, and an answer to an earlier one is passed over.
Rtt roundTrips(int port, int n) {
  int fd = udpSocket();
  auto to = loopback(port);
  std::string payload(100, 'r');
  std::vector<double> us;
  Rtt r;
  char buf[256];
  for (int i = 0; i < n; i++) {
    std::memcpy(payload.data(), &i, sizeof(i));
    auto t0 = steady_clock::now();
    const auto until = t0 + seconds(1);
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    bool answered = false;
    for (auto now = t0; !answered && now < until; now = steady_clock::now()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, int(duration_cast<milliseconds>(until - now).count()) + 1) <= 0) break;
      ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
      answered = k == ssize_t(payload.size()) && std::memcmp(buf, payload.data(), payload.size()) == 0;
    }
    if (!answered) {
      r.lost++;
      continue;
    }
    us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  retire(fd);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    r.p50 = us[us.size() / 2];
    r.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
  return r;
}

int freePort() {
  auto l = velda::udpListener::listen("127.0.0.1:0");
  return l->port();
}

std::string forwardJson(int port, const std::string& peer) {
  return R"({"version":1,"services":null,"forwards":[{"id":"u","protocol":"udp","listen":"127.0.0.1:)" +
         std::to_string(port) + R"(","peer_id":")" + peer + R"(","service_id":"echo"}]})";
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::printf("p2p-udp: %s failed\n", cmd.c_str());
    std::exit(1);
  }
}

void line(const char* what, const Flood& f, const Rtt& r) {
  std::printf("p2p-udp: %-22s %9.0f packets/s, loss %5.1f %%, round trip p50 %6.0f us, p99 %6.0f us (%d lost)\n", what,
              f.pps, f.loss * 100, r.p50, r.p99, r.lost);
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  int trips = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (!JsPeer::available()) {
    std::printf("p2p-udp: node or the js-libp2p packages are missing\n");
    return 1;
  }
  if (!std::getenv("TH_IN_NETNS") || !test::addPrivateAddress()) {
    std::printf("p2p-udp: run it inside scripts/netns-run\n");
    return 1;
  }
  Echo echo;
  const std::string target = "127.0.0.1:" + std::to_string(echo.port);
  auto bg = Context::background();

  // Direct: a serves, b forwards, in datagram mode.
  test::TempDir da, db, dc, dd;
  auto a = velda::NewNode(bg, da.path(), {}, {"0.0.0.0", 0, nullptr, false});
  auto b = velda::NewNode(bg, db.path(), {}, {"0.0.0.0", 0, nullptr, false});
  a->Pair(bg, b->Code());
  b->Pair(bg, a->Code());
  int fDirect = freePort();
  std::ofstream(db.file("application.json")) << forwardJson(fDirect, a->Host->ID().toString());
  auto ma = velda::NewManager(bg, a, da.path());
  auto mb = velda::NewManager(bg, b, db.path());
  ma->AddService("echo", "udp", target, {b->Host->ID().toString()});

  // Relayed: c serves, d forwards, their direct path blocked; the js client reaches c there too.
  JsPeer relay("relay", {"none"});
  std::string relayAddr;
  for (auto& x : relay.hello()["addrs"])
    if (x.get<std::string>().find("/quic-v1") != std::string::npos) relayAddr = x.get<std::string>();
  auto c = velda::NewNode(bg, dc.path(), {}, {"127.0.0.1", 0, nullptr, false});
  auto d = velda::NewNode(bg, dd.path(), {}, {"127.0.0.1", 0, nullptr, false});
  int cp = *c->Host->listenAddrs().at(0).udpPort(), dp = *d->Host->listenAddrs().at(0).udpPort();
  // Their QUIC sockets reach the relay and nothing else, so the js client's connection to c is
  // relayed as well (otherwise it ends up direct, and the reference skips the relay).
  const int rp = *th::libp2p::Multiaddr::parse(relayAddr).udpPort();
  std::string rules = "nft add table inet thblock && nft add chain inet thblock out '{ type filter hook output priority 0; }'";
  for (int p : {cp, dp}) {
    const std::string port = std::to_string(p), relay = std::to_string(rp);
    rules += " && nft add rule inet thblock out udp sport " + port + " udp dport != " + relay + " drop";
    rules += " && nft add rule inet thblock out udp dport " + port + " udp sport != " + relay + " drop";
  }
  sh(rules);
  c->UseRelay(bg, relayAddr);
  d->UseRelay(bg, relayAddr);
  c->Pair(bg, d->Code());
  d->Pair(bg, c->Code());
  const std::string cid = c->Host->ID().toString();
  int fRelayed = freePort();
  std::ofstream(dd.file("application.json")) << forwardJson(fRelayed, cid);
  auto mc = velda::NewManager(bg, c, dc.path());
  auto md = velda::NewManager(bg, d, dd.path());
  JsPeer js("udp-forward-client", {relayAddr + "/p2p-circuit/p2p/" + cid, "echo"});
  const std::string jsID = c->Pair(bg, js.hello()["code"].get<std::string>());
  mc->AddService("echo", "udp", target, {d->Host->ID().toString(), jsID});
  const int fJs = js.hello()["port"].get<int>();

  // Warm-up: each path once and a short flood on it (the flows open, path MTU discovery on the
  // direct connection, the relay's and the js client's code compiled by the JIT).
  for (int port : {fDirect, fRelayed, fJs}) {
    roundTrips(port, 20);
    flood(port, 5000, 1200);
  }
  auto dconn = d->Host->Network().connsToPeer(c->Host->ID());
  bool circuit = !dconn.empty() && velda::isCircuitConn(dconn.front());  // and the js client's below
  auto bconn = b->Host->Network().connsToPeer(a->Host->ID());
  bool direct = !bconn.empty() && velda::isDirectConn(bconn.front()) && ma->datagramReceivers() == 1;
  auto jconn = c->Host->Network().connsToPeer(th::libp2p::PeerId::parse(jsID));
  circuit = circuit && !jconn.empty();
  for (auto& x : jconn) circuit = circuit && velda::isCircuitConn(x);
  if (!circuit || !direct) {
    std::printf("p2p-udp: the paths are not as meant (relayed, js included: %d; direct in datagram mode %d)\n", circuit, direct);
    return 1;
  }

  // The round trips first: what a flood leaves in flight on a slow path (the js client keeps
  // sending its backlog long after) would otherwise fall into the next path's round trips.
  Rtt r0 = roundTrips(echo.port, trips), r1 = roundTrips(fDirect, trips), r2 = roundTrips(fRelayed, trips),
      r3 = roundTrips(fJs, trips);
  Flood fd0 = flood(echo.port, n, 1200), fd1 = flood(fDirect, n, 1200), fd2 = flood(fRelayed, n, 1200),
        fd3 = flood(fJs, n, 1200);
  std::printf("p2p-udp: %d datagrams of 1,200 bytes, %d round trips of 100 bytes\n", n, trips);
  line("direct loopback UDP", fd0, r0);
  line("ours, datagram mode", fd1, r1);
  line("ours, framed (relay)", fd2, r2);
  line("js, framed (relay)", fd3, r3);
  std::printf("p2p-udp: packets/s ours/direct: datagram %.2f, framed %.2f; framed ours/js %.2f (goal >= 1.0)\n",
              fd1.pps / fd0.pps, fd2.pps / fd0.pps, fd2.pps / fd3.pps);
  std::printf("p2p-udp: round trip p50 ours/direct: datagram %.2f, framed %.2f; framed ours/js %.2f; "
              "datagram/framed %.2f (goal <= 1.0)\n",
              r1.p50 / r0.p50, r2.p50 / r0.p50, r2.p50 / r3.p50, r1.p50 / r2.p50);
  th::bench::goal(fd2.pps >= fd3.pps, "framed packets per second against js");
  th::bench::goal(r1.p50 <= r2.p50, "datagram-mode round trip against framed mode");
  for (auto& m : {md, mc, mb, ma}) m->Close();
  for (auto& x : {d, c, b, a}) x->Close();
  return th::bench::goalStatus();
}
