#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/curl.h"
#include "support/proc.h"

// Small pieces the benchmarks share.
namespace th::test {

double secondsSince(std::chrono::steady_clock::time_point t);
// User and system CPU seconds this process has used.
double cpuSeconds();
// The peak resident memory of a process in KiB (VmHWM), -1 when unknown.
long peakKiB(pid_t pid);

// A 1080p H.264 source at 25 frames a second with an AAC tone, `seconds` long, in `dir`
// (BENCH_VIDEO_DIR when set, kept between runs: it takes a while to make); its path, or ""
// after printing the error.
std::string benchVideoSource(const std::string& dir, int seconds);

// The real server over a household of one admin device with base `base` and owner root
// `root`, its data in `data`; `client` gets the device's cookie, the X-TH header and a set
// PIN.
std::unique_ptr<ServerProc> startOwnerServer(const std::string& data, const std::string& base,
                                             const std::string& root, Client& client);

}  // namespace th::test
