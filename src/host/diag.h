#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"

// Memory limit, the memory watch and the diagnostics bundle. The process's physical-memory
// figure is totalMemory() of server/config.h, which the caches also size themselves with.
// The allocator is glibc malloc: the soft limit is kept by trimming the heap when the
// resident size passes it, the heap profile is malloc_info's XML.
namespace th {

// n ≥ 1 GiB: "%.1fGB"; n < 1 MiB: whole KB; else whole MB (truncated).
std::string fmtBytes(uint64_t n);

// The soft limit for a machine of `total` bytes: 512 MiB below 2 GiB, else a quarter.
uint64_t memLimitFor(uint64_t total);
// The watch threshold: 2/5 of `total` within 400 MiB .. 1.5 GiB; 1.5 GiB when 0 (unknown).
uint64_t memThresholdFor(uint64_t total);
// "314572800", "300MiB", "2GiB" (also "MB"/"GB", meaning the same) → bytes; nullopt otherwise.
std::optional<uint64_t> parseMemLimit(std::string_view s);
// A limit given from outside: TARNHOLD_MEMLIMIT, else the cgroup v2 memory.max when not "max".
std::optional<uint64_t> outsideMemLimit();
// The soft limit in force (0: none).
uint64_t memSoftLimit();

// Sets the soft limit once at start (an outside limit is kept as it is) and caps the allocator's
// arenas on small machines.
void memLimitInit();
// The light check of the load sampler's pass: trims the heap when the resident size is above
// the soft limit, at most once every 10 s.
void memTrimCheck();
// The watch task: after 120 s, every 60 s, a snapshot when the resident size passes the
// threshold, at most one attempt per 6 hours.
void memWatch();

// One pass of the watch with the resident size given; `lastAttempt` is the task's memory of
// its last snapshot attempt (replaceable-clock nanoseconds, 0 for none).
void memWatchPass(uint64_t rss, int64_t& lastAttempt);

// VmRSS of /proc/self/status × 1024; else what the allocator holds from the system.
uint64_t selfRSS();
// The report text; `full` adds the task dump.
std::string memReport(bool full);
// The allocator's heap profile (malloc_info XML).
std::string heapProfile();

struct SnapResult {
  std::string path;  // the .txt file
  std::string err;   // empty on success
};
// Writes diag/<time>-<reason>.txt and .heap and keeps the newest 3 snapshots.
SnapResult memSnapshot(const std::string& reason);

// Moves the log file to "<path>.1" when it is larger than 20 MiB.
void logRotateMaybe(const std::string& path);

// Every web address of a log text cut to scheme, host, port and path ("?…" for a query, no
// user info).
std::string cutAddresses(std::string_view text);
// The diagnostics zip, built in memory.
std::string diagBundle();
void diagDownload(http::ResponseWriter& w);

// /rapi/admin/diag.
void registerDiagRoutes();

}  // namespace th
