// Our node to a js-libp2p page in headless Chromium over WebRTC, dialled by the page through the
// js relay's websockets listener: a 64 MiB download (MiB from argv[1]) and 1,000 streams of one
// small round trip each, against the same between two js-libp2p pages of the same Chromium
// through the same relay over WebRTC, in the same run. Prints ours/js for both, and the time
// from the browser's signalling stream (its offer follows at once) to our state line on host
// candidates. The browser runs in one namespace of a veth pair, so the program runs itself again
// inside a namespace of its own (scripts/netns-run) when it is not in one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "goal.h"
#include "rerun.h"
#include "veldacore/webrtcp2p/signaling.h"
#include "webrtcbrowser/browser.h"

using namespace th;
using namespace th::test;
using namespace std::chrono;

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  constexpr int kRounds = 1000, kDials = 5;
  std::string why;
  if (!BrowserSetup::available(&why)) {
    if (JsPeer::available()) bench::runAgainInOwnNetns(std::to_string(mib));
    std::printf("webrtc-browser: needs a namespace of its own, node, playwright-core and the page bundle (%s)\n",
                why.c_str());
    return 1;
  }
  VethPair net;
  BrowserSetup setup(net);
  const std::string ws = setup.relayAddr("/ws");
  const double bytes = double(mib << 20);
  double oursMiBs = 0, jsMiBs = 0, oursRounds = 0, jsRounds = 0;
  std::vector<double> offerMs;
  int hostPairs = 0;
  net.in(VethPair::A, [&] {
    OurBrowserHost o(setup.relayAddr("/quic-v1"));
    // The browser opens the signalling stream and writes its offer straight after.
    std::mutex mu;
    std::vector<steady_clock::time_point> opened;
    std::weak_ptr<velda::Transport> wt = o.t;
    o.host->SetStreamHandler(velda::kSignalingProtocol, [&, wt](const Ctx&, const libp2p::NetStreamPtr& s) {
      {
        std::lock_guard l(mu);
        opened.push_back(steady_clock::now());
      }
      if (auto t = wt.lock()) t->handleSignaling(s);
    });
    for (int i = 0; i < kDials; i++) {
      setup.call({{"op", "start"}});
      try {
        setup.call({{"op", "dial"}, {"addr", o.dialAddr(ws)}});
      } catch (const std::exception& e) {
        std::printf("  dial %d: %s\n", i + 1, e.what());
        throw;
      }
      if (!eventually([&] { return o.got().size() == size_t(i + 1); })) throw std::runtime_error("no state line");
      std::lock_guard l(mu), l2(o.mu);
      offerMs.push_back(duration<double, std::milli>(o.stateAt.back() - opened.back()).count());
      // Host on both sides unless the page's first check beat its candidate message (prflx).
      const std::string& st = o.states.back();
      if (st.find("（host）↔") != std::string::npos && st.find("（host）", st.find("↔")) != std::string::npos) hostPairs++;
    }
    auto down = setup.call({{"op", "download"}, {"n", mib << 20}}, std::chrono::seconds(600));
    oursMiBs = bytes / (1 << 20) / (down["ms"].get<double>() / 1000);
    auto rounds = setup.call({{"op", "rounds"}, {"n", kRounds}}, std::chrono::seconds(600));
    oursRounds = kRounds / (rounds["ms"].get<double>() / 1000);
    setup.call({{"op", "close"}});

    // The reference: a second page listening through the relay plays our node's part.
    std::string other = setup.call({{"op", "start"}, {"page", 1}, {"listen", ws}})["addr"];
    if (other.empty()) throw std::runtime_error("the second page has no relayed WebRTC address");
    setup.call({{"op", "dial"}, {"addr", other}});
    down = setup.call({{"op", "download"}, {"n", mib << 20}}, std::chrono::seconds(600));
    jsMiBs = bytes / (1 << 20) / (down["ms"].get<double>() / 1000);
    rounds = setup.call({{"op", "rounds"}, {"n", kRounds}}, std::chrono::seconds(600));
    jsRounds = kRounds / (rounds["ms"].get<double>() / 1000);
    setup.call({{"op", "close"}});
  });

  std::sort(offerMs.begin(), offerMs.end());
  double download = jsMiBs > 0 ? oursMiBs / jsMiBs : 0, round = jsRounds > 0 ? oursRounds / jsRounds : 0;
  std::printf("webrtc-browser: %zu MiB and %d small-stream round trips to a js-libp2p page in Chromium over WebRTC "
              "through the js relay\n",
              mib, kRounds);
  std::printf("  download     ours %8.1f MiB/s   js page to page %8.1f MiB/s   ours/js %.2f (goal >= 1.0)\n", oursMiBs,
              jsMiBs, download);
  std::printf("  round trips  ours %8.1f /s      js page to page %8.1f /s      ours/js %.2f (goal >= 1.0)\n", oursRounds,
              jsRounds, round);
  std::printf("  offer to state line without STUN or TURN: median %.1f ms, most %.1f ms of %d dials, %d of them "
              "host on both sides (goal < 300 ms)\n",
              offerMs[offerMs.size() / 2], offerMs.back(), kDials, hostPairs);
  bench::goal(download >= 1.0, "download ours/js >= 1.0");
  bench::goal(round >= 1.0, "round trips ours/js >= 1.0");
  bench::goal(offerMs[offerMs.size() / 2] < 300, "offer to state line < 300 ms");
  return bench::goalStatus();
}
