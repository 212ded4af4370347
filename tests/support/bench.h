#pragma once
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/proc.h"

// Small pieces the benchmarks share.
namespace th::test {

double secondsSince(std::chrono::steady_clock::time_point t);
// `s` quoted for a POSIX shell, and a command run through the shell (its status).
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
inline int shellRun(const std::string& cmd) { return std::system(cmd.c_str()); }
// The median wall time of `runs` calls of f, in milliseconds.
template <class F> double medianMs(F&& f, int runs = 7) {
  std::vector<double> v;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    v.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// User and system CPU seconds this process has used; of another process (-1 when unknown).
double cpuSeconds();
double cpuSeconds(pid_t pid);
// The peak resident memory of a process in KiB (VmHWM), -1 when unknown.
long peakKiB(pid_t pid);

// A 1080p H.264 source at 25 frames a second with an AAC tone, `seconds` long, in `dir`
// (BENCH_VIDEO_DIR when set, kept between runs: it takes a while to make); its path, or ""
// after printing the error.
std::string benchVideoSource(const std::string& dir, int seconds);

// The real server over a household of one admin device with base `base` and owner root
// `root`, its data in `data`; `client` gets the device's cookie, the X-TH header and a set
// PIN. `env` goes to the server as ServerProc's.
std::unique_ptr<ServerProc> startOwnerServer(const std::string& data, const std::string& base,
                                             const std::string& root, Client& client, const Env& env = {});

}  // namespace th::test
