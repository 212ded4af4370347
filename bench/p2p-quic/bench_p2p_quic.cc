// A transfer on one stream between two of our QUIC endpoints on loopback, against iperf3 (TCP,
// one stream) on the same path in the same run. Prints ours/TCP, CPU seconds per GiB and
// receive calls per packet with GRO on and off. Size in MiB from argv[1] (default 2048).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/libp2p/tls.h"
#include "base/quic/endpoint.h"
#include "base/quic/socket.h"

using namespace th;
using namespace std::chrono;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result {
  double gbps, cpuPerGiB, callsPerPacket;
};

Result ours(size_t bytes) {
  auto a = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), libp2p::tlsIdentity(libp2p::PrivateKey::generateEd25519()));
  auto b = quic::Endpoint::listen("127.0.0.1", 0, quic::sharedConfig(), libp2p::tlsIdentity(libp2p::PrivateKey::generateEd25519()));
  auto ctx = Context::background();
  quic::ConnPtr server;
  std::thread t([&] { server = b->accept(ctx); });
  auto c = a->dial(ctx, "127.0.0.1", b->port());
  t.join();
  auto s = c->openStream(ctx);
  std::string chunk(1 << 20, 'q');
  double cpu0 = cpuSeconds();
  auto t0 = steady_clock::now();
  std::thread w([&] {
    for (size_t sent = 0; sent < bytes; sent += chunk.size()) s->write(ctx, chunk);
    s->closeWrite();
  });
  auto r = server->acceptStream(ctx);
  static char buf[1 << 20];
  size_t got = 0;
  for (size_t n; (n = r->read(ctx, buf, sizeof(buf))) > 0;) got += n;
  w.join();
  double secs = duration<double>(steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
  auto st = b->stats();
  return {double(got) * 8 / secs / 1e9, cpu / (double(got) / double(1 << 30)),
          st.packets ? double(st.receiveCalls) / double(st.packets) : 0};
}

double iperf(size_t bytes) {
  std::string port = "52011";
  std::string srv = "iperf3 -s -1 -p " + port + " >/dev/null 2>&1 &";
  if (std::system(srv.c_str()) != 0) return 0;
  std::this_thread::sleep_for(milliseconds(500));
  std::string cmd = "iperf3 -c 127.0.0.1 -p " + port + " -n " + std::to_string(bytes) + " -J 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  std::string out;
  char line[4096];
  while (fgets(line, sizeof(line), p)) out += line;
  pclose(p);
  auto i = out.find("\"sum_received\"");
  if (i == std::string::npos) return 0;
  auto j = out.find("\"bits_per_second\":", i);
  return j == std::string::npos ? 0 : std::atof(out.c_str() + j + 18) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  size_t bytes = mib << 20;
  setenv("QUIC_NO_BUFFER_WARNING", "1", 1);
  Result gro = ours(bytes);
  setenv("QUIC_DISABLE_GRO", "1", 1);
  quic::reloadProcessSettings();
  Result nogro = ours(bytes);
  double tcp = iperf(bytes);
  std::printf("p2p-quic, %zu MiB on one stream, bare loopback\n", mib);
  std::printf("  ours (GRO on):  %.2f Gbit/s, %.2f CPU s/GiB (both ends, one process), %.3f receive calls/packet\n",
              gro.gbps, gro.cpuPerGiB, gro.callsPerPacket);
  std::printf("  ours (GRO off): %.2f Gbit/s, %.2f CPU s/GiB, %.3f receive calls/packet\n", nogro.gbps, nogro.cpuPerGiB,
              nogro.callsPerPacket);
  std::printf("  iperf3 TCP:     %.2f Gbit/s (the ceiling: no encryption, no per-packet user-space work)\n", tcp);
  if (tcp > 0) std::printf("  ours/TCP: %.2f\n", gro.gbps / tcp);
  return 0;
}
