// A full reset carried out as at the server start (the plan's 500 folders each checked against
// the household on disk, then deleted with everything inside, then the data folder emptied),
// against `rm -rf` of a copy of the same 500 folders of 40 files each made in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "goal.h"
#include "host/reset.h"
#include "support/bench.h"
#include "support/tempdir.h"

using namespace th;

namespace {

constexpr int kFolders = 500, kFiles = 40;

// 500 folders of 40 small files (in two levels) under `root`; their paths.
std::vector<std::string> makeTree(const std::string& root) {
  std::vector<std::string> out;
  for (int i = 0; i < kFolders; i++) {
    std::string d = root + "/p" + std::to_string(i);
    mkdirAll(d + "/sub", 0755);
    for (int f = 0; f < kFiles; f++) {
      std::ofstream(d + (f % 2 ? "/sub/" : "/") + "IMG_" + std::to_string(f) + ".jpg") << "photo " << i << " " << f;
    }
    out.push_back(d);
  }
  return out;
}

}  // namespace

int main() {
  test::DataDirFixture data;
  test::TempDir t;
  const std::string base = t.file("base"), ref = t.file("ref");
  std::vector<double> ours, rm;
  for (int run = 0; run < 3; run++) {
    auto folders = makeTree(base);
    makeTree(ref);
    std::ofstream(data.file("state.json")) << Json{{"base", base}}.dump();
    std::ofstream(data.file("reset-pending.json")) << Json{{"mode", "all"}, {"by", "bench"}, {"folders", folders}}.dump();
    ::sync();
    auto t0 = std::chrono::steady_clock::now();
    applyPendingReset();
    ours.push_back(test::secondsSince(t0) * 1000);
    if (pathExists(folders.front()) || pathExists(folders.back())) std::printf("the reset left folders behind\n");
    t0 = std::chrono::steady_clock::now();
    test::shellRun("rm -rf " + test::shellQuote(ref) + "/p*");
    rm.push_back(test::secondsSince(t0) * 1000);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(rm.begin(), rm.end());
  const double o = ours[ours.size() / 2], r = rm[rm.size() / 2];
  std::printf("full reset of %d files in %d folders: %.1f ms; rm -rf of the same folders: %.1f ms; ours/rm %.3f\n",
              kFolders * kFiles, kFolders, o, r, o / r);
  bench::goal(o <= 1.3 * r, "the reset with its check of every folder takes at most 1.3 times rm -rf");
  return bench::goalStatus();
}
