// Over N rounds (argv[1], 5 unless given) against the js-libp2p relay on loopback: for a fresh
// node of ours, the time from UseRelay to the first pairing code holding the circuit address,
// and from the relay closing our connection to its next RESERVE from us; for a fresh js-libp2p
// client of the same relay, the time from its start to its circuit listen address, and from the
// same drop to its next RESERVE. Prints the medians and ours/js of each (goal: at most 1.0).
// The js client is not known to reserve again after a drop: its wait is 10 s, and when the first
// round saw none the later rounds do not wait for it again. Each line is printed as it is made.
// Runs itself inside scripts/netns-run when started outside.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/jspeer.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "veldacore/core/node.h"
#include "goal.h"

using namespace th;
using namespace std::chrono;
using th::test::JsPeer;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double msSince(steady_clock::time_point t0) { return duration<double, std::milli>(steady_clock::now() - t0).count(); }

// The time from the relay closing every connection of `peer` to its next RESERVE; -1 when none
// came within `limit`.
double redo(JsPeer& relay, const std::string& peer, seconds limit) {
  int before = relay.result({{"op", "reserves"}, {"peer", peer}}).get<int>();
  auto t0 = steady_clock::now();
  relay.result({{"op", "hangUp"}, {"peer", peer}});
  bool ok = test::eventually([&] { return relay.result({{"op", "reserves"}, {"peer", peer}}).get<int>() > before; },
                             limit);
  return ok ? msSince(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TH_IN_NETNS")) {
    std::string runner = test::sourceDir() + "/scripts/netns-run";
    std::vector<char*> args{runner.data()};
    for (int i = 0; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(runner.c_str(), args.data());
    std::printf("p2p-relay: cannot run %s\n", runner.c_str());
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (!JsPeer::available()) {
    std::printf("p2p-relay: node or the js-libp2p packages are missing\n");
    return 0;
  }
  JsPeer relay("relay", {"none"});
  std::string relayAddr;
  for (auto& a : relay.hello()["addrs"])
    if (a.get<std::string>().find("/quic-v1") != std::string::npos) relayAddr = a.get<std::string>();
  std::vector<double> ourStart, ourRedo, jsStart, jsRedo;
  bool jsRedoes = true;  // false once a round saw no new reservation from the js client
  std::printf("p2p-relay over %d rounds:\n", rounds);
  for (int i = 0; i < rounds; i++) {
    try {
      test::TempDir dir;
      auto node = velda::NewNode(Context::background(), dir.path(), {}, {"127.0.0.1", 0, nullptr, false});
      const std::string circuit = relayAddr + "/p2p-circuit/p2p/" + node->Host->ID().toString();
      auto t0 = steady_clock::now();
      node->UseRelay(Context::background(), relayAddr);
      bool ok = test::eventually([&] {
        try {
          auto rec = velda::ParsePairingCode(node->Code());
          return std::find(rec.Addrs.begin(), rec.Addrs.end(), circuit) != rec.Addrs.end();
        } catch (const std::exception&) {
          return false;
        }
      });
      if (ok) ourStart.push_back(msSince(t0));
      double ms = redo(relay, node->Host->ID().toString(), seconds(30));
      if (ms >= 0) ourRedo.push_back(ms);
      std::printf("  round %d ours: circuit address %s, new reservation %s\n", i + 1,
                  ok ? fmt::format("{:.0f} ms", ourStart.back()).c_str() : "none within 20 s",
                  ms >= 0 ? fmt::format("{:.0f} ms", ms).c_str() : "none within 30 s");
      node->Close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "ours, round %d: %s\n", i + 1, e.what());
    }
    try {
      JsPeer js("client", {relayAddr, "tls"});
      bool circuit = false;
      for (auto& a : js.hello()["addrs"]) circuit = circuit || a.get<std::string>().find("/p2p-circuit") != std::string::npos;
      if (circuit) jsStart.push_back(js.hello()["circuitMs"].get<double>());
      double ms = -1;
      if (jsRedoes) {
        ms = redo(relay, js.hello()["peerId"].get<std::string>(), seconds(10));
        if (ms >= 0)
          jsRedo.push_back(ms);
        else
          jsRedoes = false;
      }
      std::printf("  round %d js: circuit address %s, new reservation %s\n", i + 1,
                  circuit ? fmt::format("{:.0f} ms", jsStart.back()).c_str() : "none",
                  ms >= 0 ? fmt::format("{:.0f} ms", ms).c_str() : jsRedoes ? "none" : "none within 10 s, not waited for again");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "js, round %d: %s\n", i + 1, e.what());
    }
  }
  auto line = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& js) {
    std::printf("  %s: ours %.0f ms (%zu/%d), js %.0f ms (%zu/%d), ", what, median(ours), ours.size(), rounds, median(js),
                js.size(), rounds);
    if (ours.empty() || js.empty()) {
      std::printf("ours/js n/a (%s; goal <= 1.0)\n", js.empty() ? "js none" : "ours none");
      th::bench::goal(!ours.empty(), what);
    } else {
      std::printf("ours/js %.2f (goal <= 1.0)\n", median(ours) / median(js));
      th::bench::goal(median(ours) <= median(js), what);
    }
  };
  std::printf("p2p-relay medians:\n");
  line("to the circuit address", ourStart, jsStart);
  line("drop to new reservation", ourRedo, jsRedo);
  return th::bench::goalStatus();
}
