// Merges a set-aside tree (2,000 files of 4-256 KiB in 40 folders, on the system disk) onto an
// ext4 image that already holds every tenth of those names, with automountMergeStray, and the
// same tree with cp -a --no-clobber onto a copy of that image made in the same run. Both end
// with sync, which also writes the image files out. Prints ours/cp in seconds. Runs itself in a private mount namespace
// (needs root and loop devices).
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "host/automount.h"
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

std::string rel(int i) { return "f" + std::to_string(i / 50) + "/IMG_" + std::to_string(i) + ".jpg"; }

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (!std::getenv("TH_IN_MNTNS")) {
    execlp("unshare", "unshare", "--mount", "--propagation", "private", "--", "env", "TH_IN_MNTNS=1", argv[0],
           (char*)nullptr);
    std::perror("unshare");
    return 1;
  }
  TempDir work;
  DataDirFixture data;
  const std::string aside = work.path() + "/aside", ours = work.path() + "/ours", ref = work.path() + "/cp",
                    img = work.path() + "/disk.img", img2 = work.path() + "/disk2.img";
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; i++) {
    std::string p = aside + "/" + rel(i);
    fs::create_directories(fs::path(p).parent_path());
    std::string body(4096 + rng() % (252 * 1024), char('a' + i % 26));
    std::ofstream(p, std::ios::binary) << body;
  }
  fs::create_directories(ours);
  fs::create_directories(ref);
  if (sh("truncate -s 1G " + img) != 0 || sh("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + img) != 0 ||
      sh("mount -o loop " + img + " " + ours) != 0) {
    std::printf("bench_automount: cannot mount a loop image\n");
    return 1;
  }
  for (int i = 0; i < 2000; i += 10) {
    std::string p = ours + "/" + rel(i);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << "the disk's own";
  }
  ::umount2(ours.c_str(), 0);
  if (sh("cp --sparse=always " + img + " " + img2) != 0 || sh("mount -o loop " + img + " " + ours) != 0 ||
      sh("mount -o loop " + img2 + " " + ref) != 0) {
    std::printf("bench_automount: cannot mount the images\n");
    return 1;
  }
  sh("sync");
  int copied = 0;
  double a = timed([&] {
    copied = automountMergeStray(aside, ours);
    sh("sync");
  });
  double b = timed([&] { sh("cp -a --no-clobber " + aside + "/. " + ref + "/ && sync"); });
  if (copied != 1800) std::printf("  merged %d files, not 1800\n", copied);
  std::printf("merge of 2,000 set-aside files (4-256 KiB, 40 folders) onto ext4: ours %.2f s, cp -a --no-clobber %.2f s, "
              "ours/cp %.2f (goal <= 1.2)\n",
              a, b, a / b);
  bench::goal(copied == 1800 && a / b <= 1.2, "merge not slower than 1.2 x cp -a --no-clobber");
  ::umount2(ours.c_str(), MNT_DETACH);
  ::umount2(ref.c_str(), MNT_DETACH);
  return bench::goalStatus();
}
