// Generates index entries for three persons (the owner and two members) and times the PC work
// list, aiFillPending(20) with its leases for one of four PCs that each hold leases already,
// against housePending(20, true) over the same entries in the same run.
// Usage: bench_pc_aiq [entries...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/lease.h"
#include "ai/pcfill.h"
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
  if (sizes.empty()) sizes = {100000};
  test::DataDirFixture data;
  const std::string base = data.file("base"), owner = base + "/owner", m1 = base + "/m1", m2 = base + "/m2";
  for (auto& d : {owner, m1, m2}) std::filesystem::create_directories(d);
  mutate([&](State& s) {
    s.Base = base;
    s.owner().Root = owner;
    s.owner().AICap = true;
    s.Users = {User{.ID = "m1", .Folder = m1, .AICap = true}, User{.ID = "m2", .Folder = m2, .AICap = true}};
  });
  const std::vector<std::string> roots = {owner, m1, m2};
  const Device pc{.ID = "pc0", .Name = "pc0", .Role = "admin"};

  for (int n : sizes) {
    bench::fillCaptionIndex(roots, n, false);
    aiLeaseResetForTest();
    // Four PCs holding the newest files of the owner's list.
    for (int k = 0; k < 4; ++k) aiFillPending(aiOwnerOf(pc), 20, "", true, "pc" + std::to_string(k));
    HousePending hp;
    double house = test::medianMs([&] { hp = housePending(20, true); });
    AiFillBatch b;
    const AiOwns owns = aiOwnerOf(pc);
    double fillMs = test::medianMs([&] {
      b = aiFillPending(owns, 20, "mac:m", true, "pc0");
      std::lock_guard l(aiLeases().mu);
      for (auto& t : b.items) {  // hand the files back so that every run sees the same list
        aiLeases().byPath.erase(t.entry.Path);
        aiLeases().byId.erase(t.lease);
      }
    });
    std::printf("%d entries (%d waiting for the household, %d for the PC; %zu handed out)\n", n, hp.total, b.total,
                b.items.size());
    std::printf("  housePending %.1f ms | aiFillPending %.1f ms (ratio %.2f) (target <= 1.5, under 50 ms)\n", house,
                fillMs, fillMs / house);
    bench::goal(fillMs <= 1.5 * house, "aiFillPending within 1.5x housePending");
    bench::goal(fillMs < 50, "aiFillPending under 50 ms");
  }
  idxResetForTest();
  return bench::goalStatus();
}
