// The photo wall over 50,000 generated photos in 500 folders: the first walk (capture times
// read from the files), a warm revalidation of the cached result and a rescan (photo cache
// warm), each against `find <tree> -printf '%s %T@\n'` over the same tree in the same run.
// Then the search index with 300,000 entries: the time of a save and of a load, and the peak
// memory of each beside the table's own size.
// Usage: bench_wall [photos]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "files/index.h"
#include "media/builders.h"
#include "media/wall.h"
#include "server/state.h"
#include "support/bench.h"
#include "support/tempdir.h"

using namespace th;

namespace {

constexpr int kFolders = 500;

// VmRSS or VmHWM of this process in KiB.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return std::atol(l.c_str() + std::string(key).size());
  return -1;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class F>
double best(int rounds, F&& f) {
  double b = 1e9;
  for (int i = 0; i < rounds; i++) {
    auto t = std::chrono::steady_clock::now();
    f();
    b = std::min(b, test::secondsSince(t));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 50000;
  test::DataDirFixture data;
  const std::string root = data.file("photos");
  mutate([&](State& s) { s.Base = root; });
  for (int f = 0; f < kFolders; f++) std::filesystem::create_directories(root + "/d" + std::to_string(f));
  for (int i = 0; i < photos; i++) {
    test::TiffBuilder t;
    char date[24];
    std::snprintf(date, sizeof date, "20%02d:%02d:%02d %02d:%02d:00", 10 + i % 15, 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    t.exif.push_back(t.ascii(36867, date));
    std::ofstream(root + "/d" + std::to_string(i % kFolders) + "/IMG_" + std::to_string(i) + ".jpg", std::ios::binary)
        << test::jpegWith({test::exifApp1(t.build())});
  }
  idxResetForTest();
  idxLoad();

  const std::string find = "find '" + root + "' -printf '%s %T@\\n' > /dev/null";
  auto findOnce = [&] {
    if (std::system(find.c_str()) != 0) std::exit(1);
  };
  findOnce();  // the tree is in the page cache for both
  const double findBest = best(5, findOnce);

  wallResetForTest();
  auto t0 = std::chrono::steady_clock::now();
  auto [list, trunc] = scanMedia(root, kWallMax, true, false);
  const double first = test::secondsSince(t0);
  const std::string key = mediaKey(root, kWallMax, true, false);
  const double reval = best(5, [&] {
    if (!mediaResultGet(key)) std::exit(1);
  });
  size_t n = 0;
  const double rescan = best(5, [&] { n = scanMediaOnce(root, kWallMax, true, false).list.size(); });
  std::printf("wall: %zu photos in %d folders (truncated %d)\n", list.size(), kFolders, int(trunc));
  std::printf("  first walk   %8.1f ms  (%.2f x find)\n", first * 1000, first / findBest);
  std::printf("  revalidation %8.1f ms  (%.2f x find)\n", reval * 1000, reval / findBest);
  std::printf("  rescan       %8.1f ms  (%.2f x find, target <= 1.5)  [%zu items]\n", rescan * 1000,
              rescan / findBest, n);
  std::printf("  find         %8.1f ms\n", findBest * 1000);

  // ---- the index ----
  wallResetForTest();
  idxResetForTest();
  idxLoad();
  malloc_trim(0);
  const long base = statusKiB("VmRSS:");
  {
    std::unique_lock l(idx().mu);
    std::string text(2048, 'x');
    for (int i = 0; i < 300000; i++) {
      auto e = std::make_shared<IdxEntry>();
      e->Path = root + "/d" + std::to_string(i % kFolders) + "/IMG_" + std::to_string(i) + ".jpg";
      e->Name = "IMG_" + std::to_string(i) + ".jpg";
      e->Kind = i % 10 ? "image" : "file";
      e->Size = 1000 + i;
      e->MTime = 1'700'000'000 + i;
      e->Taken = i % 10 ? 1'600'000'000 + i : 0;
      if (i % 10) e->Place = "Taipei 台北市";
      else e->Text = text;
      idx().entries[e->Path] = e;
    }
    idx().dirty = true;
  }
  const long table = statusKiB("VmRSS:") - base;
  resetPeak();
  t0 = std::chrono::steady_clock::now();
  idxSave();
  const double save = test::secondsSince(t0);
  const long savePeak = statusKiB("VmHWM:") - base;
  const auto fileSize = std::filesystem::file_size(data.file("index/index.gob"));

  idxResetForTest();
  malloc_trim(0);
  const long base2 = statusKiB("VmRSS:");
  resetPeak();
  t0 = std::chrono::steady_clock::now();
  idxLoad();
  const double load = test::secondsSince(t0);
  const long loadPeak = statusKiB("VmHWM:") - base2;
  size_t loaded;
  {
    std::shared_lock l(idx().mu);
    loaded = idx().entries.size();
  }
  std::printf("index: 300000 entries, table %.1f MiB, file %.1f MiB\n", table / 1024.0, double(fileSize) / (1 << 20));
  std::printf("  save %7.0f ms (target < 3000), peak %.1f MiB = %.2f x table (target < 1.5)\n", save * 1000,
              savePeak / 1024.0, double(savePeak) / double(table));
  std::printf("  load %7.0f ms, %zu entries, peak %.1f MiB = %.2f x table (target < 1.5)\n", load * 1000, loaded,
              loadPeak / 1024.0, double(loadPeak) / double(table));
  return 0;
}
