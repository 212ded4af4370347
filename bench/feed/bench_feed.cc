// One online update check of the real server against nginx on loopback over TLS (a test CA):
// the signed list and its signature, the download of a signed package of about 120 MiB
// (BENCH_FEED_MB) with its SHA-256 on the fly, and the staging (the program's signature checked,
// its version run). The reference in the same run is `curl -o` of the same three files, then
// `sha256sum` of the package and `openssl pkeyutl -verify` of the list's signature and of a
// signature over the package (standing for the program's own check). Prints ours/reference
// (goal <= 1.5) and the server's peak resident memory before and after the checks (flat: the
// package is streamed to disk, never held whole).
// Usage: bench_feed [path of the tarnhold binary]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "goal.h"
#include "shell.h"
#include "support/bench.h"
#include "vlm/nginx_site.h"

using namespace th;
using namespace th::test;

namespace {

const std::string kVersion = "2026.12.01-400";

// The stripped binary stamped with kVersion, padded with random bytes to `mb` MiB.
bool makeProgram(const std::string& src, const std::string& prog, int64_t mb) {
  if (shellRun("strip -o " + shellQuote(prog + ".plain") + " " + shellQuote(binPath())) != 0 ||
      shellRun(shellQuote(src + "/scripts/stamp-version") + " " + shellQuote(prog + ".plain") + " " + shellQuote(prog) +
               " " + kVersion) != 0)
    return false;
  std::filesystem::remove(prog + ".plain");
  auto have = int64_t(std::filesystem::file_size(prog));
  std::ofstream f(prog, std::ios::binary | std::ios::app);
  std::mt19937_64 rng(7);
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = char(rng());
  for (int64_t left = (mb << 20) - have; left > 0; left -= int64_t(block.size()))
    f.write(block.data(), std::streamsize(std::min<int64_t>(left, int64_t(block.size()))));
  return bool(f);
}

// Polls the online status until `done` holds for it and no run is busy; false after 300 s.
template <class F> bool waitRun(Client& c, F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  for (;;) {
    Json v = parseJson(c.get("/rapi/admin/update/online").body);
    if (!v.value("busy", true) && done(v)) return true;
    if (std::chrono::steady_clock::now() > until) {
      std::printf("the check did not end: %s\n", v.dump().c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  const char* srcDir = std::getenv("TH_SRC");
  const std::string src = srcDir ? srcDir : ".";
  const int64_t mb = std::getenv("BENCH_FEED_MB") ? std::atoll(std::getenv("BENCH_FEED_MB")) : 120;
  const std::string key = src + "/tests/fixtures/update-test-key.pem", sign = shellQuote(src + "/scripts/sign-release");
  NginxSite site;
  TempDir tmp;
  const std::string www = site.www(), zdir = tmp.path() + "/z/linux-x64", prog = zdir + "/tarnhold";
  std::filesystem::create_directories(zdir);
  std::filesystem::create_directories(www + "/download");
  std::filesystem::create_directories(www + "/pkg");
  const std::string zip = www + "/pkg/u.zip", doc = www + "/download/metadata.json";
  if (!makeProgram(src, prog, mb) || shellRun(sign + " --sig " + shellQuote(key) + " " + shellQuote(prog) + " " +
                                              shellQuote(prog + ".sig")) != 0 ||
      shellRun("cd " + shellQuote(tmp.path() + "/z") + " && zip -q -0 -r " + shellQuote(zip) + " linux-x64") != 0) {
    std::printf("bench/feed: cannot make the package\n");
    return 2;
  }
  std::filesystem::remove_all(tmp.path() + "/z");
  const std::string base = site.url("/r");
  Json entry = {{"name", "Tarnhold"}, {"version", kVersion}, {"platform", "linux-x64"},
                {"url", base + "/pkg/u.zip"}, {"sha256", bench::run("sha256sum " + shellQuote(zip)).substr(0, 64)},
                {"size", int64_t(std::filesystem::file_size(zip))}};
  const std::string pub = tmp.path() + "/pub.pem", zipSig = tmp.path() + "/u.zip.sig";
  auto publish = [&](const Json& e) {
    std::ofstream(doc) << Json::array({e}).dump(2);
    return shellRun(sign + " --sig " + shellQuote(key) + " " + shellQuote(doc) + " " + shellQuote(doc + ".sig")) == 0;
  };
  Json wrongSum = entry;
  wrongSum["sha256"] = std::string(64, '0');
  if (!publish(wrongSum) || shellRun("openssl pkey -in " + shellQuote(key) + " -pubout -out " + shellQuote(pub)) != 0 ||
      shellRun("openssl pkeyutl -sign -rawin -inkey " + shellQuote(key) + " -in " + shellQuote(zip) + " -out " +
               shellQuote(zipSig)) != 0)
    return 2;

  std::filesystem::create_directories(tmp.path() + "/data");
  std::filesystem::create_directories(tmp.path() + "/base/owner");
  Client c;
  auto srv = startOwnerServer(tmp.path() + "/data", tmp.path() + "/base", tmp.path() + "/base/owner", c,
                              {{"TARNHOLD_UPDATE_BASE", base}, {"SSL_CERT_FILE", site.ca()}});
  c.timeoutMs = 120000;
  const long peakBefore = peakKiB(srv->pid());
  // A check whose package is downloaded in full but refused for its sum: the download alone.
  c.postJSON("/rapi/admin/update/online", R"({"check":true})");
  bool ok = waitRun(c, [](const Json& v) { return !v.value("error", "").empty(); });
  const long peakDownload = peakKiB(srv->pid());
  if (!publish(entry)) return 2;

  auto ours = [&] {
    c.postJSON("/rapi/admin/update/discard", "{}");
    c.postJSON("/rapi/admin/update/online", R"({"check":true})");
    ok = waitRun(c, [&](const Json&) {
      return parseJson(c.get("/rapi/admin/update/staged").body).value("version", "") == kVersion;
    }) && ok;
  };
  const std::string got = tmp.path() + "/got";
  std::filesystem::create_directories(got);
  const std::string ref = "curl -sS --cacert " + shellQuote(site.ca()) + " -o " + shellQuote(got + "/m.json") + " " +
                          shellQuote(base + "/download/metadata.json") + " -o " + shellQuote(got + "/m.sig") + " " +
                          shellQuote(base + "/download/metadata.json.sig") + " -o " + shellQuote(got + "/u.zip") + " " +
                          shellQuote(base + "/pkg/u.zip") + " && sha256sum " + shellQuote(got + "/u.zip") +
                          " > /dev/null && base64 -d " + shellQuote(got + "/m.sig") + " > " + shellQuote(got + "/m.raw") +
                          " && openssl pkeyutl -verify -pubin -inkey " + shellQuote(pub) + " -rawin -in " +
                          shellQuote(got + "/m.json") + " -sigfile " + shellQuote(got + "/m.raw") +
                          " > /dev/null && openssl pkeyutl -verify -pubin -inkey " + shellQuote(pub) + " -rawin -in " +
                          shellQuote(got + "/u.zip") + " -sigfile " + shellQuote(zipSig) + " > /dev/null";
  auto reference = [&] {
    std::filesystem::remove(got + "/u.zip");
    if (shellRun(ref) != 0) {
      std::printf("reference failed\n");
      ok = false;
    }
  };
  ours();  // an untimed first round of each, so both find the files in the page cache
  reference();
  std::vector<double> o, r;
  for (int i = 0; i < 3; i++) {
    o.push_back(medianMs(ours, 1));
    r.push_back(medianMs(reference, 1));
  }
  std::sort(o.begin(), o.end());
  std::sort(r.begin(), r.end());
  const long peakAfter = peakKiB(srv->pid());
  const double ratio = o[1] / r[1];
  std::printf("online check of a %lld MiB signed package: ours %.0f ms (%.0f-%.0f), curl -o x3 + sha256sum + "
              "openssl verify %.0f ms (%.0f-%.0f)\n",
              (long long)mb, o[1], o[0], o[2], r[1], r[0], r[2]);
  std::printf("ratio ours/reference: %.2f (goal <= 1.50)\n", ratio);
  std::printf("server peak resident memory: %.1f MiB before the checks, %.1f MiB after a download alone, %.1f MiB "
              "after the checks with staging (package %lld MiB)\n",
              double(peakBefore) / 1024, double(peakDownload) / 1024, double(peakAfter) / 1024, (long long)mb);
  bench::goal(ratio <= 1.5, "the online check within 1.5x of the reference");
  return ok ? bench::goalStatus() : 1;
}
