// One phone sync of 5,000 albums holding 2,000,000 asset IDs (about 60 MB of JSON), 100,000
// of them already mapped to files that exist, sent to the real server over loopback. Prints
// the time of the request, the size of the stored database, and the server's peak resident
// memory against the body size (the goal is under 3x; a general JSON tree costs about 17x).
// Usage: bench_albums [path of the tarnhold binary]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/json.h"
#include "support/bench.h"
#include "goal.h"

using namespace th;
using namespace th::test;

namespace {

constexpr int kAlbums = 5000, kPerAlbum = 400, kMapped = 100000;

std::string assetID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-4E1A-9B2C-%04X/L0", unsigned(i) * 2654435761u, unsigned(i) & 0xffff);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  TempDir tmp;
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner", files = root + "/m";
  std::filesystem::create_directories(data + "/albums");
  std::filesystem::create_directories(files);

  // The phone's earlier backups: 100,000 files, recorded in its asset map.
  std::string db = R"({"sources":{"dB":{"name":"bench","synced":0,"albums":null,"assets":{)";
  std::map<std::string, std::string> assets;
  for (int i = 0; i < kMapped; i++) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    std::ofstream(files + "/" + name) << "x";
    assets[assetID(i * (kAlbums * kPerAlbum / kMapped))] = "m/" + name;
  }
  bool first = true;
  for (auto& [id, p] : assets) {
    db += (first ? "\"" : ",\"") + id + "\":\"" + p + "\"";
    first = false;
  }
  db += "}}}}";
  std::ofstream(data + "/albums/_owner.json") << db;

  std::string body = R"({"name":"Bench phone","albums":[)";
  for (int a = 0; a < kAlbums; a++) {
    body += (a ? "," : "") + std::string(R"({"id":"album-)") + std::to_string(a) + R"(","title":"Album )" +
            std::to_string(a) + R"(","kind":"user","items":[)";
    for (int k = 0; k < kPerAlbum; k++) body += (k ? ",\"" : "\"") + assetID(a * kPerAlbum + k) + "\"";
    body += "]}";
  }
  body += "]}";

  Client http;
  http.timeoutMs = 600000;
  auto srv = startOwnerServer(data, tmp.path(), root, http);
  const long before = peakKiB(srv->pid());
  auto t = std::chrono::steady_clock::now();
  Response r = http.postJSON("/rapi/app/albums", body);
  const double secs = secondsSince(t);
  const long peak = peakKiB(srv->pid());
  if (r.status != 200) {
    std::fprintf(stderr, "sync failed: %ld %s\n", r.status, r.body.substr(0, 200).c_str());
    return 1;
  }
  const auto size = std::filesystem::file_size(data + "/albums/_owner.json");
  const double bodyMB = double(body.size()) / 1e6;
  std::printf("albums sync: %d albums, %d items, body %.1f MB, reply %.1f MB\n", kAlbums, kAlbums * kPerAlbum, bodyMB,
              double(r.body.size()) / 1e6);
  std::printf("  time %.2f s (target < 5 s), stored file %.1f MB\n", secs, double(size) / 1e6);
  const double peakMB = double(peak) * 1024 / 1e6, beforeMB = double(before) * 1024 / 1e6;
  std::printf("  server peak RSS %.1f MB (%.1f MB before the sync): %.2fx the body (goal < 3x)\n", peakMB, beforeMB,
              peakMB / bodyMB);
  th::bench::goal(secs < 5, "album sync < 5 s");
  th::bench::goal(peakMB < 3 * bodyMB, "album sync peak < 3x the body");
  return th::bench::goalStatus();
}
