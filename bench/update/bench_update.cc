// Stages a signed update zip of about 120 MiB (BENCH_UPDATE_MB) in a child process: the program is
// a stripped copy of the real binary padded to size, stored in the zip with its signature. The
// reference extracts the same entry with `unzip -p` into sha256sum and into a file that
// `openssl pkeyutl -verify` checks. Prints ours/reference (goal <= 1.5) and the staging process's
// resident memory before staging and at its peak (flat: the program is checked while it is copied
// in pieces, never held whole or mapped; goal: at most 16 MiB more).
// Usage: bench_update [path of the tarnhold binary]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/codec.h"
#include "base/fs.h"
#include "goal.h"
#include "host/update.h"
#include "server/config.h"
#include "support/bench.h"

using namespace th;
using namespace th::test;

namespace {

// A figure of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
long selfStatusKiB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind(field, 0) == 0) return std::atol(l.c_str() + field.size());
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  const char* srcDir = std::getenv("TH_SRC");
  const std::string src = srcDir ? srcDir : ".";
  const int64_t mb = std::getenv("BENCH_UPDATE_MB") ? std::atoll(std::getenv("BENCH_UPDATE_MB")) : 120;
  TempDir tmp;
  const std::string key = src + "/tests/fixtures/update-test-key.pem", dir = tmp.path() + "/z/linux-x64";
  const std::string prog = dir + "/tarnhold", zip = tmp.path() + "/u.zip";
  std::filesystem::create_directories(dir);
  if (shellRun("strip -o " + shellQuote(prog) + " " + shellQuote(binPath())) != 0) return 2;
  {
    auto have = std::filesystem::file_size(prog);
    std::ofstream f(prog, std::ios::binary | std::ios::app);
    std::mt19937_64 rng(5);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); i++) block[i] = char(rng());
    for (int64_t left = (mb << 20) - int64_t(have); left > 0; left -= int64_t(block.size()))
      f.write(block.data(), std::streamsize(std::min<int64_t>(left, int64_t(block.size()))));
  }
  if (shellRun(shellQuote(src + "/scripts/sign-release") + " --sig " + shellQuote(key) + " " + shellQuote(prog) + " " +
               shellQuote(prog + ".sig")) != 0 ||
      shellRun("cd " + shellQuote(tmp.path() + "/z") + " && zip -q -0 -r " + shellQuote(zip) + " linux-x64") != 0)
    return 2;
  const std::string pub = tmp.path() + "/pub.pem", raw = tmp.path() + "/pub.raw";
  shellRun("openssl pkey -in " + shellQuote(key) + " -pubout -out " + shellQuote(pub));
  shellRun("openssl pkey -pubin -in " + shellQuote(pub) + " -outform DER | tail -c 32 > " + shellQuote(raw));
  const std::string pubRaw = th::readFile(raw).data;
  std::filesystem::remove_all(tmp.path() + "/z");

  // Ours: one staging in a child, which reports its resident memory before and its peak.
  struct Mem {
    long before = -1, peak = -1;
  };
  auto stageOnce = [&](Mem* mem) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      settings().dataDir = tmp.path() + "/data";
      std::filesystem::create_directories(settings().dataDir);
      updSetKeyForTest(pubRaw);
      Mem m;
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
      m.before = selfStatusKiB("VmRSS:");
      try {
        stageUpdate(zip);
        m.peak = selfStatusKiB("VmHWM:");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "staging failed: %s\n", e.what());
      }
      (void)!::write(fds[1], &m, sizeof m);
      ::_exit(m.peak < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    Mem m;
    (void)!::read(fds[0], &m, sizeof m);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (mem) *mem = m;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  Mem mem;
  bool ok = true;
  double ours = medianMs([&] { ok = stageOnce(&mem) && ok; }, 3);
  const std::string ext = tmp.path() + "/ext";
  double ref = medianMs([&] {
    shellRun("unzip -p " + shellQuote(zip) + " linux-x64/tarnhold | tee " + shellQuote(ext) + " | sha256sum > /dev/null");
    shellRun("unzip -p " + shellQuote(zip) + " linux-x64/tarnhold.sig | base64 -d > " + shellQuote(ext + ".sig"));
    shellRun("openssl pkeyutl -verify -pubin -inkey " + shellQuote(pub) + " -rawin -in " + shellQuote(ext) + " -sigfile " +
             shellQuote(ext + ".sig") + " > /dev/null");
  }, 3);
  std::printf("stage a %lld MiB signed zip: ours %.0f ms, unzip | sha256sum + openssl verify %.0f ms\n", (long long)mb,
              ours, ref);
  std::printf("ratio ours/reference: %.2f (goal <= 1.50)\n", ours / ref);
  const double grew = double(mem.peak - mem.before) / 1024;
  std::printf("staging process resident memory: %.1f MiB before, peak %.1f MiB while staging (+%.1f MiB; program %lld MiB)\n",
              double(mem.before) / 1024, double(mem.peak) / 1024, grew, (long long)mb);
  th::bench::goal(ours / ref <= 1.5, "staging within 1.5x of the reference");
  th::bench::goal(grew <= 16, "staging holds no whole program: resident memory grows by at most 16 MiB");
  return ok ? th::bench::goalStatus() : 1;
}
