// Lists one warm folder of 3,000 entries with getListing in process and with GET /rapi/list
// of the real server over loopback, against `find <folder> -maxdepth 1 -printf '%y %s %T@ %f\n'`
// (one directory read and one stat per entry), and prints ours/find for both.
// Usage: bench_list [path of the tarnhold binary]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "files/roots.h"
#include "server/config.h"
#include "server/state.h"
#include "support/bench.h"
#include "goal.h"

using namespace th;
using namespace th::test;

namespace {

constexpr int kEntries = 3000, kRounds = 40;

// The best of kRounds warm runs, in seconds.
template <class F>
double best(F&& f) {
  double b = 1e9;
  for (int i = 0; i < kRounds; i++) {
    auto t = std::chrono::steady_clock::now();
    f();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  TempDir tmp;
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner", dir = root + "/many";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kEntries; i++) {
    std::string n = dir + "/IMG_" + std::to_string(100000 + i);
    if (i % 10 == 0) std::filesystem::create_directory(n);
    else std::ofstream(n + ".jpg") << "photo " << i;
  }
  settings().dataDir = data;

  Client http;
  auto srv = startOwnerServer(data, tmp.path(), root, http);
  const std::string q = "/rapi/list?path=" + http::queryEscape(dir);
  size_t bytes = 0;
  const double round = best([&] { bytes = http.get(q).body.size(); });

  size_t got = 0;
  const double inproc = best([&] { got = getListing(dir).Items.size(); });
  const std::string cmd = "find '" + dir + "' -maxdepth 1 -printf '%y %s %T@ %f\\n' > /dev/null";
  const double find = best([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  });

  std::printf("list %d entries (%zu listed, %zu bytes of JSON): getListing %.2f ms, GET /rapi/list %.2f ms, find %.2f ms\n",
              kEntries, got, bytes, inproc * 1e3, round * 1e3, find * 1e3);
  std::printf("ratio getListing/find: %.2f (target <= 1.2)\n", inproc / find);
  std::printf("ratio GET /rapi/list/find: %.2f (target <= 2)\n", round / find);
  th::bench::goal(inproc <= 1.2 * find, "getListing <= 1.2x find");
  th::bench::goal(round <= 2 * find, "GET /rapi/list <= 2x find");
  return got == size_t(kEntries) ? th::bench::goalStatus() : 1;
}
