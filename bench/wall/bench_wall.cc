// The photo wall over 50,000 generated photos in 500 folders: the first walk (capture times
// read from the files), a warm revalidation of the cached result and a rescan (photo cache
// warm), each against `find <tree> -printf '%s %T@\n'` over the same tree in the same run.
// Then the cached /rapi/album reply of that tree: built in process, and fetched from the real
// server over loopback (plain and gzip) against a download of a file of the same bytes.
// Then the search index with 300,000 entries: the time of a save and of a load, and the peak
// memory of each beside the table's own size.
// Usage: bench_wall [photos] [path of the tarnhold binary]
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

#include "base/codec.h"
#include "base/fs.h"
#include "base/http/http.h"
#include "files/index.h"
#include "media/builders.h"
#include "media/wall.h"
#include "server/state.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {

// Photos are dealt out in turn by i % kFolders, so the default 50,000 make 100 per folder.
constexpr int kFolders = 500;

// VmRSS or VmHWM of this process in KiB.
long statusKiB(const char* key) {
  // The key includes its colon, as in "VmRSS:". atol skips the blanks after it and stops at the
  // unit; -1 means that no line starts with the key.
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.rfind(key, 0) == 0) return std::atol(l.c_str() + std::string(key).size());
  return -1;
}
// Writing 5 to clear_refs makes Linux set VmHWM back to the current resident size, so that a later
// reading shows the peak since this call.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns the shortest of the rounds in seconds, since other load on the machine can only add
// time. Anything f produces has to leave through its captures, and holds the value of the last
// round.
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
  if (argc > 2) setenv("TH_BIN", argv[2], 1);
  test::DataDirFixture data;
  const std::string root = data.file("photos");
  mutate([&](State& s) { s.Base = root; });
  for (int f = 0; f < kFolders; f++) std::filesystem::create_directories(root + "/d" + std::to_string(f));
  for (int i = 0; i < photos; i++) {
    test::TiffBuilder t;
    char date[24];
    // The date is derived from i and is always valid, as days stop at 28: i = 100 gives
    // "2020:05:17 04:40:00". It takes 19 characters and the final zero, which fits the buffer.
    std::snprintf(date, sizeof date, "20%02d:%02d:%02d %02d:%02d:00", 10 + i % 15, 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    t.exif.push_back(t.ascii(36867, date));
    std::ofstream(root + "/d" + std::to_string(i % kFolders) + "/IMG_" + std::to_string(i) + ".jpg", std::ios::binary)
        << test::jpegWith({test::exifApp1(t.build())});
  }
  idxResetForTest();
  idxLoad();

  const std::string find = "find '" + root + "' -printf '%s %T@\\n' > /dev/null";
  auto findOnce = [&] {
    // A find that fails early would give a reference that is too short, so the run ends here.
    if (std::system(find.c_str()) != 0) std::exit(1);
  };
  findOnce();  // the tree is in the page cache for both
  const double findBest = best(5, findOnce);

  // Clears the wall's state so that the next scan is a first walk. It is not called again before
  // the rescan, which would otherwise lose its warm photo cache.
  wallResetForTest();
  auto t0 = std::chrono::steady_clock::now();
  auto [list, trunc] = scanMedia(root, kWallMax, true, false);
  const double first = test::secondsSince(t0);
  // The key must be built from the same arguments as the scan above, or the lookup below misses
  // and the run exits.
  const std::string key = mediaKey(root, kWallMax, true, false);
  const double reval = best(5, [&] {
    if (!mediaResultGet(key)) std::exit(1);
  });
  size_t n = 0;
  // Calls the walk itself and not the cached lookup, so each round goes over the tree again.
  const double rescan = best(5, [&] { n = scanMediaOnce(root, kWallMax, true, false).list.size(); });
  std::printf("wall: %zu photos in %d folders (truncated %d)\n", list.size(), kFolders, int(trunc));
  std::printf("  first walk   %8.1f ms  (%.2f x find; no goal of its own: capture times are read)\n", first * 1000,
              first / findBest);
  std::printf("  revalidation %8.1f ms  (%.2f x find)\n", reval * 1000, reval / findBest);
  std::printf("  rescan       %8.1f ms  (%.2f x find, target <= 1.5)  [%zu items]\n", rescan * 1000,
              rescan / findBest, n);
  th::bench::goal(rescan <= 1.5 * findBest, "wall rescan <= 1.5x find");
  std::printf("  find         %8.1f ms\n", findBest * 1000);

  // ---- the cached reply ----
  {
    scanMedia(root, kWallMax, true, false);
    std::string body;
    // body keeps the reply of the last round; it is compressed next and then written out as the
    // file to download.
    const double build = best(5, [&] { body = dumpJson(getAlbum(root, "photo", std::nullopt)); });
    const double zip = best(5, [&] { gzipEncode(body, 1); });
    test::TempDir tmp;
    // Both files lie under the root given to the server. They are written after the timed scans
    // and deleted at the end of this block.
    const std::string same = root + "/reply.txt", sameGz = root + "/reply-gzip.txt";
    writeFileDirect(same, body, 0644);
    writeFileDirect(sameGz, gzipEncode(body, 1), 0644);
    test::Client http;
    auto srv = test::startOwnerServer(tmp.path(), data.dir().path(), root, http);
    const std::string q = "/rapi/album?path=" + http::queryEscape(root) + "&types=photo";
    const std::string raw = "/rapi/raw?path=" + http::queryEscape(same);
    const std::string rawGz = "/rapi/raw?path=" + http::queryEscape(sameGz);
    test::RequestOpts gz;
    // The client asks for gzip itself, and the size of the body it gets is what is printed as the
    // gzip size.
    gz.headers = {{"Accept-Encoding", "gzip"}};
    size_t plainBytes = 0, gzBytes = 0, rawBytes = 0;
    http.get(q);  // the walk
    const double plain = best(5, [&] { plainBytes = http.get(q).body.size(); });
    const double packed = best(5, [&] { gzBytes = http.get(q, gz).body.size(); });
    const double file = best(5, [&] { rawBytes = http.get(raw).body.size(); });
    const double fileGz = best(5, [&] { http.get(rawGz); });
    std::printf("cached /rapi/album of %zu photos: %zu bytes of JSON (%zu gzip)\n", list.size(), plainBytes, gzBytes);
    std::printf("  in process: build %.1f ms, gzip %.1f ms\n", build * 1000, zip * 1000);
    std::printf("  GET plain   %8.1f ms  (%.2f x the same bytes from /rapi/raw, %.1f ms)\n", plain * 1000,
                plain / file, file * 1000);
    std::printf("  GET gzip    %8.1f ms  (%.2f x the same gzip bytes from /rapi/raw, %.1f ms)\n", packed * 1000,
                packed / fileGz, fileGz * 1000);
    // Both downloads should carry the same number of bytes for the ratio to mean anything; a
    // difference is printed but fails no goal.
    if (rawBytes != body.size()) std::printf("  (the file came back with %zu bytes)\n", rawBytes);
    ::unlink(same.c_str());
    ::unlink(sameGz.c_str());
  }

  // ---- the index ----
  wallResetForTest();
  idxResetForTest();
  idxLoad();
  // Hands freed heap pages back to the kernel. Left resident, they would raise the baseline and be
  // reused by the table, which would then look smaller than it is.
  malloc_trim(0);
  const long base = statusKiB("VmRSS:");
  {
    std::unique_lock l(idx().mu);
    std::string text(2048, 'x');
    for (int i = 0; i < 300000; i++) {
      auto e = std::make_shared<IdxEntry>();
      e->Path = root + "/d" + std::to_string(i % kFolders) + "/IMG_" + std::to_string(i) + ".jpg";
      e->Name = "IMG_" + std::to_string(i) + ".jpg";
      // Nine entries in ten are images with a place and a capture time. The tenth is a file with
      // 2048 characters of text, which makes 30,000 such texts.
      e->Kind = i % 10 ? "image" : "file";
      e->Size = 1000 + i;
      e->MTime = 1'700'000'000 + i;
      e->Taken = i % 10 ? 1'600'000'000 + i : 0;
      if (i % 10) e->Place = "Taipei 台北市";
      else e->Text = text;
      // The path is the key, and i makes each path different, so the table ends up with all
      // 300,000 entries.
      idx().entries[e->Path] = e;
    }
    // The entries were put in directly, so the table is marked as changed by hand before the save.
    idx().dirty = true;
  }
  const long table = statusKiB("VmRSS:") - base;
  // Must come after the table is filled and right before the save, so that the peak belongs to the
  // save.
  resetPeak();
  t0 = std::chrono::steady_clock::now();
  idxSave();
  const double save = test::secondsSince(t0);
  // Counted from the baseline before the table was filled, so the table itself is included: a
  // limit of 1.5 x leaves the save half a table of extra memory.
  const long savePeak = statusKiB("VmHWM:") - base;
  const auto fileSize = std::filesystem::file_size(data.file("index/index.gob"));

  idxResetForTest();
  malloc_trim(0);
  // A new baseline, taken once the old table is dropped and its pages are returned. The load's
  // peak therefore includes the table it builds, as the save's does.
  const long base2 = statusKiB("VmRSS:");
  resetPeak();
  t0 = std::chrono::steady_clock::now();
  idxLoad();
  const double load = test::secondsSince(t0);
  const long loadPeak = statusKiB("VmHWM:") - base2;
  size_t loaded;
  {
    std::shared_lock l(idx().mu);
    // Printed for comparison with the 300,000 saved; no goal depends on it.
    loaded = idx().entries.size();
  }
  std::printf("index: 300000 entries, table %.1f MiB, file %.1f MiB\n", table / 1024.0, double(fileSize) / (1 << 20));
  std::printf("  save %7.0f ms (target < 3000), peak %.1f MiB = %.2f x table (target < 1.5)\n", save * 1000,
              savePeak / 1024.0, double(savePeak) / double(table));
  std::printf("  load %7.0f ms, %zu entries, peak %.1f MiB = %.2f x table (target < 1.5)\n", load * 1000, loaded,
              loadPeak / 1024.0, double(loadPeak) / double(table));
  th::bench::goal(save < 3, "index save < 3 s");
  th::bench::goal(double(savePeak) < 1.5 * double(table), "index save peak < 1.5x table");
  th::bench::goal(double(loadPeak) < 1.5 * double(table), "index load peak < 1.5x table");
  return th::bench::goalStatus();
}
