// Our node (server), its paired phone (another of our nodes) and a stranger nobody paired, in
// one process over QUIC: the phone's manual pings (p50, p99), the process's resident memory
// and threads, first idle, then while the stranger holds 2,000 streams that never speak, then
// while 20,000 handshakes from 20,000 addresses (127.1.x.y, real Initials that never go on)
// arrive. Prints each phase against idle (goal: ping p99 under flood within 5× idle and under
// 1 s, memory within 128 MiB of idle, threads within 64 of idle). Run it inside
// scripts/netns-run (it adds a private address to the namespace, since pairing codes leave
// loopback out).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/quicflood.h"
#include "support/tempdir.h"
#include "veldacore/core/node.h"
#include "veldacore/p2p_fixture.h"
#include "goal.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono;

namespace {

struct Figures {
  double p50 = 0, p99 = 0;
  long rssKiB = 0, threads = 0;
  int failed = 0;
};

Figures pings(const velda::NodePtr& phone, const velda::NodePtr& server, int n) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < n; i++) {
    auto t0 = steady_clock::now();
    try {
      auto ctx = Context::withTimeout(Context::background(), seconds(10));
      auto s = phone->OpenPeerStream(ctx, server->Host->ID().toString(), velda::kManualProtocol);
      s->write(ctx, "{\"type\":\"ping\"}\n");
      char buf[512];
      while (s->read(ctx, buf, sizeof(buf)) > 0) {
      }
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    } catch (const std::exception&) {
      f.failed++;
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    f.p50 = ms[ms.size() / 2];
    f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
  f.rssKiB = test::selfStatus("VmRSS:");
  f.threads = test::selfStatus("Threads:");
  return f;
}

void print(const char* phase, const Figures& f, const Figures& idle) {
  std::printf("p2p-flood: %-18s ping p50 %.2f ms p99 %.2f ms (%.1f× idle, goal <= 5× and < 1 s), %d failed; "
              "RSS %ld MiB (+%ld, goal <= +128); threads %ld (+%ld, goal <= +64)\n",
              phase, f.p50, f.p99, idle.p99 > 0 ? f.p99 / idle.p99 : 0.0, f.failed, f.rssKiB / 1024,
              (f.rssKiB - idle.rssKiB) / 1024, f.threads, f.threads - idle.threads);
  if (&f == &idle) return;
  std::string what = std::string(phase) + ": ping p99 within 5x idle and under 1 s";
  th::bench::goal(f.p99 <= 5 * idle.p99 && f.p99 < 1000 && f.failed == 0, what.c_str());
  what = std::string(phase) + ": RSS within 128 MiB and threads within 64 of idle";
  th::bench::goal(f.rssKiB - idle.rssKiB <= 128 * 1024 && f.threads - idle.threads <= 64, what.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  if (!std::getenv("TH_IN_NETNS")) {
    std::printf("p2p-flood: run it inside scripts/netns-run\n");
    return 1;
  }
  if (!test::addPrivateAddress()) return 1;
  auto bg = Context::background();
  test::TempDir ds, dp, dx;
  auto server = velda::NewNode(bg, ds.path(), {}, {"0.0.0.0", 0, nullptr, false});
  auto phone = velda::NewNode(bg, dp.path(), {}, {"0.0.0.0", 0, nullptr, false});
  auto stranger = velda::NewNode(bg, dx.path(), {}, {"0.0.0.0", 0, nullptr, false});
  server->Pair(bg, phone->Code());
  phone->Pair(bg, server->Code());
  pings(phone, server, 20);
  Figures idle = pings(phone, server, rounds);
  print("idle", idle, idle);

  // 2,000 streams from the stranger, held open and silent.
  auto rec = server->PairingInfo();
  AddrInfo info{server->Host->ID(), {}};
  for (auto& a : rec.Addrs) info.addrs.push_back(Multiaddr::parse(a).splitPeerId().first);
  stranger->Host->Connect(Context::withTimeout(bg, seconds(20)), info);
  auto c = stranger->Host->Network().bestConn(server->Host->ID(), false);
  std::vector<StreamPtr> held;
  auto ctx = Context::withTimeout(bg, seconds(120));
  for (int i = 0; i < 2000 && c; i++) {
    try {
      auto s = c->openStream(ctx);
      s->write(ctx, "/");
      held.push_back(s);
    } catch (const std::exception&) {
      break;
    }
  }
  Figures streams = pings(phone, server, rounds);
  print("2,000 streams", streams, idle);
  std::printf("p2p-flood: streams refused %llu, without a thread %llu\n",
              (unsigned long long)server->Host->Network().streamCounts().refused,
              (unsigned long long)server->Host->Network().streamCounts().noThread);
  held.clear();
  if (c) c->close();

  // 20,000 handshakes from as many addresses, sent while the phone pings.
  uint16_t port = *server->Host->listenAddrs().at(0).udpPort();
  const int n = 20000;
  std::vector<std::string> initials;
  for (int i = 0; i < n; i++) initials.push_back(test::clientInitial(port));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (int i = 0; i < n && !stop; i++) {
      int fd = test::udpSocketAt((127u << 24) | (1u + uint32_t(i / 62500)) << 16 | uint32_t(i / 250 % 250) << 8 |
                                 uint32_t(i % 250 + 1));
      if (fd < 0) continue;
      (void)!sendto(fd, initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      ::close(fd);
    }
  });
  auto t0 = steady_clock::now();
  Figures handshakes = pings(phone, server, rounds);
  flood.join();
  double floodSec = duration<double>(steady_clock::now() - t0).count();
  print("20,000 handshakes", handshakes, idle);
  std::printf("p2p-flood: the handshake flood ran %.1f s\n", floodSec);
  stranger->Close();
  phone->Close();
  server->Close();
  return th::bench::goalStatus();
}
