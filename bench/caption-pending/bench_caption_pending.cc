// Generates index entries in a household of three persons (the owner with the whole base
// folder, a member with the whole folder, a member with two sub-folders) and times
// housePending(20, true) and houseCountAll against one pass that only reads each entry's path
// and kind under the read lock (one byte of each, so that both are fetched).
// Usage: bench_caption_pending [entries...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/scope.h"
#include "files/index.h"
#include "server/state.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "captionseed.h"
#include "goal.h"

using namespace th;

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100000, 500000};
  test::DataDirFixture data;
  const std::string base = data.file("base"), owner = base + "/owner", m1 = base + "/m1", m2 = base + "/m2";
  for (auto& d : {owner, m1, m2 + "/a", m2 + "/b", m2 + "/c"}) std::filesystem::create_directories(d);
  mutate([&](State& s) {
    s.Base = base;
    s.owner().Root = owner;
    s.owner().AICap = true;
    s.Users = {User{.ID = "m1", .Folder = m1, .AICap = true},
               User{.ID = "m2", .Folder = m2, .AICap = true, .AIDirs = {"a", "b"}}};
  });
  const std::vector<std::string> roots = {owner, owner + "/Photos", m1, m2 + "/a", m2 + "/b", m2 + "/c", base};

  for (int n : sizes) {
    bench::fillCaptionIndex(roots, n, true);
    size_t sink = 0;
    double floor = test::medianMs([&] {
      std::shared_lock l(idx().mu);
      for (const auto& [p, e] : idx().entries) sink += size_t((unsigned char)p.back()) + size_t(e->Kind[0]);
    });
    HousePending p;
    double pending = test::medianMs([&] { p = housePending(20, true); });
    houseCounts c;
    double counts = test::medianMs([&] { c = houseCountAll(); });
    std::printf("%d entries (%d waiting, %d in scope; sink %zu)\n", n, p.total, c.inScope, sink % 10);
    std::printf("  floor %.1f ms | housePending %.1f ms (ratio %.2f) | houseCountAll %.1f ms (ratio %.2f) "
                "(target <= 3.0, under 50 ms at 100,000)\n",
                floor, pending, pending / floor, counts, counts / floor);
    bench::goal(pending <= 3 * floor, "housePending within 3x the plain pass");
    bench::goal(counts <= 3 * floor, "houseCountAll within 3x the plain pass");
    if (n <= 100000) bench::goal(pending < 50 && counts < 50, "both under 50 ms at 100,000 entries");
  }
  idxResetForTest();
  return bench::goalStatus();
}
