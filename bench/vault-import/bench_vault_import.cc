#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "goal.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "vault/imports.h"
#include "vault/keys.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) { return test::shellRun(cmd); }
std::string q(const std::string& s) { return test::shellQuote(s); }

// User and system CPU seconds of the finished children.
double childCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the last copyAndRemove: on a machine shared with other work the wall times
// follow the disk's other users, the CPU times much less.
double refCpu = 0;

// The reference: copy `from` beside itself, then remove the source; seconds. The copy is
// left at `to` for the move being measured.
double copyAndRemove(const std::string& from, const std::string& to) {
  auto t = std::chrono::steady_clock::now();
  double c = childCpu();
  if (sh("cp -a " + q(from) + " " + q(to) + " && sync -f " + q(to) + " && rm -r " + q(from)) != 0) return -1;
  refCpu = childCpu() - c;
  return test::secondsSince(t);
}

void tree(const std::string& dir, int files) {
  std::string block = randomBytes(4096);
  for (int i = 0; i < files; i++) {
    std::string sub = dir + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    int fd = ::open((sub + "/f" + std::to_string(i) + ".jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, block.data(), 1000 + size_t(i % 3000)) < 0) std::exit(1);
    ::close(fd);
  }
}

void cache(const std::string& data, int entries) {
  const std::string p = data + "/thumbs/p";
  fs::create_directories(p);
  for (int i = 0; i < entries; i++) {
    char name[64];
    std::snprintf(name, sizeof name, "/%024x_320.jpg", i * 2654435761u);
    int fd = ::open((p + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t bigMiB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int entries = argc > 3 ? std::atoi(argv[3]) : 100000;
  // Tree moves per cache size: the disk is shared, so each side's best of these counts.
  const int tries = std::max(1, argc > 4 ? std::atoi(argv[4]) : 3);
  test::DataDirFixture data;
  test::TempDir base;
  // One person per measurement, so that each starts with an empty vault index.
  Json users = Json::array();
  for (int i = 0; i < 1 + 2 * tries; i++) {
    fs::create_directories(base.file("p" + std::to_string(i)));
    users.push_back({{"id", "u" + std::to_string(i)}, {"name", "P" + std::to_string(i)},
                     {"folder", base.file("p" + std::to_string(i))}, {"canUpload", true}});
  }
  data.seedState(Json{{"base", base.path()}, {"users", users}}.dump());
  auto person = [&](int i, Device& d) {
    d.Name = "bench";
    d.Role = "guest";
    d.User = "u" + std::to_string(i);
    d.Folder = base.file("p" + std::to_string(i));
    d.CanUpload = true;
    return vSessionFor(d.User, vaultCreateIter(d, "24681357", 1000).token);
  };
  Device d;
  auto s = person(0, d);
  std::string root = d.Folder;

  // One large file.
  const std::string big = root + "/big.bin", bigCopy = root + "/big-copy.bin";
  if (sh("head -c " + std::to_string(bigMiB << 20) + " /dev/urandom > " + q(big)) != 0) return 1;
  double refBig = copyAndRemove(big, bigCopy);
  sh("sync");
  auto t = std::chrono::steady_clock::now();
  if (vaultImport(d, s, bigCopy, "", 0) != 1) return 1;
  double oursBig = test::secondsSince(t);
  const double mb = double(bigMiB << 20) / 1e6;
  std::printf("%lld MiB file: move into the vault %.0f MB/s, cp -a + rm %.0f MB/s\n", (long long)bigMiB,
              mb / oursBig, mb / refBig);
  double ratio = refBig / oursBig;
  std::printf("big file ours/cp %.2f (goal >= 0.8)\n", ratio);
  bench::goal(ratio >= 0.8, "big file at 0.8 of the copy's throughput");

  // A tree of small files beside a small and a large thumbnail cache, the two taken in turn
  // (each made once, and renamed into place for its moves) so that a busy spell of the shared
  // disk falls on both: per cache size the best files per second of each side and the least
  // CPU a file, over `tries` moves.
  double perSec[2] = {0, 0}, refPerSec[2] = {0, 0}, cpuPer[2] = {1e9, 1e9}, refCpuPer[2] = {1e9, 1e9};
  const std::string thumbs = data.file("thumbs");
  for (int round = 0; round < 2; round++) {
    fs::remove_all(thumbs);
    cache(data.dir().path(), round == 0 ? entries / 100 : entries);
    fs::rename(thumbs, thumbs + std::to_string(round));
  }
  for (int k = 0; k < tries; k++) {
    for (int round = 0; round < 2; round++) {
      const int cached = round == 0 ? entries / 100 : entries;
      fs::rename(thumbs + std::to_string(round), thumbs);
      s = person(1 + round * tries + k, d);
      root = d.Folder;
      const std::string src = root + "/tree", copy = src + "-copy";
      tree(src, files);
      sh("sync");
      double ref = copyAndRemove(src, copy);
      // What rm left for the disk to write is not the move's to wait for.
      sh("sync");
      t = std::chrono::steady_clock::now();
      double cpu = test::cpuSeconds();
      int64_t n = vaultImport(d, s, copy, "", 0);
      double ours = test::secondsSince(t);
      cpu = test::cpuSeconds() - cpu;
      if (n != files) return 1;
      std::printf("  %d cached, move %d: %.0f files/s, cp -a + rm %.0f files/s\n", cached, k + 1, files / ours,
                  files / ref);
      perSec[round] = std::max(perSec[round], files / ours);
      refPerSec[round] = std::max(refPerSec[round], files / ref);
      cpuPer[round] = std::min(cpuPer[round], cpu / files);
      refCpuPer[round] = std::min(refCpuPer[round], refCpu / files);
      fs::rename(thumbs, thumbs + std::to_string(round));
    }
  }
  for (int round = 0; round < 2; round++) {
    const int cached = round == 0 ? entries / 100 : entries;
    const double ratio = perSec[round] / refPerSec[round];
    std::printf("%d files, %d cached thumbnails, best of %d: move %.0f files/s, cp -a + rm %.0f files/s, "
                "ours/cp %.2f\n",
                files, cached, tries, perSec[round], refPerSec[round], ratio);
    std::printf("  CPU: move %.0f us a file, cp -a + rm %.0f us a file, ours/cp %.2f\n", cpuPer[round] * 1e6,
                refCpuPer[round] * 1e6, refCpuPer[round] / cpuPer[round]);
    if (round == 1) bench::goal(ratio >= 0.5, "tree at 0.5 of the copy's files per second");
  }
  std::printf("CPU a file with %d cached / with %d cached: %.2f\n", entries / 100, entries, cpuPer[0] / cpuPer[1]);
  double flat = perSec[1] / perSec[0];
  std::printf("files/s with %d cached / with %d cached: %.2f (goal >= 0.8: flat in the cache size)\n", entries,
              entries / 100, flat);
  bench::goal(flat >= 0.8, "flat in the size of the thumbnail cache");
  return bench::goalStatus();
}
