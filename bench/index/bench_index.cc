// Writes a tree of small files (300,000 in 3,000 folders by default), runs a first indexer
// pass over it, then times passes that find nothing changed against
// `find <root> -printf '%s %T@\n'` over the same tree in the same run.
// Usage: bench_index [files] [folders]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <shared_mutex>
#include <string>
#include <vector>

#include "files/index.h"
#include "files/indexer.h"
#include "server/state.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {

double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in their order. It must not
// be empty; five samples give index 2, the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F> double timed(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return ms(std::chrono::steady_clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 300000;
  const int folders = argc > 2 ? std::atoi(argv[2]) : 3000;
  test::DataDirFixture data;
  const std::string root = data.file("root");
  ::mkdir(root.c_str(), 0755);
  const std::string pad(64, 'x');
  for (int d = 0; d < folders; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    // Stepping by the folder count puts file f in folder f % folders, so each number is written
    // exactly once. With the defaults, d0 gets files 0, 3000, 6000 and so on, 100 in all.
    for (int f = d; f < files; f += folders) {
      std::string p = dir + "/file" + std::to_string(f) + ".dat";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 1;
      // Sizes run from 0 to 63 bytes, so the write stays within the 64 bytes of pad. File 64 is
      // empty again, and its write returns 0, which is not a failure.
      if (::write(fd, pad.data(), size_t(f % 64)) < 0) return 1;
      ::close(fd);
    }
  }
  idxResetForTest();
  mutate([&](State& s) { s.Base = root; });

  double first = timed([] { idxUpdate(); });
  size_t n;
  {
    // The inner block releases the shared lock before idxUpdate is called again below.
    std::shared_lock l(idx().mu);
    n = idx().entries.size();
  }
  std::printf("files %d in %d folders; first pass %.0f ms, %zu entries\n", files, folders, first, n);

  const std::string cmd = "find '" + root + "' -printf '%s %T@\\n' >/dev/null";
  std::vector<double> ours, find;
  // The two sides take turns, so a change in the machine's load falls on both.
  for (int r = 0; r < 5; ++r) {
    ours.push_back(timed([] { idxUpdate(); }));
    find.push_back(timed([&] {
      if (std::system(cmd.c_str()) != 0) std::exit(1);
    }));
  }
  std::printf("unchanged pass %.0f ms | find %.0f ms | ratio %.2f (target <= 1.5)\n", median(ours), median(find),
              median(ours) / median(find));
  th::bench::goal(median(ours) <= 1.5 * median(find), "unchanged index pass <= 1.5x find");
  return th::bench::goalStatus();
}
