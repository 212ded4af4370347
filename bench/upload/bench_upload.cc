// Sends one file (2 GiB unless BENCH_UPLOAD_MB says otherwise) to the real server over
// loopback in 4 MiB chunks of one resumable upload, then copies the same file with dd in
// 4 MiB blocks to the same disk, and prints ours/dd throughput and the server's peak
// resident memory (flat: a chunk is streamed, never held whole).
// Usage: bench_upload [path of the tarnhold binary]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/bench.h"
#include "goal.h"

using namespace th;
using namespace th::test;

namespace {

constexpr int64_t kChunk = 4 << 20;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  const int64_t mb = std::getenv("BENCH_UPLOAD_MB") ? std::atoll(std::getenv("BENCH_UPLOAD_MB")) : 2048;
  const int64_t total = mb << 20;

  TempDir tmp;
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner", src = tmp.path() + "/source.bin";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root);
  std::string chunk(size_t(kChunk), '\0');
  std::mt19937_64 rng(11);
  for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(chunk.data() + i, &v, 8);
  }
  {
    std::ofstream f(src, std::ios::binary);
    for (int64_t off = 0; off < total; off += kChunk) f.write(chunk.data(), std::streamsize(std::min(kChunk, total - off)));
  }
  Client http;
  http.timeoutMs = 600000;
  auto srv = startOwnerServer(data, tmp.path(), root, http);

  int failures = 0;
  std::ifstream in(src, std::ios::binary);
  auto t0 = std::chrono::steady_clock::now();
  for (int64_t off = 0; off < total; off += kChunk) {
    const int64_t len = std::min(kChunk, total - off);
    in.read(chunk.data(), std::streamsize(len));
    std::string q = "/rapi/upload?dir=" + http::queryEscape(root) + "&name=BIG.bin&id=benchupload1&offset=" +
                    std::to_string(off) + "&total=" + std::to_string(total);
    RequestOpts ro;
    ro.contentType = "application/octet-stream";
    Response r = http.post(q, chunk.substr(0, size_t(len)), ro);
    if (r.status != 200) {
      std::fprintf(stderr, "chunk at %lld: %ld %s\n", (long long)off, r.status, r.body.c_str());
      failures++;
      break;
    }
  }
  ::sync();
  const double ours = secondsSince(t0);
  const long peak = peakKiB(srv->pid());

  auto t1 = std::chrono::steady_clock::now();
  std::string cmd = "dd if='" + src + "' of='" + tmp.path() + "/dd.bin' bs=4M status=none && sync";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "dd failed\n");
  const double ref = secondsSince(t1);

  std::printf("upload %lld MiB in 4 MiB chunks: ours %.2f s (%.0f MiB/s), dd %.2f s (%.0f MiB/s)\n", (long long)mb,
              ours, double(mb) / ours, ref, double(mb) / ref);
  std::printf("ratio ours/dd: %.2f (target >= 0.70)\n", ref / ours);
  std::printf("server peak resident memory: %.1f MiB\n", double(peak) / 1024);
  th::bench::goal(ref / ours >= 0.70, "upload ratio >= 0.70 of dd");
  return failures ? 1 : th::bench::goalStatus();
}
