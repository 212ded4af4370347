// Writes the settings backup of a data folder of 200 MiB in 5,000 files (half of each file
// random bytes, half text, so that gzip has work of both kinds) and runs
// `tar -czf - -C <data folder> . | cat > /dev/null` over the same folder in the same run. Prints
// ours/tar in seconds (goal <= 1.0) and the peak resident memory of this process.
#include <sys/resource.h>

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
  double ours = timed([&] { mirrorSaveSettings(out.path()); });
  double theirs = timed([&] { (void)std::system(tar.c_str()); });
  struct rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto size = fs::file_size(out.path() + "/tarnhold-settings.thk");
  std::printf("settings backup of 200 MiB in %d files: ours %.2f s, tar -czf %.2f s, ours/tar %.2f (goal <= 1.0); "
              "file %.1f MiB, peak resident memory %.0f MiB\n",
              files, ours, theirs, ours / theirs, double(size) / (1 << 20), double(ru.ru_maxrss) / 1024);
  bench::goal(ours / theirs <= 1.0, "settings backup not slower than tar -czf");
  return bench::goalStatus();
}
