// getSysInfo and one sampler pass, in process, against `cat /proc/stat /proc/diskstats
// /proc/meminfo /proc/mounts > /dev/null` run the same number of times; and the processor
// share the sampler costs at one pass every 2 s.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/fs.h"
#include "goal.h"
#include "host/sysinfo.h"

// Handed to posix_spawn, so that cat runs with this process's environment.
extern char** environ;

using namespace th;

namespace {

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User plus system time of this process with all its threads. RUSAGE_SELF leaves out child
// processes.
double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Starts cat without a shell and waits for its end, so each call bears the full cost of one
// process. The file action opens /dev/null as descriptor 1 in the child only; the benchmark's own
// output is untouched.
void catOnce() {
  char prog[] = "/bin/cat", a[] = "/proc/stat", b[] = "/proc/diskstats", c[] = "/proc/meminfo", d[] = "/proc/mounts";
  char* argv[] = {prog, a, b, c, d, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, prog, &fa, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
}

// An unreadable file becomes nullopt, which keeps it distinct from an empty one.
std::optional<std::string> text(const char* p) {
  ReadResult r = readFile(p);
  if (!r.ok()) return std::nullopt;
  return std::move(r.data);
}

}  // namespace

int main(int argc, char** argv) {
  // The count must be above zero, since the averages divide by it.
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  getSysInfo();  // the ffmpeg search and first reads

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) getSysInfo();
  const double ours = seconds(t0);

  LoadSampler s;
  double c0 = cpuSeconds();
  t0 = std::chrono::steady_clock::now();
  // Reading the two files is part of the pass. The last argument moves on by 2000 each time,
  // matching the 2 s spacing without any waiting.
  for (int i = 0; i < n; i++) s.pass(text("/proc/stat"), text("/proc/diskstats"), i * 2000);
  const double pass = seconds(t0), passCpu = cpuSeconds() - c0;

  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) catOnce();
  const double cat = seconds(t0);

  std::printf("getSysInfo ×%d: %.3f s (%.1f µs each); cat of the four files ×%d: %.3f s; ours/cat %.3f\n", n, ours,
              ours * 1e6 / n, n, cat, ours / cat);
  std::printf("sampler pass ×%d: %.3f s (%.1f µs each); pass/cat %.3f\n", n, pass, pass * 1e6 / n, pass / cat);
  // Processor seconds per pass, spread over the 2 s between passes: 100 µs a pass gives 0.00005,
  // printed as 0.005 %. The goal of 0.001 allows 2 ms.
  const double share = passCpu / n / 2.0;
  std::printf("sampler processor share at one pass per 2 s: %.5f %%\n", share * 100);
  bench::goal(share < 0.001, "the sampler costs under 0.1 % of one processor");
  bench::goal(ours / cat < 1, "getSysInfo costs less than cat reading the same files");
  return bench::goalStatus();
}
