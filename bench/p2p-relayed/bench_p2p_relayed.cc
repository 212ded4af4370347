// 256 MiB (argv[1] MiB) on one stream between two of our hosts through a js-libp2p circuit
// relay without limits, against two js-libp2p peers through the same relay in the same run.
// Prints MiB/s of each, ours/js, our CPU seconds per GiB, and the time from NewHost to its
// first listen address. Run it inside scripts/netns-run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/libp2p/dialopts.h"
#include "support/bench.h"
#include "support/jspeer.h"
#include "veldacore/core/host.h"
#include "goal.h"

using namespace th;
using namespace th::libp2p;
using namespace std::chrono;
using th::test::cpuSeconds;
using th::test::JsPeer;

namespace {

// Returns the first announced address that contains `part`. With no match it throws, and only the
// js transfer below catches that; anywhere else in main it ends the program.
std::string addrWith(const JsPeer& js, const std::string& part) {
  for (auto& a : js.hello()["addrs"])
    if (a.get<std::string>().find(part) != std::string::npos) return a.get<std::string>();
  throw std::runtime_error("no address with " + part);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t bytes = mib << 20;
  if (!JsPeer::available()) {
    std::printf("p2p-relayed: node or the js-libp2p packages are missing\n");
    return 1;
  }
  auto bg = Context::background();
  auto t0 = steady_clock::now();
  auto a = velda::NewHost(bg, PrivateKey::generateEd25519(), {"127.0.0.1", 0, nullptr, false});
  double startMs = duration<double, std::milli>(steady_clock::now() - t0).count();
  auto b = velda::NewHost(bg, PrivateKey::generateEd25519(), {"127.0.0.1", 0, nullptr, false});
  a->SetStreamHandler("/velda-test/sink/1.0.0", [](const Ctx& ctx, const NetStreamPtr& s) {
    // The bytes are thrown away, so streams served on one thread can share this buffer, and 64 KiB
    // stays off the handler's stack.
    static thread_local char buf[1 << 16];
    while (s->read(ctx, buf, sizeof(buf)) > 0) {
    }
    // Sent only after the sender's end of stream has been read, so it tells the sender that the
    // sink has drained everything.
    s->closeWrite();
  });

  JsPeer relay("relay", {"none"});
  auto [rt, rid] = Multiaddr::parse(addrWith(relay, "/quic-v1")).splitPeerId();
  // The reservation has to stand before b connects, since the relay forwards only to peers that
  // hold one. `*rid` needs the relay's address to end in its peer id.
  Reservation r = a->Reserve(bg, {*rid, {rt}});
  Multiaddr circuit = r.addrs.at(0).encapsulate(Multiaddr::parse("/p2p/" + a->ID().toString()));
  b->Connect(bg, {a->ID(), {circuit}});

  auto s = b->NewStream(bg, a->ID(), {"/velda-test/sink/1.0.0"});
  std::string chunk(1 << 16, 'r');
  // Both clocks start once the stream is open, which leaves the reservation and the dial out of
  // the figures.
  double cpu0 = cpuSeconds();
  auto t1 = steady_clock::now();
  // Whole chunks add up to exactly `bytes`, a multiple of 1 MiB: 256 MiB is 4096 writes of 64 KiB.
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) s->write(bg, chunk);
  s->closeWrite();
  char one;
  // Without this wait the clock could stop while data was still buffered or inside the relay.
  s->read(bg, &one, 1);  // the sink's end: everything arrived
  double ourSec = duration<double>(steady_clock::now() - t1).count();
  double cpu = cpuSeconds() - cpu0;

  JsPeer x("client", {addrWith(relay, "/quic-v1"), "tls"});
  JsPeer y("client", {addrWith(relay, "/quic-v1"), "tls"});
  double jsSec = 0;
  try {
    // y sends to x's circuit address; if x has none, addrWith throws and that too is reported as a
    // failed transfer.
    jsSec = y.result({{"op", "sink"}, {"addr", addrWith(x, "/p2p-circuit")}, {"size", bytes}}, 600000)["sec"];
  } catch (const std::exception& e) {
    std::printf("p2p-relayed: the js transfer failed: %s\n%s\n%s\n", e.what(), y.errors().c_str(), x.errors().c_str());
    return 1;
  }

  double ours = double(mib) / ourSec, js = double(mib) / jsSec;
  std::printf("p2p-relayed: %zu MiB on one stream through the js relay (TLS, yamux)\n", mib);
  std::printf("  ours %.1f MiB/s, js %.1f MiB/s, ours/js %.2f (goal >= 1.0)\n", ours, js, ours / js);
  // Scaled by size: 256 MiB is 0.25 GiB, so 1 s of CPU prints as 4.00.
  std::printf("  our CPU (both hosts, one process) %.2f s per GiB\n", cpu / (double(bytes) / double(1 << 30)));
  std::printf("  NewHost to its first listen address: %.1f ms (goal < 100 ms)\n", startMs);
  // Compares the unrounded rates, so a ratio of 0.996 prints as 1.00 and still misses the goal.
  th::bench::goal(ours >= js, "relayed stream against js");
  th::bench::goal(startMs < 100, "NewHost to its first listen address under 100 ms");
  a->Close();
  b->Close();
  return th::bench::goalStatus();
}
