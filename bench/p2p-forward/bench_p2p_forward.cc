// The forwarder's TCP path: 1 GiB through one forwarded connection (our forwarding node to our
// serving node over QUIC on loopback, the target a loopback sink) and 1,000 sequential short
// HTTP requests, each its own forwarded connection; the same against direct loopback TCP to the
// same targets (the physical limit) and through the js-libp2p forward client and forward
// server over js-libp2p QUIC, in the same run. Prints MiB/s and requests per second, ours/direct
// and ours/js (goal ours/js >= 1.0), and our CPU seconds per GiB. Run it inside
// scripts/netns-run (pairing codes need the private address it adds). Arguments: MiB to send
// (1024), requests (1000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "goal.h"
#include "support/bench.h"
#include "support/jspeer.h"
#include "support/tempdir.h"
#include "veldacore/core/node.h"
#include "veldacore/forward/registry.h"
#include "veldacore/forward/tcp.h"
#include "veldacore/p2p_fixture.h"

using namespace th;
using namespace std::chrono;
using th::test::cpuSeconds;
using th::test::JsPeer;

namespace {

// The client side uses the forwarder's own TCP connection type on every path alike.
velda::TcpConnPtr dial(int port) { return velda::dialTCP(Context::background(), "127.0.0.1:" + std::to_string(port)); }

void sendAll(const velda::TcpConnPtr& c, const char* p, size_t n) {
  velda::writeFull([&](const char* b, size_t k) { return c->write(b, k); }, std::string_view(p, n));
}

std::string recvAll(const velda::TcpConnPtr& c) {
  std::string out;
  char buf[65536];
  while (size_t k = c->read(buf, sizeof(buf))) out.append(buf, k);
  return out;
}

// A loopback service: every connection handled by `serve` on a thread of its own.
struct Service {
  std::shared_ptr<velda::tcpListener> l = velda::tcpListener::listen("127.0.0.1:0");
  std::thread t;
  explicit Service(void (*serve)(const velda::TcpConnPtr&)) {
    t = std::thread([this, serve] {
      while (auto c = l->accept()) std::thread([c, serve] { serve(c); }).detach();
    });
  }
  ~Service() {
    l->close();
    t.join();
  }
};

// Reads to the end, then answers with the byte count.
void sink(const velda::TcpConnPtr& c) {
  std::vector<char> buf(1 << 20);
  size_t n = 0;
  while (size_t k = c->read(buf.data(), buf.size())) n += k;
  std::string reply = std::to_string(n) + "\n";
  sendAll(c, reply.data(), reply.size());
  c->closeWrite();
}

void web(const velda::TcpConnPtr& c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    size_t k = c->read(buf, sizeof(buf));
    if (k == 0) return;
    req.append(buf, k);
  }
  static const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\nhello, world\n";
  sendAll(c, reply.data(), reply.size());
  c->closeWrite();
}

// MiB/s of `mib` MiB sent to `port` and counted by the sink.
double transfer(int port, size_t mib) {
  std::vector<char> chunk(1 << 20, 'q');
  auto t0 = steady_clock::now();
  auto c = dial(port);
  for (size_t i = 0; i < mib; i++) sendAll(c, chunk.data(), chunk.size());
  c->closeWrite();
  std::string got = recvAll(c);
  double sec = test::secondsSince(t0);
  if (got != std::to_string(mib << 20) + "\n") {
    std::printf("p2p-forward: the sink counted %s bytes\n", got.c_str());
    std::exit(1);
  }
  return double(mib) / sec;
}

double requests(int port, int n) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; i++) {
    auto c = dial(port);
    static const char req[] = "GET / HTTP/1.0\r\n\r\n";
    sendAll(c, req, sizeof(req) - 1);
    std::string got = recvAll(c);
    if (got.size() < 13 || got.substr(got.size() - 13) != "hello, world\n") {
      std::printf("p2p-forward: request %d got %zu bytes\n", i, got.size());
      std::exit(1);
    }
  }
  return n / test::secondsSince(t0);
}

int freePort() { return velda::tcpListener::listen("127.0.0.1:0")->port(); }

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 1024;
  int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (!JsPeer::available()) {
    std::printf("p2p-forward: node or the js-libp2p packages are missing\n");
    return 1;
  }
  if (!std::getenv("TH_IN_NETNS") || !test::addPrivateAddress()) {
    std::printf("p2p-forward: run it inside scripts/netns-run\n");
    return 1;
  }
  Service sinkSvc(sink), webSvc(web);
  const std::string sinkAddr = "127.0.0.1:" + std::to_string(sinkSvc.l->port());
  const std::string webAddr = "127.0.0.1:" + std::to_string(webSvc.l->port());

  auto bg = Context::background();
  test::TempDir da, db;
  auto a = velda::NewNode(bg, da.path(), {}, {"0.0.0.0", 0, nullptr, false});
  auto b = velda::NewNode(bg, db.path(), {}, {"0.0.0.0", 0, nullptr, false});
  const std::string ida = a->Host->ID().toString(), idb = b->Host->ID().toString();
  a->Pair(bg, b->Code());
  b->Pair(bg, a->Code());
  int fSink = freePort(), fWeb = freePort();
  auto fwd = [&](const char* id, int port, const char* svc) {
    return std::string(R"({"id":")") + id + R"(","protocol":"tcp","listen":"127.0.0.1:)" + std::to_string(port) +
           R"(","peer_id":")" + ida + R"(","service_id":")" + svc + "\"}";
  };
  std::ofstream(db.file("application.json"))
      << R"({"version":1,"services":null,"forwards":[)" << fwd("sink", fSink, "sink") << "," << fwd("web", fWeb, "web") << "]}";
  auto ma = velda::NewManager(bg, a, da.path());
  auto mb = velda::NewManager(bg, b, db.path());
  ma->AddService("sink", "tcp", sinkAddr, {idb});
  ma->AddService("web", "tcp", webAddr, {idb});

  JsPeer jsSinkServer("forward-server", {sinkAddr}), jsWebServer("forward-server", {webAddr});
  JsPeer jsSink("forward-client", {jsSinkServer.hello()["addrs"][0].get<std::string>(), "sink"});
  JsPeer jsWeb("forward-client", {jsWebServer.hello()["addrs"][0].get<std::string>(), "web"});
  auto jsCpu = [&] {
    return jsSinkServer.result({{"op", "cpu"}}).get<double>() + jsSink.result({{"op", "cpu"}}).get<double>();
  };

  // Warm-up: each path once.
  transfer(fSink, 8), transfer(jsSink.hello()["port"].get<int>(), 8), requests(fWeb, 20);
  requests(jsWeb.hello()["port"].get<int>(), 20);

  double direct = transfer(sinkSvc.l->port(), mib);
  double c0 = cpuSeconds();
  double ours = transfer(fSink, mib);
  double ourCpu = (cpuSeconds() - c0) / (double(mib) / 1024);
  double j0 = jsCpu();
  double js = transfer(jsSink.hello()["port"].get<int>(), mib);
  double jsCpuPerGiB = (jsCpu() - j0) / (double(mib) / 1024);

  double rDirect = requests(webSvc.l->port(), n);
  double rOurs = requests(fWeb, n);
  double rJs = requests(jsWeb.hello()["port"].get<int>(), n);

  std::printf("p2p-forward: %zu MiB through one connection: ours %.0f MiB/s, direct %.0f MiB/s, js %.0f MiB/s; "
              "ours/direct %.2f, ours/js %.2f (goal >= 1.0)\n",
              mib, ours, direct, js, ours / direct, ours / js);
  std::printf("p2p-forward: CPU seconds per GiB: ours %.2f (both nodes), js %.2f (client and server)\n", ourCpu,
              jsCpuPerGiB);
  std::printf("p2p-forward: %d short HTTP requests, one connection each: ours %.0f/s, direct %.0f/s, js %.0f/s; "
              "ours/direct %.2f, ours/js %.2f (goal >= 1.0)\n",
              n, rOurs, rDirect, rJs, rOurs / rDirect, rOurs / rJs);
  th::bench::goal(ours >= js, "forwarded throughput against js");
  th::bench::goal(rOurs >= rJs, "forwarded requests against js");
  mb->Close();
  ma->Close();
  b->Close();
  a->Close();
  return th::bench::goalStatus();
}
