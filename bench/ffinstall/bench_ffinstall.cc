// One ffmpeg install from a 100 MiB .tar.xz (this machine's ffmpeg beside 100 MiB that xz cannot
// shrink) served by python's http.server on 127.0.0.1: installFFFrom (download with the SHA-256
// taken on the way, unpack with tar, run -version, put in place) against `curl -o` of the same
// address piped through sha256sum and then `tar -xJf` of the file, in the same run, best of three
// each. Prints ours/reference (goal at most 1.1) and how much the peak resident memory of this
// process grew during our installs (flat: the body passes in 256 KiB pieces, nothing is held
// whole). BENCH_FF_MIB sets the padding (default 100).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/spawn.h"
#include "goal.h"
#include "host/ffinstall.h"
#include "server/config.h"
#include "support/bench.h"
#include "support/proc.h"
#include "support/tempdir.h"

using namespace th;
using namespace th::test;

int main() {
  if (!isRegularPath("/usr/bin/ffmpeg")) {
    std::printf("ffinstall bench skipped: no /usr/bin/ffmpeg\n");
    return 0;
  }
  const long mib = std::getenv("BENCH_FF_MIB") ? std::atol(std::getenv("BENCH_FF_MIB")) : 100;
  TempDir tmp;
  const std::string site = tmp.file("site"), src = tmp.file("src/ffmpeg-x/bin");
  mkdirAll(src, 0755);
  mkdirAll(site, 0755);
  if (shellRun("cp /usr/bin/ffmpeg " + shellQuote(src) + " && head -c " + std::to_string(mib) +
               "M /dev/urandom > " + shellQuote(tmp.file("src/ffmpeg-x/pad")) + " && XZ_OPT='-0 -T2' tar -cJf " +
               shellQuote(site + "/ff.tar.xz") + " -C " + shellQuote(tmp.file("src")) + " ffmpeg-x") != 0) {
    std::printf("ffinstall bench: cannot make the archive\n");
    return 1;
  }
  // The digest through sha256sum: reading the archive here would set this process's peak.
  std::string digest;
  if (FILE* p = ::popen(("sha256sum " + shellQuote(site + "/ff.tar.xz")).c_str(), "r")) {
    char hex[65] = {};
    if (std::fread(hex, 1, 64, p) == 64) digest = hex;
    ::pclose(p);
  }
  const int port = freePort();
  std::string err;
  auto server = Child::start({.argv = {"python3", "-m", "http.server", "-b", "127.0.0.1", "-d", site,
                                       std::to_string(port)}},
                             &err);
  if (!server) {
    std::printf("ffinstall bench: no server: %s\n", err.c_str());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ff.tar.xz";
  for (int i = 0; i < 200 && shellRun("curl -sfo /dev/null " + shellQuote(url)) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  settings().dataDir = tmp.file("data");
  mkdirAll(settings().dataDir, 0755);
  const long before = peakKiB(::getpid());
  std::printf("ffinstall: peak resident memory before the installs %ld KiB\n", before);
  double ours = 1e9, ref = 1e9;
  for (int r = 0; r < 3; r++) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      installFFFrom({url, digest});
    } catch (const std::exception& e) {
      std::printf("ffinstall bench: install failed: %s\n", e.what());
      server->killGroup();
      server->wait();
      return 1;
    }
    ours = std::min(ours, secondsSince(t0));
    const std::string out = tmp.file("ref");
    shellRun("rm -rf " + shellQuote(out) + " && mkdir " + shellQuote(out));
    t0 = std::chrono::steady_clock::now();
    const int rc = shellRun("curl -sf " + shellQuote(url) + " | tee " + shellQuote(out + "/pkg") +
                            " | sha256sum > /dev/null && tar -xJf " + shellQuote(out + "/pkg") + " -C " + shellQuote(out));
    if (rc == 0) ref = std::min(ref, secondsSince(t0));
  }
  const long grew = peakKiB(::getpid()) - before;
  server->killGroup();
  server->wait();
  std::printf("ffinstall: %ld MiB archive: ours %.2f s, curl | sha256sum + tar -xJf %.2f s, ours/reference %.2f (goal <= 1.1)\n",
              mib, ours, ref, ours / ref);
  bench::goal(ours / ref <= 1.1, "ffinstall ours/reference <= 1.1");
  std::printf("ffinstall: peak resident memory grew by %ld KiB during the installs\n", grew);
  return bench::goalStatus();
}
