// 1,200-byte datagrams one way for 10 s between two of our QUIC endpoints, (a) on bare loopback
// and (b) over a veth pair shaped by tbf to 1 Gbit/s into a second namespace, against iperf3 in
// UDP mode with the same payload on the same path in the same run. Prints datagrams delivered
// per second, ours/iperf3, receive-side loss, CPU seconds per million datagrams on each side,
// and our stream throughput on the same connection beside two js-libp2p QUIC peers' on one
// stream. js-libp2p's QUIC transport gives its users no datagrams, so datagrams have no js
// figure. Runs itself inside scripts/netns-run (as root).
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/libp2p/tls.h"
#include "base/quic/endpoint.h"
#include "support/bench.h"
#include "support/jspeer.h"
#include "goal.h"

using namespace th;
using namespace std::chrono;
using th::test::cpuSeconds;

namespace {

constexpr size_t kPayload = 1200;
constexpr int kSeconds = 10;

quic::TlsIdentity fresh() { return libp2p::tlsIdentity(libp2p::PrivateKey::generateEd25519()); }

struct Figures {
  double perSecond = 0, loss = 0, cpuSender = 0, cpuReceiver = 0;  // CPU s per million delivered
  double streamGbps = 0;
};

// The receiving side in a child process (in the namespace `nsFd` when >= 0): it reports its
// port, counts datagrams until the sender closes, then drains one stream and reports what it
// got and its CPU time.
Figures ours(const std::string& host, int nsFd) {
  int toParent[2], toChild[2];
  if (pipe(toParent) != 0 || pipe(toChild) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(1);
    auto ep = quic::Endpoint::listen(host, 0, quic::sharedConfig(), fresh());
    uint16_t port = ep->port();
    (void)!write(toParent[1], &port, sizeof(port));
    auto c = ep->accept(Context::background());
    c->acceptDatagrams(true);
    double cpu0 = cpuSeconds();
    uint64_t got = 0;
    steady_clock::time_point first, last;
    std::atomic<bool> stop{false};
    std::thread watch([&] {
      char x;
      (void)!read(toChild[0], &x, 1);  // the sender is done
      stop = true;
    });
    while (!stop) {
      try {
        c->receiveDatagram(Context::withTimeout(Context::background(), milliseconds(100)));
        last = steady_clock::now();
        if (got++ == 0) first = last;
      } catch (const std::exception&) {
      }
    }
    watch.join();
    double cpu = cpuSeconds() - cpu0;
    auto s = c->acceptStream(Context::background());
    static char buf[1 << 20];
    uint64_t bytes = 0;
    for (size_t n; (n = s->read(Context::background(), buf, sizeof(buf))) > 0;) bytes += n;
    double out[4] = {double(got), cpu, double(bytes), duration<double>(last - first).count()};
    (void)!write(toParent[1], out, sizeof(out));
    ep->close();
    _exit(0);
  }
  uint16_t port = 0;
  if (read(toParent[0], &port, sizeof(port)) != sizeof(port)) return {};
  auto ep = quic::Endpoint::listen(host == "127.0.0.1" ? "127.0.0.1" : "10.237.0.1", 0, quic::sharedConfig(), fresh());
  auto c = ep->dial(Context::background(), host, port);
  // A fresh path takes 1,163 bytes until discovery raised it.
  for (int i = 0; i < 2000 && c->maxDatagramPayload() < kPayload; i++) std::this_thread::sleep_for(milliseconds(10));
  std::string d(kPayload, 'd');
  double cpu0 = cpuSeconds();
  auto until = steady_clock::now() + seconds(kSeconds);
  while (steady_clock::now() < until) c->sendDatagram(d);
  double cpu = cpuSeconds() - cpu0;
  std::this_thread::sleep_for(milliseconds(300));  // the queue drains, the last ones land
  auto counters = c->datagramCounters();
  (void)!write(toChild[1], "x", 1);
  // Then a stream on the same connection.
  auto s = c->openStream(Context::background());
  std::string chunk(1 << 20, 's');
  auto t0 = steady_clock::now();
  for (int i = 0; i < 512; i++) s->write(Context::background(), chunk);
  s->closeWrite();
  double out[4] = {};
  (void)!read(toParent[0], out, sizeof(out));
  double secs = duration<double>(steady_clock::now() - t0).count();
  waitpid(pid, nullptr, 0);
  ep->close();
  Figures f;
  double mdg = out[0] / 1e6;
  f.perSecond = out[3] > 0 ? out[0] / out[3] : 0;
  f.loss = counters.sent ? 1.0 - out[0] / double(counters.sent) : 0;
  f.cpuSender = mdg > 0 ? cpu / mdg : 0;
  f.cpuReceiver = mdg > 0 ? out[1] / mdg : 0;
  f.streamGbps = out[2] * 8 / secs / 1e9;
  return f;
}

// What a shell command writes on standard output.
std::string outputOf(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// iperf3 in UDP mode at `rate` ("0": unlimited), 1,200-byte payloads: datagrams delivered per second and
// the receiver's loss.
std::pair<double, double> iperf(const std::string& host, const std::string& serverPrefix, const std::string& rate) {
  std::string srv = serverPrefix + "iperf3 -s -1 -p 52031 >/dev/null 2>&1 &";
  if (std::system(srv.c_str()) != 0) return {0, 0};
  std::this_thread::sleep_for(milliseconds(500));
  std::string cmd = "iperf3 -c " + host + " -p 52031 -u -b " + rate + " -l " + std::to_string(kPayload) + " -t " +
                    std::to_string(kSeconds) + " -J 2>/dev/null";
  try {
    auto r = Json::parse(outputOf(cmd)).at("end").at("sum_received");
    double packets = r.at("packets").get<double>(), lost = r.at("lost_packets").get<double>();
    double secs = r.at("seconds").get<double>();
    return {(packets - lost) / (secs > 0 ? secs : kSeconds), packets > 0 ? lost / packets : 0};
  } catch (const std::exception&) {
    return {0, 0};
  }
}

// Two js-libp2p QUIC peers moving 256 MiB on one stream (the test driver's bench mode), Gbit/s.
double jsStream() {
  if (!test::JsPeer::available()) return 0;
  test::JsPeer a("quic-bench"), b("quic-bench");
  Json r = a.result({{"op", "send"}, {"addr", b.hello()["addrs"][0]}, {"bytes", 256 << 20}}, 600 * 1000);
  return r["bytes"].get<double>() * 8 / r["seconds"].get<double>() / 1e9;
}

// `goalRatio` is the least ours/iperf3 the line must reach; 0 for a line that is printed only.
void print(const char* name, const Figures& f, std::pair<double, double> ref, double goalRatio) {
  std::printf("%s\n", name);
  std::printf("  ours:   %.0f datagrams/s delivered, loss %.2f %%, CPU s per million: sender %.2f, receiver %.2f\n",
              f.perSecond, f.loss * 100, f.cpuSender, f.cpuReceiver);
  std::printf("  iperf3: %.0f datagrams/s delivered, loss %.2f %% (UDP, no encryption)\n", ref.first, ref.second * 100);
  if (ref.first > 0 && goalRatio > 0) {
    std::printf("  ours/iperf3: %.2f (goal >= %.1f)\n", f.perSecond / ref.first, goalRatio);
    th::bench::goal(f.perSecond >= goalRatio * ref.first, "datagrams delivered against iperf3");
  } else if (ref.first > 0) {
    std::printf("  ours/iperf3: %.2f (no goal: iperf3 has no encryption, this is the ceiling)\n", f.perSecond / ref.first);
  } else {
    th::bench::goal(false, "iperf3 ran");
  }
  std::printf("  our stream on the same connection: %.2f Gbit/s\n", f.streamGbps);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = std::filesystem::canonical("/proc/self/exe");
  std::string top = self.substr(0, self.rfind("/build/"));
  if (!std::getenv("TH_IN_NETNS")) {
    execl((top + "/scripts/netns-run").c_str(), "netns-run", self.c_str(), nullptr);
    std::perror("netns-run");
    return 1;
  }
  setenv("QUIC_NO_BUFFER_WARNING", "1", 1);
  std::printf("p2p-datagram, %zu-byte datagrams one way for %d s\n", kPayload, kSeconds);
  Figures a = ours("127.0.0.1", -1);
  print("(a) bare loopback", a, iperf("127.0.0.1", "", "0"), 0);
  double js = jsStream();
  if (js > 0) {
    std::printf("  two js-libp2p QUIC peers, one stream: %.2f Gbit/s; ours/js (streams): %.2f (goal >= 1.0)\n", js,
                a.streamGbps / js);
    th::bench::goal(a.streamGbps >= js, "our stream against js-libp2p's");
  }

  int nsFd = -1;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) == 0) nsFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (nsFd < 0) return 1;
  std::string peer = "nsenter --net=/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nsFd) + " ";
  std::string ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(nsFd);
  int rc = std::system(("ip link add bdA mtu 1500 type veth peer name bdB mtu 1500 netns " + ns +
                        " && ip addr add 10.237.0.1/24 dev bdA && ip link set bdA up && "
                        "tc qdisc add dev bdA root tbf rate 1gbit burst 256kb latency 20ms && " +
                        peer + "sh -c 'ip link set lo up && ip addr add 10.237.0.2/24 dev bdB && ip link set bdB up'")
                           .c_str());
  if (rc != 0) return 1;
  print("(b) veth, tbf 1 Gbit/s", ours("10.237.0.2", nsFd), iperf("10.237.0.2", peer, "1G"), 0.9);
  (void)!std::system("ip link del bdA");
  return th::bench::goalStatus();
}
