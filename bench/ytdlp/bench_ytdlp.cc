// One yt-dlp fetch of a 30 MiB file served by python's http.server on 127.0.0.1: fetchYtdlp (the
// checksum list and its signature, gpgv against a keyring of the release key, the file with its
// SHA-256 taken on the way, the move over tools/yt-dlp) against `curl -o` of the file, the list
// and the signature, `sha256sum -c` and `gpgv` of the same files, in the same run, best of three
// each. Prints ours/reference (goal at most 1.2). BENCH_YTDLP_MIB sets the size (default 30).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/process.h"
#include "base/spawn.h"
#include "downloads/social.h"
#include "goal.h"
#include "server/config.h"
#include "support/bench.h"
#include "support/proc.h"
#include "support/tempdir.h"

using namespace th;
using namespace th::test;

int main() {
  if (lookPath("gpg").empty() || lookPath("gpgv").empty()) {
    std::printf("ytdlp bench skipped: needs gpg and gpgv\n");
    return 0;
  }
  const long mib = std::getenv("BENCH_YTDLP_MIB") ? std::atol(std::getenv("BENCH_YTDLP_MIB")) : 30;
  TempDir tmp;
  // The folders under the site mirror the path in the release URL below, since http.server maps
  // request paths straight onto directories.
  const std::string home = tmp.file("gpg"), site = tmp.file("site"),
                    rel = site + "/yt-dlp/yt-dlp/releases/latest/download";
  // gpg warns about a home directory that others can read.
  mkdirAll(home, 0700);
  mkdirAll(rel, 0755);
  const std::string g = "gpg --batch --homedir " + shellQuote(home) + " ";
  const std::string file = rel + "/yt-dlp_musllinux", sums = rel + "/SHA2-256SUMS";
  // The order matters: the key before its exports, the file before its checksum, the list before
  // its signature; the first failure ends the chain. The key is exported twice, armored for
  // fetchYtdlp and binary because gpgv reads a binary keyring. The empty passphrase lets batch
  // signing run without a prompt, and the cd makes the list hold a bare file name, which sha256sum
  // -c later finds in another folder.
  if (shellRun(g + "--passphrase '' --quick-gen-key 'Bench <b@example.invalid>' ed25519 sign never 2>/dev/null") != 0 ||
      shellRun(g + "--armor --export > " + shellQuote(tmp.file("key.asc"))) != 0 ||
      shellRun(g + "--export > " + shellQuote(tmp.file("key.gpg"))) != 0 ||
      shellRun("head -c " + std::to_string(mib) + "M /dev/urandom > " + shellQuote(file)) != 0 ||
      shellRun("cd " + shellQuote(rel) + " && sha256sum yt-dlp_musllinux > SHA2-256SUMS") != 0 ||
      shellRun(g + "--detach-sign -o " + shellQuote(sums + ".sig") + " " + shellQuote(sums)) != 0) {
    std::printf("ytdlp bench: cannot make the release\n");
    return 1;
  }
  // Signing starts a gpg-agent for this home that would otherwise outlive the command.
  shellRun("gpgconf --homedir " + shellQuote(home) + " --kill all");
  const int port = freePort();
  std::string err;
  auto server = Child::start({.argv = {"python3", "-m", "http.server", "-b", "127.0.0.1", "-d", site,
                                       std::to_string(port)}},
                             &err);
  if (!server) {
    std::printf("ytdlp bench: no server: %s\n", err.c_str());
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port),
                    url = base + "/yt-dlp/yt-dlp/releases/latest/download/";
  // Python needs a moment before it listens, so the list is requested up to 200 times with 50 ms
  // between tries, about 10 s of waiting at most besides curl's own time.
  for (int i = 0; i < 200 && shellRun("curl -sfo /dev/null " + shellQuote(url + "SHA2-256SUMS")) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  ::setenv("TARNHOLD_YTDLP_SITE", base.c_str(), 1);
  ::setenv("TARNHOLD_YTDLP_KEY", tmp.file("key.asc").c_str(), 1);
  settings().dataDir = tmp.file("data");
  mkdirAll(settings().dataDir, 0755);
  double ours = 1e9, ref = 1e9;
  const std::string out = tmp.file("ref");
  mkdirAll(out, 0755);
  for (int r = 0; r < 3; r++) {
    auto t0 = std::chrono::steady_clock::now();
    // An empty string means success; on an error the server is stopped and reaped before leaving.
    if (std::string e = fetchYtdlp(); !e.empty()) {
      std::printf("ytdlp bench: fetch failed: %s\n", e.c_str());
      server->killGroup();
      server->wait();
      return 1;
    }
    ours = std::min(ours, secondsSince(t0));
    t0 = std::chrono::steady_clock::now();
    const std::string q = shellQuote(out);
    // The list is verified before the big file is requested, and any failing step stops the rest.
    // Here the hash is a separate pass over the finished download. The folder is kept between
    // rounds, but curl -o overwrites, so each round transfers everything again.
    const int rc = shellRun("cd " + q + " && curl -sfo SHA2-256SUMS " + shellQuote(url + "SHA2-256SUMS") +
                            " && curl -sfo SHA2-256SUMS.sig " + shellQuote(url + "SHA2-256SUMS.sig") +
                            " && gpgv --keyring " + shellQuote(tmp.file("key.gpg")) +
                            " SHA2-256SUMS.sig SHA2-256SUMS 2>/dev/null && curl -sfo yt-dlp_musllinux " +
                            shellQuote(url + "yt-dlp_musllinux") + " && sha256sum -c --quiet SHA2-256SUMS");
    if (rc == 0) ref = std::min(ref, secondsSince(t0));
  }
  server->killGroup();
  server->wait();
  // The two best times may come from different rounds. For example 0.33 s against 0.30 s gives
  // 1.10, within the goal.
  std::printf("ytdlp: %ld MiB file: ours %.3f s, curl + gpgv + sha256sum -c %.3f s, ours/reference %.2f (goal <= 1.2)\n",
              mib, ours, ref, ours / ref);
  bench::goal(ours / ref <= 1.2, "ytdlp ours/reference <= 1.2");
  return bench::goalStatus();
}
