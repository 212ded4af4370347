// Copies tree A (20,000 files of 1-64 KiB) and tree B (20 files of 100 MiB) from a tmpfs to an
// empty ext4 image with the second copy's pass, and the same tree with rsync -a --fsync to
// another empty image of the same size (cp -a to a third, for information); then passes over
// the unchanged tree against a second rsync -a. Prints ours/rsync in seconds for the four.
// Before the first pass, the first status request of the storage page (its size estimate
// still cold) against du -sb of the same tree, and a warm status request after it.
// Runs itself in a private mount namespace (needs root and loop devices).
// BENCH_MIRROR_SCALE (default 1) divides the number of files of A and the size of B's files;
// BENCH_MIRROR_ONLY=A or B runs one tree. The images are initialised in full when made, so that
// no background initialisation of the file system slows the first copier.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/clock.h"
#include "server/state.h"
#include "storage/mirror.h"
#include "storage/mirrorapi.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

double timed(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A fresh empty ext4 image of `gb` GiB mounted on dir.
bool freshDisk(const std::string& work, const std::string& dir, int gb) {
  static int n = 0;
  std::string img = work + "/img" + std::to_string(n++);
  fs::create_directories(dir);
  return sh("truncate -s " + std::to_string(gb) + "G " + img) == 0 && sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + img) == 0 &&
         sh("mount -o loop " + img + " " + dir) == 0;
}

void dropDisk(const std::string& dir) { ::umount2(dir.c_str(), MNT_DETACH); }

void makeTree(const std::string& root, bool big, int scale) {
  std::mt19937 rng(7);
  if (!big) {
    int files = 20000 / scale;
    for (int i = 0; i < files; i++) {
      std::string d = root + "/a" + std::to_string(i / 500) + "/s" + std::to_string(i % 7);
      fs::create_directories(d);
      std::string body(1024 + rng() % (63 * 1024), char('a' + i % 26));
      std::ofstream(d + "/f" + std::to_string(i) + ".jpg", std::ios::binary) << body;
    }
  } else {
    std::string chunk(1 << 20, 'b');
    fs::create_directories(root + "/movies");
    for (int i = 0; i < 20; i++) {
      std::ofstream f(root + "/movies/m" + std::to_string(i) + ".mp4", std::ios::binary);
      for (int m = 0; m < 100 / scale; m++) {
        chunk[0] = char(i);
        f.write(chunk.data(), chunk.size());
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("TH_IN_MNTNS")) {
    execlp("unshare", "unshare", "--mount", "--propagation", "private", "--", "env", "TH_IN_MNTNS=1", argv[0],
           (char*)nullptr);
    std::perror("unshare");
    return 1;
  }
  int scale = 1;
  if (const char* s = std::getenv("BENCH_MIRROR_SCALE")) scale = std::max(1, std::atoi(s));
  if (sh("command -v rsync") != 0) {
    std::printf("bench_mirror: rsync is missing\n");
    return 1;
  }
  TempDir work;
  DataDirFixture data;
  const std::string src = work.path() + "/src", dest = work.path() + "/dest", ref = work.path() + "/ref",
                    cpd = work.path() + "/cp";
  fs::create_directories(src);
  if (sh("mount -t tmpfs -o size=3G tmpfs " + src) != 0) {
    std::printf("bench_mirror: cannot mount a tmpfs\n");
    return 1;
  }
  const char* only = std::getenv("BENCH_MIRROR_ONLY");
  bool statusTimed = false;
  for (bool big : {false, true}) {
    if (only && std::string(only) != (big ? "B" : "A")) continue;
    const char* name = big ? "B (20 files of 100 MiB)" : "A (20,000 files of 1-64 KiB)";
    const std::string root = src + (big ? "/B" : "/A");
    makeTree(root, big, scale);
    const int gb = 4;
    if (!freshDisk(work.path(), dest, gb) || !freshDisk(work.path(), ref, gb) || !freshDisk(work.path(), cpd, gb)) {
      std::printf("bench_mirror: cannot mount loop images\n");
      return 1;
    }
    data.seedState(Json{{"base", root}, {"lang", "en"}, {"mirror", {{"dest", dest}}}}.dump());
    sh("sync");
    if (!statusTimed) {
      // The size estimate is kept for 10 minutes, so only the first tree sees it cold.
      statusTimed = true;
      double cold = timed([] { mirrorStatus(); });
      double du = timed([&] { sh("du -sb " + root); });
      double warm = timed([] { mirrorStatus(); });
      std::printf("tree %s, first status: ours %.3f s, du -sb %.3f s, ours/du %.2f (goal <= 1.0); warm status %.1f ms\n",
                  name, cold, du, cold / du, warm * 1000);
      bench::goal(cold / du <= 1.0, "first status not slower than du -sb");
    }
    double ours = timed([] { mirrorRun(); });
    double rs = timed([&] { sh("rsync -a --fsync " + root + "/ " + ref + "/"); });
    double cp = timed([&] { sh("cp -a " + root + "/. " + cpd + "/ && sync -f " + cpd); });
    if (stateResetForTest(), LoadState()->Mirror.value("lastOk", 0) == 0) std::printf("  the pass did not finish\n");
    std::printf("tree %s, first copy: ours %.2f s, rsync -a --fsync %.2f s, ours/rsync %.2f (goal <= 1.0); cp -a + sync %.2f s\n",
                name, ours, rs, ours / rs, cp);
    bench::goal(ours / rs <= 1.0, "first copy not slower than rsync -a --fsync");
    double ours2 = timed([] { mirrorRun(); });
    double rs2 = timed([&] { sh("rsync -a " + root + "/ " + ref + "/"); });
    std::printf("tree %s, unchanged: ours %.2f s, rsync -a %.2f s, ours/rsync %.2f (goal <= 1.0)\n", name, ours2, rs2,
                ours2 / rs2);
    bench::goal(ours2 / rs2 <= 1.0, "unchanged pass not slower than rsync -a");
    std::fflush(stdout);
    dropDisk(dest);
    dropDisk(ref);
    dropDisk(cpd);
    fs::remove_all(root);
  }
  dropDisk(src);
  return bench::goalStatus();
}
