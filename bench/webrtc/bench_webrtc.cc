// Our answer-only WebRTC stack against headless Chromium's own: 256 MiB (MiB from argv[1]) sent
// by a Chromium page over one data channel to our answerer, which echoes every byte back, against
// the same transfer between two connections inside that page (Chromium's stack on both ends), in
// the same run. Prints ours/chromium in MiB/s, our CPU seconds per GiB, and the time from the offer
// to the first open channel on host candidates. The page runs in one namespace of a veth pair and
// we in the other, so the program runs itself again inside a namespace of its own
// (scripts/netns-run) when it is not in one.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>

#include "cpu.h"
#include "goal.h"
#include "rerun.h"
#include "webrtc/offerer.h"

using namespace th;
using namespace th::test;
using namespace std::chrono;

namespace {

constexpr size_t kMsg = 64 << 10, kLimit = 1 << 20, kWindow = 4 << 20;

// Writes back every byte the stream brings, holding at most kLimit buffered, until the end.
void echo(webrtc::DataChannel& ch, webrtc::ChannelStream& s, size_t total, std::atomic<size_t>& echoed) {
  std::mutex mu;
  std::condition_variable cv;
  ch.setBufferedAmountLowThreshold(kLimit / 2);
  ch.onBufferedAmountLow([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::vector<char> buf(kMsg);
  for (size_t done = 0; done < total;) {
    s.setReadDeadline(th::clock().nowNanos() + int64_t(60e9));
    size_t n = s.read(buf.data(), buf.size());
    if (n == 0) throw std::runtime_error("the channel ended early");
    {
      std::unique_lock l(mu);
      cv.wait_for(l, seconds(60), [&] { return ch.bufferedAmount() < kLimit; });
    }
    s.write(std::string_view(buf.data(), n));
    done += n;
    echoed = done;
  }
  ch.onBufferedAmountLow(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  constexpr int kDials = 5;
  std::string why;
  if (!VethPair::available(&why) || !JsPeer::available()) {
    if (JsPeer::available()) bench::runAgainInOwnNetns(std::to_string(mib));
    std::printf("webrtc: needs a namespace of its own, node and playwright-core (%s)\n", why.c_str());
    return 1;
  }
  VethPair net;
  Offerer page(net, "bench", {"node", sourceDir() + "/tests/support/webrtc_browser.js"});
  const size_t bytes = mib << 20;
  nlohmann::json pump = {{"n", bytes}, {"msg", kMsg}, {"win", kWindow}};

  // Offer to the first open channel, on fresh connections.
  std::vector<double> openMs;
  int hostPairs = 0;
  std::unique_ptr<Answered> a;
  for (int i = 0; i < kDials; i++) {
    if (a) a->pc->close();
    steady_clock::time_point offered;
    OfferOptions o;
    o.editOffer = [&](std::string&) { offered = steady_clock::now(); };
    a = answerOffer(net, page, {"bench"}, o);
    trickleUntil(page, *a, [&] {
      {
        std::lock_guard l(a->mu);
        if (a->firstChannelAt) return true;
      }
      return a->has(webrtc::PeerState::Failed);
    });
    std::lock_guard l(a->mu);
    if (!a->firstChannelAt) throw std::runtime_error("no channel opened" + page.log());
    openMs.push_back(duration<double, std::milli>(*a->firstChannelAt - offered).count());
  }
  trickleUntil(page, *a, [&] { return a->has(webrtc::PeerState::Connected) && a->peerGathered; });
  if (auto pair = a->pc->selectedCandidatePair(); pair && pair->local.type == "host" && pair->remote.type == "host")
    hostPairs++;

  std::printf("  connected (%d connections made); our echo of %zu MiB\n", kDials, mib);
  std::fflush(stdout);
  // Datagrams each side's kernel dropped for a full socket receive buffer.
  auto rcvbufErrors = [&](VethPair::Side side) {
    std::string out = net.run(side, {"nstat", "-az", "UdpRcvbufErrors"});
    auto p = out.find("UdpRcvbufErrors");
    return p == std::string::npos ? 0L : std::stol(out.substr(p + 15));
  };
  long dropsA = rcvbufErrors(VethPair::A), dropsB = rcvbufErrors(VethPair::B);
  // Ours: the page sends, we echo.
  std::mutex whyMu;
  std::string closeWhy;
  a->pc->onSctpClose([&](std::optional<std::string> why) {
    std::lock_guard l(whyMu);
    closeWhy = why.value_or("closed");
  });
  auto ch = a->channel("bench");
  auto s = ch->detach();
  double cpu0 = bench::processCpuSeconds();
  std::string echoErr;
  std::atomic<size_t> echoed{0};
  std::atomic<bool> echoDone{false};
  std::thread t([&] {
    try {
      echo(*ch, *s, bytes, echoed);
    } catch (const std::exception& e) {
      echoErr = e.what();
    }
    echoDone = true;
  });
  pump["op"] = "pump";
  pump["label"] = "bench";
  page.send(pump);
  // A transfer that stops moving for a minute is said with where it stood.
  double oursMs = 0;
  for (size_t last = 0, still = 0;;) {
    try {
      oursMs = page.next("pumped", seconds(10))["ms"];
      break;
    } catch (const std::runtime_error&) {
      size_t now = echoed;
      still = now == last ? still + 1 : 0;
      last = now;
      if (still == 1) std::printf("  no progress for 10 s at %zu bytes (pid %d)\n", now, int(getpid()));
      std::fflush(stdout);
      if (still < 6) continue;
      std::string states;
      for (auto& e : page.take("state")) states += " " + e["s"].get<std::string>();
      std::lock_guard l(whyMu);
      std::printf("  stalled: %zu of %zu bytes echoed, %llu buffered, connection %s (%s), echo %s; the page's "
                  "connection states:%s\n",
                  now, bytes, (unsigned long long)ch->bufferedAmount(), webrtc::stateName(a->pc->state()),
                  closeWhy.c_str(), echoDone ? (echoErr.empty() ? "finished" : echoErr.c_str()) : "waiting",
                  states.c_str());
      std::fflush(stdout);
      s->setReadDeadline(th::clock().nowNanos() - 1);
      t.join();
      return 1;
    }
  }
  t.join();
  double cpu = bench::processCpuSeconds() - cpu0;
  dropsA = rcvbufErrors(VethPair::A) - dropsA;
  dropsB = rcvbufErrors(VethPair::B) - dropsB;
  if (!echoErr.empty()) throw std::runtime_error("echo: " + echoErr);
  a->pc->close();
  a.reset();

  std::printf("  ours took %.0f ms; now Chromium to Chromium\n", oursMs);
  std::fflush(stdout);
  // Chromium's own: two connections of the page on the same address of the veth.
  page.send({{"op", "local"}, {"n", bytes}, {"msg", kMsg}, {"win", kWindow}});
  double chromeMs = page.next("pumped", seconds(600))["ms"];

  double ours = double(mib) / (oursMs / 1000), chrome = double(mib) / (chromeMs / 1000);
  double ratio = chrome > 0 ? ours / chrome : 0;
  std::sort(openMs.begin(), openMs.end());
  std::printf("webrtc: %zu MiB from a Chromium page over one data channel and echoed back, messages of %zu KiB, "
              "at most 1 MiB buffered and %zu MiB unanswered\n",
              mib, kMsg >> 10, kWindow >> 20);
  std::printf("  echo          ours %8.1f MiB/s   chromium to chromium %8.1f MiB/s   ours/chromium %.2f (goal >= 1.0)\n",
              ours, chrome, ratio);
  std::printf("  our CPU       %.2f s per GiB echoed (in and out); datagrams dropped for a full receive buffer "
              "during ours: %ld by the browser's side, %ld by ours\n",
              cpu / (double(mib) / 1024), dropsB, dropsA);
  std::printf("  offer to first open channel on host candidates: median %.1f ms, most %.1f ms of %d "
              "connections, last pair host on both sides: %s (goal < 200 ms)\n",
              openMs[openMs.size() / 2], openMs.back(), kDials, hostPairs ? "yes" : "no");
  bench::goal(ratio >= 1.0, "echo ours/chromium >= 1.0");
  bench::goal(openMs[openMs.size() / 2] < 200, "offer to first open channel < 200 ms");
  return bench::goalStatus();
}
