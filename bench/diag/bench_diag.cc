// The diagnostics bundle of a data folder with a 7 MiB log and three snapshots, built in
// process, against `zip -q -9` of the same files run in the same process's folder; and the
// peak resident memory while the bundle is built (the peak is reset before each build).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "goal.h"
#include "host/diag.h"
#include "host/sysinfo.h"
#include "support/bench.h"
#include "support/tempdir.h"

using namespace th;

namespace {

long statusKiB(const char* key) {
  ReadResult r = readFile("/proc/self/status");
  const char* p = r.ok() ? std::strstr(r.data.c_str(), key) : nullptr;
  long v = -1;
  if (p) std::sscanf(p + std::strlen(key), " %ld", &v);
  return v;
}

}  // namespace

int main() {
  test::DataDirFixture data;
  const std::string dir = data.dir().path();
  {
    std::ofstream log(dir + "/tarnhold.log", std::ios::binary | std::ios::trunc);
    size_t n = 0;
    for (int i = 0; n < 7u * 1024 * 1024; i++) {
      std::string line = "12-17 08:00:" + std::to_string(i % 60) + " 縮圖：已處理 /base/a/trip/IMG_" + std::to_string(i) +
                         ".JPG（4032×3024），用了 " + std::to_string(i % 997) + " ms\n";
      log << line;
      n += line.size();
    }
  }
  for (int i = 0; i < 3; i++) {
    SnapResult s = memSnapshot("high");
    if (!s.err.empty()) std::printf("snapshot: %s\n", s.err.c_str());
  }
  diagBundle();  // first reads and the ffmpeg search

  long peakKiB = 0, growKiB = 0;
  size_t bytes = 0;
  const double ours = test::medianMs(
      [&] {
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKiB("VmRSS:");
        bytes = diagBundle().size();
        const long peak = statusKiB("VmHWM:");
        peakKiB = std::max(peakKiB, peak);
        growKiB = std::max(growKiB, peak - before);
      },
      5);
  // Where the time goes: the full report (with the task dump) and the system information.
  const double report = test::medianMs([] { memReport(true); }, 3);
  const double sys = test::medianMs([] { getSysInfo(); }, 3);
  const double cut = test::medianMs([&] { cutAddresses(readFile(dir + "/tarnhold.log").data); }, 3);
  std::printf("of which: full report %.1f ms, system information %.1f ms, address cut of the 7 MiB log %.1f ms\n", report,
              sys, cut);
  const std::string zipOut = dir + "/ref.zip";
  const std::string cmd = "cd " + test::shellQuote(dir) + " && rm -f ref.zip && zip -q -9 ref.zip tarnhold.log diag/*";
  const double zip = test::medianMs([&] { test::shellRun(cmd); }, 5);
  const long base = statusKiB("VmRSS:");
  std::printf("bundle: %.1f ms (%zu bytes); zip -q -9 of the same files: %.1f ms (%lld bytes); ours/zip %.3f\n", ours,
              bytes, zip, (long long)fileSize(zipOut).value_or(0), ours / zip);
  std::printf("peak resident memory while building: %.1f MiB, %.1f MiB above the start of the build (resident after: %.1f MiB)\n",
              peakKiB / 1024.0, growKiB / 1024.0, base / 1024.0);
  bench::goal(growKiB < 48 * 1024, "building the bundle adds under 48 MiB to the resident size");
  const double archive = ours - report - sys;
  std::printf("without the report and the system information: %.1f ms; archive/zip %.3f\n", archive, archive / zip);
  bench::goal(archive < 2 * zip, "the archive with the address cut takes under twice zip -9 of the same files");
  return bench::goalStatus();
}
