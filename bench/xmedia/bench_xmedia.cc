// One X post with four photos of 8 MiB and one MP4 of 200 MiB: `xSyndication` asks the
// stand-in syndication endpoint (TLS with its test CA, on 198.51.100.10 inside the run's own
// namespace) for the post and fetches the five media from nginx on the same address, against
// one `curl -o` run over the same five addresses, alternating, three rounds of each in the same
// run. Prints the best wall time of each and ours/curl (goal <= 1.1). BENCH_XMEDIA_MIB sets the
// video's size (default 200).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "downloads/xmedia.h"
#include "goal.h"
#include "server/errors.h"
#include "support/bench.h"
#include "support/dlsites.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace th;
using namespace th::test;

namespace {

// Only the first MiB comes from the generator; later blocks reuse it with one more bit flipped
// each time, so a 200 MiB file costs 200 writes but a single pass of random numbers. The same seed
// gives the same file, and a size of 0 leaves an empty one. The parent directory is made first
// because ofstream creates none.
void writeRandom(const std::string& path, int64_t mib, uint64_t seed) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  std::mt19937_64 g(seed);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(g());
  for (int64_t i = 0; i < mib; i++) {
    // Block i flips the lowest bit of byte i and the flips add up: block 5 differs from block 2 in
    // bytes 3, 4 and 5. With fewer than 1,048,576 blocks no flip is undone.
    block[i % block.size()] ^= 1;  // no two blocks alike
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// Counts regular files directly in the folder and does not descend, so a medium saved in a
// subfolder would be missing from the sum. A folder that does not exist throws.
int64_t folderBytes(const std::string& dir) {
  int64_t n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  return n;
}

}  // namespace

int main() {
  std::string why;
  if (!DlSites::available(&why)) {
    std::printf("xmedia bench skipped: %s (run it through scripts/netns-run as root)\n", why.c_str());
    return 0;
  }
  if (std::system("command -v curl >/dev/null") != 0) {
    std::printf("xmedia bench skipped: no curl\n");
    return 0;
  }
  // Text that is not a number reads as 0, which leaves an empty video and only the photos to time.
  const int64_t videoMiB = std::getenv("BENCH_XMEDIA_MIB") ? std::atoll(std::getenv("BENCH_XMEDIA_MIB")) : 200;
  const int64_t photoMiB = 8;
  DlSites sites;
  TempDir tmp;
  TlsSite synd(tmp.path() + "/synd", tmp.path() + "/synd.log");
  const std::string media = DlSites::url(DlSites::kPublic, "media/");
  Json details = Json::array();
  std::vector<std::string> addrs;
  // The loop number doubles as the seed, and the video takes 9, so the five files differ in
  // content.
  for (int i = 1; i <= 4; i++) {
    const std::string name = "p" + std::to_string(i) + ".jpg";
    writeRandom(sites.root() + "/media/" + name, photoMiB, i);
    details.push_back({{"type", "photo"}, {"media_url_https", media + name}});
    // The post names the photo without a query; only curl's list spells out name=orig.
    addrs.push_back(media + name + "?name=orig");
  }
  writeRandom(sites.root() + "/media/v.mp4", videoMiB, 9);
  // Two variants are offered but only v.mp4 is written to the media folder, so a fetch that
  // settled on the 832000 one could not reach the expected byte count.
  details.push_back({{"type", "video"},
                     {"video_info",
                      {{"variants",
                        {{{"bitrate", 832000}, {"content_type", "video/mp4"}, {"url", media + "none.mp4"}},
                         {{"bitrate", 2176000}, {"content_type", "video/mp4"}, {"url", media + "v.mp4"}}}}}}});
  addrs.push_back(media + "v.mp4");
  // The stream is a temporary, closed at the end of this statement, so the reply is complete on
  // disk before the first fetch asks for it.
  std::ofstream(tmp.path() + "/synd/tweet-result")
      << Json{{"__typename", "Tweet"},
              {"created_at", "2024-05-01T10:00:00.000Z"},
              {"user", {{"screen_name", "bench"}}},
              {"mediaDetails", details}}
             .dump();
  ::setenv("TARNHOLD_X_SYNDICATION", synd.base().c_str(), 1);
  ::setenv("SSL_CERT_FILE", synd.ca().c_str(), 1);
  // With the default size this is (4 * 8 + 200) << 20 = 243,269,632 bytes, the sum both folders
  // must match exactly.
  const int64_t total = (4 * photoMiB + videoMiB) << 20;
  const std::string post = "https://x.com/bench/status/1234567890123456789";
  const std::string ours = tmp.path() + "/ours", theirs = tmp.path() + "/curl";

  // One curl process takes the addresses one after another. With -f an HTTP error fails instead of
  // saving the error page as a file.
  std::string curlCmd = "curl -s -f";
  for (size_t i = 0; i < addrs.size(); i++)
    curlCmd += " -o " + shellQuote(theirs + "/" + std::to_string(i)) + " " + shellQuote(addrs[i]);

  double bestOurs = 1e9, bestCurl = 1e9;
  bool ok = true;
  for (int round = 0; round < 3 && ok; round++) {
    // Both folders are removed in each round, and curl -o does not create a missing one, so they
    // are made again before the clock starts.
    fs::create_directories(ours);
    fs::create_directories(theirs);
    auto t0 = std::chrono::steady_clock::now();
    try {
      DlCtx ctx;
      int n = xSyndication(ctx, post, ours);
      // Read before the check below, so walking the folder is not charged to the fetch.
      double secs = secondsSince(t0);
      if (n != 5 || folderBytes(ours) != total) {
        std::printf("  ours: %d files, %lld bytes\n", n, static_cast<long long>(folderBytes(ours)));
        ok = false;
      }
      bestOurs = std::min(bestOurs, secs);
    } catch (const apiErr& e) {
      std::printf("  ours: %s %s\n", e.code.c_str(), e.param.c_str());
      ok = false;
    } catch (const std::exception& e) {
      std::printf("  ours: %s\n", e.what());
      ok = false;
    }
    fs::remove_all(ours);  // one copy on the disk at a time
    t0 = std::chrono::steady_clock::now();
    int rc = shellRun(curlCmd);
    double secs = secondsSince(t0);
    // Without --fail-early curl's status speaks for the last transfer, so the byte sum is what
    // catches an earlier one that failed.
    if (rc != 0 || folderBytes(theirs) != total) {
      std::printf("  curl: status %d, %lld bytes\n", rc, static_cast<long long>(folderBytes(theirs)));
      ok = false;
    }
    bestCurl = std::min(bestCurl, secs);
    fs::remove_all(theirs);
  }
  std::printf("one X post, 4 photos of %lld MiB and a %lld MiB video, best of 3\n", static_cast<long long>(photoMiB),
              static_cast<long long>(videoMiB));
  // Times of incomplete fetches would compare different work, so no ratio is printed then.
  if (!th::bench::goal(ok, "both fetches deliver every medium")) return th::bench::goalStatus();
  const double mibs = static_cast<double>(total) / (1 << 20);
  std::printf("  ours: %.3f s (%.0f MiB/s), the post's reply included\n", bestOurs, mibs / bestOurs);
  std::printf("  curl -o: %.3f s (%.0f MiB/s)\n", bestCurl, mibs / bestCurl);
  const double ratio = bestOurs / bestCurl;
  std::printf("  ours/curl %.2f (goal <= 1.1)\n", ratio);
  th::bench::goal(ratio <= 1.1, "ours within 1.1x of curl");
  return th::bench::goalStatus();
}
