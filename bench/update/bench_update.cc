// Stages a signed update zip of about 120 MiB (BENCH_UPDATE_MB) in a child process: the program is
// a stripped copy of the real binary padded to size, stored in the zip with its signature. The
// reference extracts the same entry with `unzip -p` into sha256sum and into a file that
// `openssl pkeyutl -verify` checks. Prints ours/reference (goal <= 1.5) and the staging process's
// peak resident memory (flat: the program is streamed and mapped, never held whole).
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

long selfPeakKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind("VmHWM:", 0) == 0) return std::atol(l.c_str() + 6);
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

  // Ours: one staging in a child, which reports its peak resident memory.
  auto stageOnce = [&](long* peak) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      settings().dataDir = tmp.path() + "/data";
      std::filesystem::create_directories(settings().dataDir);
      updSetKeyForTest(pubRaw);
      long p = -1;
      try {
        stageUpdate(zip);
        p = selfPeakKiB();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "staging failed: %s\n", e.what());
      }
      (void)!::write(fds[1], &p, sizeof p);
      ::_exit(p < 0 ? 1 : 0);
    }
    ::close(fds[1]);
    long p = -1;
    (void)!::read(fds[0], &p, sizeof p);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (peak) *peak = p;
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  long peak = -1;
  bool ok = true;
  double ours = medianMs([&] { ok = stageOnce(&peak) && ok; }, 3);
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
  std::printf("staging process peak resident memory: %.1f MiB (program %lld MiB)\n", double(peak) / 1024, (long long)mb);
  th::bench::goal(ours / ref <= 1.5, "staging within 1.5x of the reference");
  return ok ? th::bench::goalStatus() : 1;
}
