/*
 * Times boomPreview against find piped to wc -l on one tree of small files, then boomRun against
 * rm -rf. The two removals work on separate trees with the same file names and sizes, but only the
 * tree boomRun gets has thumbnails and index entries, so rm -rf has less to do. The preview rounds
 * have to come before the wipe, because they count the tree that it deletes. The first argument
 * sets the number of files (100,000 by default), the second the number of preview rounds (5 by
 * default).
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "files/index.h"
#include "goal.h"
#include "media/cachekey.h"
#include "server/config.h"
#include "support/bench.h"
#include "support/tempdir.h"
#include "vault/boom.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) { return test::shellRun(cmd); }
std::string q(const std::string& s) { return test::shellQuote(s); }

// `files` small files in folders of 100; with `traces`, each gets a thumbnail and an index entry.
void tree(const std::string& dir, int files, bool traces) {
  std::string block(4096, 'x');
  if (traces) idxLoad();
  for (int i = 0; i < files; i++) {
    // File 1234 goes to d1/e12/f1234.jpg: ten e folders to each d folder. Files come in order, so
    // a folder is made just once, at its first file.
    std::string sub = dir + "/d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    const std::string p = sub + "/f" + std::to_string(i) + ".jpg";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sizes run from 100 to 3,099 bytes, which the 4,096-byte block covers.
    if (fd < 0 || ::write(fd, block.data(), 100 + size_t(i % 3000)) < 0) std::exit(1);
    ::close(fd);
    if (!traces) continue;
    struct stat st{};
    ::stat(p.c_str(), &st);
    // The thumbnail's name is derived from the path and the file's stat, so the stat has to follow
    // the write. The thumbnail itself is empty, and its folder must exist already; main creates
    // it.
    int t = ::open((thumbDir("p") + "/" + fileKey(p, st) + "_320.jpg").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (t >= 0) ::close(t);
    auto e = std::make_shared<IdxEntry>();
    e->Path = p;
    e->Name = "f" + std::to_string(i) + ".jpg";
    std::unique_lock l(idx().mu);
    idx().entries[p] = e;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100000;
  test::DataDirFixture data;
  test::TempDir base;
  const std::string root = base.file("p"), copy = base.file("copy");
  fs::create_directories(root);
  fs::create_directories(thumbDir("p"));
  // The device below refers to this user by ID and has the same folder, the root of the tree to be
  // wiped.
  data.seedState(Json{{"base", base.path()},
                      {"users", Json::array({{{"id", "u1"}, {"name", "P"}, {"folder", root}}})}}
                     .dump());
  Device d;
  d.Name = "bench";
  d.Role = "guest";
  d.User = "u1";
  d.Folder = root;
  tree(root, files, true);
  tree(copy, files, false);
  sh("sync");

  // An untimed round of both first, so that each meets the tree in the cache; then rounds
  // taken in turns, so that both meet the same load. The median ratio counts.
  boomPreview(d);
  sh("find " + q(root) + " -xdev ! -type d | wc -l > /dev/null");
  // At least one round, since the median and the range below read from a list that must not be
  // empty.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<double> ratios;
  int64_t counted = files;  // a round that counts otherwise is what is shown
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    Json p = boomPreview(d);
    const double preview = test::secondsSince(t0);
    const int64_t n = p.value("files", int64_t(0));
    if (n != files) counted = n;
    t0 = std::chrono::steady_clock::now();
    sh("find " + q(root) + " -xdev ! -type d | wc -l > /dev/null");
    const double find = test::secondsSince(t0);
    ratios.push_back(preview / find);
    std::printf("  preview %.3f s, find | wc -l %.3f s, ratio %.2f\n", preview, find, preview / find);
  }
  std::sort(ratios.begin(), ratios.end());
  // With 5 rounds this is the third smallest ratio; with an even number, the upper of the two
  // middle ones.
  const double median = ratios[ratios.size() / 2];
  std::printf("preview of %lld files: ours/find %.2f median of %d (%.2f..%.2f) (goal <= 1.2)\n", (long long)counted,
              median, rounds, ratios.front(), ratios.back());
  bench::goal(counted == files, "the preview counts every file");
  bench::goal(median <= 1.2, "preview within 1.2x of find");

  // Each removal starts with the disk's earlier writes done.
  sh("sync");
  auto t = std::chrono::steady_clock::now();
  sh("rm -rf " + q(copy));
  const double rm = test::secondsSince(t);
  // boomRun reports through this job, whose file and failure counts are read after it returns.
  auto job = std::make_shared<boomJob>();
  job->State = "running";
  BoomArm arm;
  arm.Files = true;
  sh("sync");
  t = std::chrono::steady_clock::now();
  boomRun(d, arm, job);
  const double wipe = test::secondsSince(t);
  std::printf("wipe of %lld files with thumbnails and index entries: %.3f s, rm -rf %.3f s, ours/rm %.2f (goal <= 2)\n",
              (long long)job->Files, wipe, rm, wipe / rm);
  bench::goal(job->Files == files && job->Failed == 0, "the wipe deletes every file");
  bench::goal(wipe / rm <= 2.0, "wipe within 2x of rm -rf");
  return bench::goalStatus();
}
