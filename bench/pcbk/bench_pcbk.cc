// Sends one file (2 GiB unless BENCH_PCBK_MB says otherwise) to the real server as a PC backup:
// four senders in parallel, 16 MiB chunks in random order. The same file then goes through the
// local chunked upload (/rapi/upload, 16 MiB chunks) and through dd (16 MiB blocks) to the same
// disk. Prints both ratios and the server's peak resident memory above its idle size; then the
// have-check of 5,000 files against a find printing the size and time of the same files.
// Usage: bench_pcbk [path of the tarnhold binary]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "goal.h"
#include "support/bench.h"

using namespace th;
using namespace th::test;

namespace {

constexpr int64_t kChunk = 16 << 20;
constexpr int kFiles = 5000;
const int kSenders = std::getenv("BENCH_PCBK_SENDERS") ? std::atoi(std::getenv("BENCH_PCBK_SENDERS")) : 4;

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The chunk at off into the sender's own buffer, kept from chunk to chunk: the client side of
// both uploads costs the same and needs no fresh pages per chunk.
const std::string& chunkAt(int fd, int64_t off, int64_t len, std::string& b) {
  b.resize(size_t(len));
  int64_t got = 0;
  while (got < len) {
    ssize_t k = ::pread(fd, b.data() + got, size_t(len - got), off + got);
    if (k <= 0) break;
    got += k;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  const int64_t mb = std::getenv("BENCH_PCBK_MB") ? std::atoll(std::getenv("BENCH_PCBK_MB")) : 2048;
  const int64_t total = mb << 20;

  TempDir tmp;
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner", src = tmp.path() + "/source.bin";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root);
  {
    std::string block(size_t(kChunk), '\0');
    std::mt19937_64 rng(13);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream f(src, std::ios::binary);
    for (int64_t off = 0; off < total; off += kChunk) f.write(block.data(), std::streamsize(std::min(kChunk, total - off)));
  }
  Client browser;
  browser.timeoutMs = 600000;
  auto srv = startOwnerServer(data, tmp.path(), root, browser);
  Response pair = browser.postJSON("/rapi/pcbk/key", R"({"name":"Bench"})");
  const Json paired = pair.status == 200 ? parseJson(pair.body) : Json::object();
  const std::string key = paired.value("key", ""), pcFolder = root + "/" + paired.value("dir", "");
  if (key.empty()) {
    std::fprintf(stderr, "pairing failed: %ld %s\n", pair.status, pair.body.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let start-up work settle before the idle figure
  const long idle = rssKiB(srv->pid());

  std::atomic<int> failures{0};
  const int fd = ::open(src.c_str(), O_RDONLY);
  // The first `size` bytes of the source sent as the PC's file `p` under `id`: the senders
  // share the chunks in random order, each with its own connection and buffer kept from call
  // to call.
  std::vector<std::unique_ptr<Client>> pcClients;
  std::vector<std::string> pcBufs(static_cast<size_t>(kSenders));
  for (int s = 0; s < kSenders; s++) {
    pcClients.push_back(std::make_unique<Client>(srv->base()));
    pcClients.back()->timeoutMs = 600000;
    pcClients.back()->defaultHeaders = {{"X-TH", "1"}, {"X-TH-PcBk", key}};
  }
  auto pcUpload = [&](const std::string& p, int64_t size, const std::string& id) {
    const int64_t chunks = (size + kChunk - 1) / kChunk;
    std::vector<int64_t> order(static_cast<size_t>(chunks));
    for (int64_t i = 0; i < chunks; i++) order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::atomic<size_t> next{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; s++)
      senders.emplace_back([&, s] {
        for (size_t k; (k = next++) < order.size() && failures == 0;) {
          const int64_t idx = order[k], off = idx * kChunk, len = std::min(kChunk, size - off);
          const std::string q = "/rapi/pcbk/up?p=" + p + "&total=" + std::to_string(size) + "&m=1700000000&idx=" +
                                std::to_string(idx) + "&n=" + std::to_string(chunks) +
                                "&cs=" + std::to_string(kChunk) + "&id=" + id;
          auto c0 = std::chrono::steady_clock::now();
          Response r = pcClients[size_t(s)]->post(q, chunkAt(fd, off, len, pcBufs[size_t(s)]),
                                                  {.contentType = "application/octet-stream"});
          if (std::getenv("BENCH_PCBK_TRACE"))
            std::fprintf(stderr, "chunk %lld %.3f s\n", (long long)idx, secondsSince(c0));
          if (r.status != 200) {
            std::fprintf(stderr, "chunk %lld: %ld %s\n", (long long)idx, r.status, r.body.c_str());
            failures++;
          }
        }
      });
    for (auto& t : senders) t.join();
  };
  // The same bytes as `name` in the owner's root through the local chunked upload.
  std::string localBuf;
  auto localUpload = [&](const std::string& name, int64_t size) {
    for (int64_t off = 0; off < size && failures == 0; off += kChunk) {
      const int64_t len = std::min(kChunk, size - off);
      const std::string q = "/rapi/upload?dir=" + http::queryEscape(root) + "&name=" + name + "&id=bench" +
                            std::to_string(size) + "&offset=" + std::to_string(off) + "&total=" + std::to_string(size);
      Response r = browser.post(q, chunkAt(fd, off, len, localBuf), {.contentType = "application/octet-stream"});
      if (r.status != 200) {
        std::fprintf(stderr, "local chunk at %lld: %ld %s\n", (long long)off, r.status, r.body.c_str());
        failures++;
      }
    }
  };

  // A first round of each, untimed: every buffer on both sides has been used once, as in a
  // server that has received files before. On a virtual machine a buffer's first use can cost
  // more than the copy into it, and the PC backup has four of them to the local upload's one.
  pcUpload("warm/WARM.bin", std::min(total, kChunk * kSenders), "benchwarm1");
  localUpload("WARM.bin", std::min(total, kChunk));
  std::filesystem::remove(pcFolder + "/warm/WARM.bin");
  std::filesystem::remove(root + "/WARM.bin");
  // Each timed phase starts with nothing of the others waiting to reach the disk: the source
  // file written above must not be flushed on the PC backup's time. And each finds the same
  // memory for its page cache: a copy of the file written and removed here first, as every
  // phase's copy is removed before the next, so the first phase is not the one that pays for
  // memory the system has never used before.
  if (shellRun("dd if=" + shellQuote(src) + " of=" + shellQuote(tmp.path() + "/warm.bin") + " bs=16M status=none") != 0)
    std::fprintf(stderr, "warm-up copy failed\n");
  std::filesystem::remove(tmp.path() + "/warm.bin");
  ::sync();
  auto t0 = std::chrono::steady_clock::now();
  pcUpload("big/BIG.bin", total, "benchpc1");
  const double pcSent = secondsSince(t0);
  ::sync();
  const double pcSecs = secondsSince(t0);
  const long peak = peakKiB(srv->pid());
  // Each copy is removed before the next phase: every phase writes to a disk as full as the
  // first one's, and the run needs room for the source and one copy only.
  if (failures == 0 && std::filesystem::file_size(pcFolder + "/big/BIG.bin") != uint64_t(total)) {
    std::fprintf(stderr, "the PC backup did not put the file in place\n");
    failures++;
  }
  std::filesystem::remove(pcFolder + "/big/BIG.bin");
  ::sync();

  auto t1 = std::chrono::steady_clock::now();
  localUpload("LOCAL.bin", total);
  const double localSent = secondsSince(t1);
  ::sync();
  const double localSecs = secondsSince(t1);
  std::filesystem::remove(root + "/LOCAL.bin");
  ::sync();
  ::close(fd);

  auto t2 = std::chrono::steady_clock::now();
  if (shellRun("dd if=" + shellQuote(src) + " of=" + shellQuote(tmp.path() + "/dd.bin") +
               " bs=16M status=none && sync") != 0)
    std::fprintf(stderr, "dd failed\n");
  const double ddSecs = secondsSince(t2);
  std::filesystem::remove(tmp.path() + "/dd.bin");

  std::printf("PC backup of %lld MiB, %d senders, 16 MiB chunks in random order: %.2f s (%.0f MiB/s)\n",
              (long long)mb, kSenders, pcSecs, double(mb) / pcSecs);
  std::printf("local chunked upload: %.2f s (%.0f MiB/s); dd: %.2f s (%.0f MiB/s)\n", localSecs,
              double(mb) / localSecs, ddSecs, double(mb) / ddSecs);
  std::printf("of which the last reply: PC backup %.2f s, local upload %.2f s (the rest is the sync)\n", pcSent,
              localSent);
  std::printf("ratio ours/local upload: %.2f (target >= 1.00)\n", localSecs / pcSecs);
  std::printf("ratio ours/dd: %.2f (target >= 0.70)\n", ddSecs / pcSecs);
  std::printf("server resident memory: idle %.1f MiB, peak %.1f MiB (%.1f MiB above idle; 4 chunks are 64 MiB)\n",
              double(idle) / 1024, double(peak) / 1024, double(peak - idle) / 1024);
  th::bench::goal(localSecs / pcSecs >= 1.0, "PC backup >= 1.0 of the local chunked upload");
  th::bench::goal(ddSecs / pcSecs >= 0.70, "PC backup >= 0.70 of dd");
  th::bench::goal(peak - idle <= 64 * 1024 + 8 * 1024, "peak memory within the four chunk buffers of idle");

  // The have-check of 5,000 files already there.
  const std::string many = pcFolder + "/many";  // the PC's folder as the server names it
  std::filesystem::create_directories(many);
  Json items = Json::array();
  // Every file gets one fixed time: on a busy disk writing them takes longer than the check's
  // 2 s of slack, and files taken for changed would make the check do more than find does.
  const int64_t made = 1'700'000'000;
  const struct timespec times[2] = {{made, 0}, {made, 0}};
  for (int i = 0; i < kFiles; i++) {
    const std::string name = "f" + std::to_string(i) + ".txt", path = many + "/" + name;
    std::ofstream(path) << i;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    items.push_back({{"p", "many/" + name}, {"s", std::to_string(i).size()}, {"m", made}});
  }
  const std::string body = Json{{"items", items}}.dump();
  Client pc(srv->base());
  pc.defaultHeaders = {{"X-TH", "1"}, {"X-TH-PcBk", key}};
  size_t needed = 0;
  // The two take turns, so that a busy spell of the machine falls on both alike.
  std::vector<double> checks, finds;
  for (int run = 0; run < 7; run++) {
    checks.push_back(medianMs(
        [&] {
          Response r = pc.post("/rapi/pcbk/check", body, {.contentType = "application/json"});
          needed = r.status == 200 ? parseJson(r.body)["need"].size() : kFiles;
        },
        1));
    finds.push_back(medianMs(
        [&] { shellRun("find " + shellQuote(many) + " -type f -printf '%s %T@\\n' > /dev/null"); }, 1));
  }
  std::sort(checks.begin(), checks.end());
  std::sort(finds.begin(), finds.end());
  const double checkMs = checks[checks.size() / 2], findMs = finds[finds.size() / 2];
  std::printf("have-check of %d files (%zu needed): %.1f ms; find -printf: %.1f ms\n", kFiles, needed, checkMs, findMs);
  std::printf("ratio check/find: %.2f (target <= 1.00)\n", checkMs / findMs);
  th::bench::goal(checkMs / findMs <= 1.0, "have-check <= 1.0 of find");
  return failures ? 1 : th::bench::goalStatus();
}
