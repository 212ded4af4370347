// A transfer on one stream between two of our QUIC endpoints against iperf3 (TCP, one stream)
// on the same path in the same run: (a) bare loopback, (b) a veth pair shaped by tbf to
// 1 Gbit/s, (c) a 100 Mbit/s link with a 50 ms round trip and 1 % and 3 % random loss both
// ways, each congestion controller ngtcp2 offers for 10 s against TCP (CUBIC) for 10 s; and
// two js-libp2p QUIC peers on the same loopback. Prints ours/TCP, ours/js, CPU seconds per GiB
// on each side and receive calls per packet. Size in MiB from argv[1] (default 2048; the js
// peers move at most 512 MiB). The veth cases run the program again inside a namespace of its
// own (scripts/netns-run); the lossy link is a delay line between two TUN devices
// (tests/support/tunlink.h), the kernel here having no netem. TH_BENCH_LOSSY_ONLY=1 runs (c)
// alone.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/libp2p/tls.h"
#include "base/process.h"
#include "base/quic/endpoint.h"
#include "base/quic/socket.h"
#include "support/jspeer.h"
#include "support/netns.h"
#include "support/tunlink.h"
#include "goal.h"

using namespace th;
using namespace std::chrono;
using test::VethPair;

namespace {

double threadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::set<long> threads() {
  std::set<long> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(std::atol(e->d_name));
    closedir(d);
  }
  return out;
}

// CPU seconds of one thread of this process.
double taskCpu(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) ut = std::atof(field.c_str());
    if (i == 15) st = std::atof(field.c_str());
  }
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// Where an endpoint lives: a way to run code in its network namespace, and its address.
struct Place {
  std::function<void(const std::function<void()>&)> in;
  std::string addr;
};

Place loopback() {
  return {[](const std::function<void()>& f) { f(); }, "127.0.0.1"};
}
Place side(const VethPair& net, VethPair::Side s) {
  return {[&net, s](const std::function<void()>& f) { net.in(s, f); }, VethPair::addr(s)};
}
Place side(const test::TunLink& net, test::TunLink::Side s) {
  return {[&net, s](const std::function<void()>& f) { net.in(s, f); }, test::TunLink::addr(s)};
}

struct Result {
  double gbps = 0, sendCpuPerGiB = 0, recvCpuPerGiB = 0, callsPerPacket = 0;
};

// An endpoint and the one thread (its loop) that listen() started.
quic::EndpointPtr endpointAt(const Place& p, long& loopTid, const quic::Config& cfg) {
  quic::EndpointPtr e;
  p.in([&] {
    auto before = threads();
    e = quic::Endpoint::listen(p.addr, 0, cfg, libp2p::tlsIdentity(libp2p::PrivateKey::generateEd25519()));
    for (long t : threads())
      if (!before.count(t)) loopTid = t;
  });
  return e;
}

// `bytes` on one stream, or what the writer got out in `limit` when that is shorter.
Result ours(size_t bytes, const Place& from, const Place& to, const quic::Config& cfg = quic::sharedConfig(),
            std::optional<seconds> limit = std::nullopt) {
  long loopA = 0, loopB = 0;
  auto a = endpointAt(from, loopA, cfg);
  auto b = endpointAt(to, loopB, cfg);
  auto ctx = Context::background();
  quic::ConnPtr server;
  std::thread t([&] { server = b->accept(ctx); });
  auto c = a->dial(ctx, to.addr, b->port());
  t.join();
  auto s = c->openStream(ctx);
  std::string chunk(1 << 20, 'q');
  double loopA0 = taskCpu(loopA), loopB0 = taskCpu(loopB), writerCpu = 0;
  auto st0 = b->stats();
  auto t0 = steady_clock::now();
  std::thread w([&] {
    double c0 = threadCpu();
    auto end = limit ? steady_clock::now() + *limit : steady_clock::time_point::max();
    for (size_t sent = 0; sent < bytes && steady_clock::now() < end; sent += chunk.size()) s->write(ctx, chunk);
    s->closeWrite();
    writerCpu = threadCpu() - c0;
  });
  double r0 = threadCpu();
  auto r = server->acceptStream(ctx);
  static char buf[1 << 20];
  size_t got = 0;
  for (size_t n; (n = r->read(ctx, buf, sizeof(buf))) > 0;) got += n;
  double readerCpu = threadCpu() - r0;
  double secs = duration<double>(steady_clock::now() - t0).count();
  w.join();
  double gib = double(got) / double(1 << 30);
  auto st = b->stats();
  Result res;
  res.gbps = double(got) * 8 / secs / 1e9;
  res.sendCpuPerGiB = (taskCpu(loopA) - loopA0 + writerCpu) / gib;
  res.recvCpuPerGiB = (taskCpu(loopB) - loopB0 + readerCpu) / gib;
  uint64_t packets = st.packets - st0.packets;
  res.callsPerPacket = packets ? double(st.receiveCalls - st0.receiveCalls) / double(packets) : 0;
  c->close();
  return res;
}

// iperf3 over TCP, one stream, `bytes` or for `limit`; `prefix` runs a command on the server's
// and the client's side.
Result iperf(size_t bytes, const std::vector<std::string>& serverPrefix, const std::vector<std::string>& clientPrefix,
             const std::string& addr, std::optional<seconds> limit = std::nullopt) {
  std::string port = "52011";
  std::vector<std::string> srv = serverPrefix;
  for (const char* a : {"iperf3", "-s", "-1", "-D", "-p"}) srv.push_back(a);
  srv.push_back(port);
  if (!runProcess({srv, seconds(10)}).ok()) return {};
  for (int i = 0; i < 50; i++) {
    std::vector<std::string> cli = clientPrefix;
    for (const char* a : {"iperf3", "-J", "-c"}) cli.push_back(a);
    for (auto& a : {addr, std::string("-p"), port}) cli.push_back(a);
    for (auto& a : limit ? std::vector<std::string>{"-t", std::to_string(limit->count())}
                         : std::vector<std::string>{"-n", std::to_string(bytes)})
      cli.push_back(a);
    ProcSpec spec{cli, seconds(600), true, false};
    ProcResult pr = runProcess(spec);
    Json j;
    try {
      j = parseJsonFirst(pr.out);
    } catch (...) {
    }
    if (!j.contains("end")) {
      std::this_thread::sleep_for(milliseconds(100));  // the server is not listening yet
      continue;
    }
    auto& end = j["end"];
    double secs = end["sum_received"].value("seconds", 0.0), bps = end["sum_received"].value("bits_per_second", 0.0);
    double gib = (limit ? bps * secs / 8 : double(bytes)) / double(1 << 30);
    Result r;
    r.gbps = bps / 1e9;
    r.sendCpuPerGiB = end["cpu_utilization_percent"].value("host_total", 0.0) / 100 * secs / gib;
    r.recvCpuPerGiB = end["cpu_utilization_percent"].value("remote_total", 0.0) / 100 * secs / gib;
    return r;
  }
  return {};
}

// Two js-libp2p QUIC peers on loopback, through the test driver's bench mode.
std::optional<Result> js(size_t bytes) {
  if (!test::JsPeer::available()) return std::nullopt;
  test::JsPeer a("quic-bench"), b("quic-bench");
  double ca = a.result({{"op", "cpu"}}).get<double>(), cb = b.result({{"op", "cpu"}}).get<double>();
  Json r = a.result({{"op", "send"}, {"addr", b.hello()["addrs"][0]}, {"bytes", bytes}}, 3600 * 1000);
  double gib = double(bytes) / double(1 << 30);
  Result res;
  res.gbps = r["bytes"].get<double>() * 8 / r["seconds"].get<double>() / 1e9;
  res.sendCpuPerGiB = (a.result({{"op", "cpu"}}).get<double>() - ca) / gib;
  res.recvCpuPerGiB = (b.result({{"op", "cpu"}}).get<double>() - cb) / gib;
  return res;
}

void line(const char* name, const Result& r, bool calls = true) {
  std::printf("  %-22s %6.2f Gbit/s, CPU s/GiB sender %.2f, receiver %.2f", name, r.gbps, r.sendCpuPerGiB,
              r.recvCpuPerGiB);
  if (calls) std::printf(", %.3f receive calls/packet", r.callsPerPacket);
  std::printf("\n");
}

// Prints ours/ref; `least`, when above 0, is the goal the ratio must reach.
void ratio(const char* name, double ours, double ref, double least = 0) {
  if (ref > 0) std::printf("  %s: %.2f\n", name, ours / ref);
  if (least > 0) th::bench::goal(ref > 0 && ours >= least * ref, name);
}

void setGRO(bool on) {
  if (on)
    unsetenv("QUIC_DISABLE_GRO");
  else
    setenv("QUIC_DISABLE_GRO", "1", 1);
  quic::reloadProcessSettings();
}

void bareLoopback(size_t mib) {
  size_t bytes = mib << 20;
  Result gro = ours(bytes, loopback(), loopback());
  setGRO(false);
  Result nogro = ours(bytes, loopback(), loopback());
  setGRO(true);
  Result tcp = iperf(bytes, {}, {}, "127.0.0.1");
  size_t jsBytes = std::min<size_t>(bytes, size_t(512) << 20);
  std::optional<Result> ref = js(jsBytes);
  std::printf("(a) bare loopback, %zu MiB on one stream\n", mib);
  line("ours (GRO on)", gro);
  line("ours (GRO off)", nogro);
  line("iperf3 TCP", tcp, false);
  if (ref) {
    std::printf("  js-libp2p QUIC (%zu MiB):\n", jsBytes >> 20);
    line("  js to js", *ref, false);
  } else {
    std::printf("  js-libp2p QUIC: not run (node or the npm packages are missing)\n");
  }
  ratio("ours/TCP (TCP is the ceiling: no encryption, no per-packet user-space work)", gro.gbps, tcp.gbps);
  if (ref) ratio("ours/js (goal >= 1.0)", gro.gbps, ref->gbps, 1.0);
}

// (b): a veth pair between two namespaces, shaped to 1 Gbit/s.
void veth(size_t mib) {
  size_t bytes = mib << 20;
  VethPair net;
  for (auto s : {VethPair::A, VethPair::B}) {
    net.run(s, {"ethtool", "-K", VethPair::dev(s), "gro", "on"});  // lets veth coalesce for UDP GRO
    net.shape(s, "1gbit");
  }
  Result q = ours(bytes, side(net, VethPair::A), side(net, VethPair::B));
  Result tcp = iperf(bytes, {"ip", "netns", "exec", net.name(VethPair::B)}, {"ip", "netns", "exec", net.name(VethPair::A)},
                     VethPair::addr(VethPair::B));
  std::printf("(b) veth pair, tbf 1 Gbit/s, %zu MiB on one stream\n", mib);
  line("ours", q);
  line("iperf3 TCP", tcp, false);
  ratio("ours/TCP (goal >= 0.9)", q.gbps, tcp.gbps, 0.9);
}

const char* congestionName(quic::Config::Congestion c) {
  switch (c) {
    case quic::Config::Congestion::Reno: return "Reno";
    case quic::Config::Congestion::Cubic: return "CUBIC";
    case quic::Config::Congestion::Bbr: return "BBR";
    case quic::Config::Congestion::Bbr2: return "BBR2";
  }
  return "?";
}

// (c): a 100 Mbit/s link with a 50 ms round trip and random loss both ways; every congestion
// controller for 10 s, and TCP (CUBIC) for as long. The goal holds for the one the peer-to-
// peer layers use (sharedConfig).
void lossy(int lossPercent) {
  test::TunLink::Shape shape;
  shape.lossPercent = lossPercent;
  test::TunLink net(shape);
  const auto limit = seconds(10);
  const size_t most = size_t(4) << 30;
  std::printf("(c) 100 Mbit/s, 50 ms round trip, %d %% random loss both ways, 10 s on one stream\n", lossPercent);
  Result tcp = iperf(most, {"ip", "netns", "exec", net.name(test::TunLink::B)},
                     {"ip", "netns", "exec", net.name(test::TunLink::A)}, test::TunLink::addr(test::TunLink::B), limit);
  std::printf("  %-22s %6.1f Mbit/s\n", "iperf3 TCP (CUBIC)", tcp.gbps * 1000);
  auto chosen = quic::sharedConfig().congestion;
  for (auto cc : {quic::Config::Congestion::Reno, quic::Config::Congestion::Cubic, quic::Config::Congestion::Bbr,
                  quic::Config::Congestion::Bbr2}) {
    quic::Config cfg = quic::sharedConfig();
    cfg.congestion = cc;
    Result q = ours(most, side(net, test::TunLink::A), side(net, test::TunLink::B), cfg, limit);
    std::string name = std::string("ours, ") + congestionName(cc) + (cc == chosen ? " (used)" : "");
    std::printf("  %-22s %6.1f Mbit/s, CPU s/GiB sender %.2f, receiver %.2f\n", name.c_str(), q.gbps * 1000,
                q.sendCpuPerGiB, q.recvCpuPerGiB);
    std::string what = std::string("ours ") + congestionName(cc) + "/TCP" +
                       (cc == chosen ? " at " + std::to_string(lossPercent) + " % loss (goal >= 0.9)" : "");
    ratio(what.c_str(), q.gbps, tcp.gbps, cc == chosen ? 0.9 : 0);
  }
  std::printf("  dropped by the delay line: %llu at random, %llu by its full queue\n",
              (unsigned long long)net.lost(), (unsigned long long)net.queueDrops());
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  setenv("QUIC_NO_BUFFER_WARNING", "1", 1);
  quic::reloadProcessSettings();
  std::string why;
  if (!VethPair::available(&why)) {
    const char* again = std::getenv("TH_BENCH_AGAIN");
    if (!again && geteuid() == 0) {
      // Once more inside a namespace of our own, where the veth pair can be made.
      std::string src = test::sourceDir(), self = "/proc/self/exe";
      char path[4096];
      ssize_t n = readlink(self.c_str(), path, sizeof(path) - 1);
      if (n > 0) {
        path[n] = 0;
        setenv("TH_BENCH_AGAIN", "1", 1);
        std::string mibText = std::to_string(mib);
        execl((src + "/scripts/netns-run").c_str(), "netns-run", (src + "/scripts/mntns-run").c_str(), "--tmpfs",
              "/run/netns=1M", "--", path, mibText.c_str(), nullptr);
      }
    }
    std::printf("p2p-quic: the veth cases need a namespace of their own (%s); bare loopback only\n", why.c_str());
    bareLoopback(mib);
    return th::bench::goalStatus();
  }
  if (!std::getenv("TH_BENCH_LOSSY_ONLY")) {
    bareLoopback(mib);
    veth(mib);
  }
  lossy(1);
  lossy(3);
  return th::bench::goalStatus();
}
