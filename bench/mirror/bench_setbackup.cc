// Writes the settings backup of a data folder of 200 MiB in 5,000 files (half of each file
// random bytes, half text, so that gzip has work of both kinds) and runs
// `tar -czf - -C <data folder> . | cat > /dev/null` over the same folder in the same run. Prints
// ours/tar in seconds (goal <= 1.0), the processor time of both and the peak resident memory of
// this process.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/gzipblocks.h"
#include "base/json.h"
#include "storage/setbackup.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

double timed(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// User and system time of this process or of its waited-for children, in seconds.
double cpuSeconds(int who) {
  struct rusage ru{};
  getrusage(who, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

}  // namespace

int main() {
  DataDirFixture data;
  TempDir out;
  const std::string dir = data.dir().path();
  std::mt19937_64 rng(11);
  const int files = 5000;
  const size_t each = (200u << 20) / files;
  std::string text;
  while (text.size() < each)
    text += "{\"id\":\"d" + std::to_string(text.size()) + "\",\"name\":\"phone\",\"role\":\"guest\"},";
  for (int i = 0; i < files; i++) {
    std::string d = dir + "/albums/p" + std::to_string(i / 250);
    fs::create_directories(d);
    std::string body(each / 2, '\0');
    for (auto& c : body) c = char(rng());
    body.append(text, 0, each - body.size());
    std::ofstream(d + "/f" + std::to_string(i) + ".json", std::ios::binary) << body;
  }
  data.seedState("{}");
  Json rec = Json::object();
  rec["salt"] = b64Encode(randomBytes(16));
  rec["key"] = b64Encode(randomBytes(32));
  std::ofstream(dir + "/mirror-key.json") << rec.dump();

  // Once each to warm the page cache, then timed.
  std::string err = mirrorSaveSettings(out.path());
  if (!err.empty()) {
    std::printf("bench_setbackup: %s\n", err.c_str());
    return 1;
  }
  // Through a pipe: GNU tar reads no file content at all when it sees its archive is /dev/null.
  std::string tar = "tar -czf - -C '" + dir + "' . | cat > /dev/null";
  if (std::system(tar.c_str()) != 0) {
    std::printf("bench_setbackup: tar failed\n");
    return 1;
  }
  // Taken in turns, three rounds; the best time of each counts, since other work on the machine
  // only ever adds to one. The processor time of each is printed beside it.
  double ours = 1e9, theirs = 1e9, oursCpu = 0, tarCpu = 0;
  std::string rounds;
  for (int r = 0; r < 3; r++) {
    double c0 = cpuSeconds(RUSAGE_SELF);
    double a = timed([&] { mirrorSaveSettings(out.path()); });
    double c1 = cpuSeconds(RUSAGE_SELF), k1 = cpuSeconds(RUSAGE_CHILDREN);
    double b = timed([&] { (void)std::system(tar.c_str()); });
    oursCpu += (c1 - c0) / 3;
    tarCpu += (cpuSeconds(RUSAGE_CHILDREN) - k1) / 3;
    ours = std::min(ours, a);
    theirs = std::min(theirs, b);
    rounds += (r ? " " : "") + std::to_string(a / b).substr(0, 4);
  }
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto size = fs::file_size(out.path() + "/tarnhold-settings.thk");
  std::printf("settings backup of 200 MiB in %d files: ours %.2f s (deflate on %u threads, %.2f s of processor), "
              "tar -czf %.2f s (%.2f s of processor), ours/tar %.2f (goal <= 1.0; rounds %s); file %.1f MiB, "
              "peak resident memory %.0f MiB\n",
              files, ours, GzipBlocks::usableCpus(kThkGzipThreads), oursCpu, theirs, tarCpu, ours / theirs,
              rounds.c_str(), double(size) / (1 << 20), double(ru.ru_maxrss) / 1024);
  bench::goal(ours / theirs <= 1.0, "settings backup not slower than tar -czf");
  return bench::goalStatus();
}
