#pragma once
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/jspeer.h"

// Benchmarks that make a veth pair run inside a network namespace of their own.
namespace th::bench {

// Runs this program once more with `arg` inside a namespace of its own with a private
// /run/netns (scripts/netns-run, scripts/mntns-run), when run as root and not already so
// started; returns only when it could not.
inline void runAgainInOwnNetns(const std::string& arg) {
  if (std::getenv("TH_BENCH_AGAIN") || geteuid() != 0) return;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return;
  path[n] = 0;
  setenv("TH_BENCH_AGAIN", "1", 1);
  std::string src = test::sourceDir();
  execl((src + "/scripts/netns-run").c_str(), "netns-run", (src + "/scripts/mntns-run").c_str(), "--tmpfs",
        "/run/netns=1M", "--", path, arg.c_str(), nullptr);
}

}  // namespace th::bench
