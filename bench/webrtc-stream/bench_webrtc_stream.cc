// 256 MiB (MiB from argv[1]) through one of our data-channel streams to headless Chromium,
// whose page echoes the payloads in the stream framing, and the same bytes over a raw data
// channel of the same stack that the page echoes as they come (held below 1 MiB buffered with
// the low-water callback, as the stream is). Prints stream/raw in MiB/s and our CPU seconds per GiB. The browser
// runs in one namespace of a veth pair, so the program runs itself again inside a namespace of
// its own (scripts/netns-run) when it is not in one.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "support/jspeer.h"
#include "support/netns.h"
#include "support/wait.h"
#include "webrtcp2pnet/page.h"
#include "cpu.h"
#include "goal.h"
#include "rerun.h"

using namespace th;
using namespace th::test;
using namespace std::chrono;

namespace {

struct Figure {
  double mibs = 0, cpuPerGiB = 0;
  bool intact = false;
};

std::string block(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((seed * 31 + i * 7) & 255);
  return s;
}

// Writes `total` bytes with `write` while reading the echo back with `read` (0: the end).
Figure run(size_t total, const std::function<void(std::string_view)>& write,
           const std::function<size_t(char*, size_t)>& read, const std::function<void()>& finish) {
  std::string chunk = block(1 << 20, 3);
  double cpu0 = bench::processCpuSeconds();
  auto t0 = steady_clock::now();
  size_t got = 0;
  bool intact = true;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (got < total) {
      size_t n = read(buf.data(), buf.size());
      if (n == 0) break;
      for (size_t i = 0; i < n && intact; i += 4099) intact = buf[i] == chunk[(got + i) % chunk.size()];
      got += n;
    }
  });
  for (size_t off = 0; off < total; off += chunk.size()) write(chunk);
  reader.join();
  finish();
  double secs = duration<double>(steady_clock::now() - t0).count();
  Figure f;
  f.mibs = double(total) / (1 << 20) / secs;
  f.cpuPerGiB = (bench::processCpuSeconds() - cpu0) / (double(total) / (1 << 30));
  f.intact = intact && got == total;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  std::string why;
  if (!VethPair::available(&why) || !JsPeer::available()) {
    if (JsPeer::available()) bench::runAgainInOwnNetns(std::to_string(mib));
    std::printf("webrtc-stream: needs a namespace of its own, node and playwright-core (%s)\n", why.c_str());
    return 1;
  }
  VethPair net;
  PageProcess page(net, "tests/support/webrtc_streams.js");
  size_t total = mib << 20;

  page.send({{"op", "mode"}, {"mode", "echo"}});
  auto a = answerPage(net, page);
  auto s = a->conn->OpenStream(within());
  Figure fs = run(
      total, [&](std::string_view d) { s->Write(d); },
      [&](char* b, size_t n) -> size_t {
        auto r = s->Read(b, n);
        return r.err || r.eof ? size_t(0) : r.n;
      },
      [&] { s->Close(); });

  std::printf("webrtc-stream: %zu MiB each way to headless Chromium and back over a veth pair\n", mib);
  std::printf("  stream  %8.1f MiB/s  %6.2f CPU s/GiB  %s\n", fs.mibs, fs.cpuPerGiB, fs.intact ? "intact" : "CORRUPT");
  std::fflush(stdout);
  page.send({{"op", "mode"}, {"mode", "raw"}});
  auto ch = a->pc->createDataChannel("raw", uint16_t(a->conn->nextStreamID()));
  auto raw = ch->detach();
  std::mutex mu;
  std::condition_variable cv;
  constexpr uint64_t kRawWindow = 1 << 20;
  ch->setBufferedAmountLowThreshold(kRawWindow / 2);
  ch->onBufferedAmountLow([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  Figure fr = run(
      total,
      [&](std::string_view d) {
        for (size_t off = 0; off < d.size(); off += 16384) {
          std::unique_lock l(mu);
          cv.wait(l, [&] { return ch->bufferedAmount() < kRawWindow; });
          l.unlock();
          raw->write(d.substr(off, 16384));
        }
      },
      [&](char* b, size_t n) -> size_t {
        raw->setReadDeadline(th::clock().nowNanos() + int64_t(60e9));
        try {
          return raw->read(b, n);
        } catch (const webrtc::Error& e) {
          std::printf("  raw read: %s\n", e.what());
          return 0;
        }
      },
      [] {});
  a->conn->Close();

  std::printf("  raw     %8.1f MiB/s  %6.2f CPU s/GiB  %s\n", fr.mibs, fr.cpuPerGiB, fr.intact ? "intact" : "CORRUPT");
  double ratio = fr.mibs > 0 ? fs.mibs / fr.mibs : 0;
  std::printf("  stream/raw %.2f (goal >= 0.9)\n", ratio);
  bench::goal(fs.intact && fr.intact, "the echoed bytes are intact");
  bench::goal(ratio >= 0.9, "stream/raw >= 0.9");
  return bench::goalStatus();
}
