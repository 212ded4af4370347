// Sends one file (2 GiB unless BENCH_BACKUP_MB says otherwise) to the real server over
// loopback in 8 MiB chunks from 4 parallel clients, then writes the same bytes with dd to
// the same disk, and prints ours/dd throughput and the server's peak resident memory; then
// the peak again for 16 connections sending 16 MiB chunks (a fresh server for each).
// Usage: bench_backup [path of the tarnhold binary]
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "server/state.h"
#include "support/curl.h"
#include "support/proc.h"
#include "goal.h"

using namespace th;
using namespace th::test;

namespace {

constexpr int64_t kChunk = 8 << 20;
constexpr int kClients = 4;

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Phase {
  double seconds = 0;
  long peakKiB = 0;
  int failures = 0;
};

// A fresh server in `tmp` whose owner root is empty and whose only device is the bench's
// phone (cookie "dApp.s", backup key "bk").
std::unique_ptr<ServerProc> startServer(const TempDir& tmp) {
  const std::string data = tmp.path() + "/data", root = tmp.path() + "/owner";
  std::filesystem::create_directories(data + "/albums");
  std::filesystem::create_directories(root);
  Json dev = {{"id", "dApp"},  {"name", "bench"},       {"role", "admin"}, {"hash", hashSecret("s")},
              {"app", true},   {"bkKey", hashSecret("bk")}, {"canUpload", true}, {"folder", ""}};
  std::ofstream(data + "/state.json")
      << Json{{"base", tmp.path()}, {"owner", {{"root", root}}}, {"lang", "en"}, {"devices", Json::array({dev})}}.dump();
  ServerProc::Options o;
  o.dataDir = data;
  return std::make_unique<ServerProc>(o);
}

// The bench phone's connection to the server.
std::unique_ptr<Client> phone(const ServerProc& srv) {
  auto http = std::make_unique<Client>(srv.base());
  http->timeoutMs = 600000;
  http->defaultHeaders = {{"X-TH", "1"}, {"User-Agent", "TarnholdApp/bench"}, {"X-TH-Backup", "bk"}};
  http->setCookie("th", "dApp.s");
  return http;
}

// Posts `count` backup chunks from `clients` phone connections at once, each client taking the
// next index; `request` gives the query and body of index i. The number of refused posts.
int postFromClients(const ServerProc& srv, int clients, int64_t count,
                    const std::function<std::pair<std::string, std::string_view>(int64_t)>& request) {
  std::atomic<int64_t> next{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&] {
      auto client = phone(srv);
      for (int64_t i; (i = next++) < count;) {
        auto [q, body] = request(i);
        RequestOpts ro;
        ro.contentType = "application/octet-stream";
        Response r = client->post(q, std::string(body), ro);
        if (r.status != 200 && failures++ == 0) std::fprintf(stderr, "post %lld: %ld %s\n", (long long)i, r.status, r.body.c_str());
      }
    });
  for (auto& t : threads) t.join();
  return failures.load();
}

// A fresh server receiving `total` bytes in chunks of `chunkSize` from `clients` connections.
Phase upload(int64_t total, int64_t chunkSize, int clients) {
  const int64_t n = (total + chunkSize - 1) / chunkSize;
  TempDir tmp;
  auto server = startServer(tmp);
  ServerProc& srv = *server;

  std::string chunk(size_t(chunkSize), '\0');
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(chunk.data() + i, &v, 8);
  }

  auto t0 = std::chrono::steady_clock::now();
  int failures = postFromClients(srv, clients, n, [&](int64_t i) {
    const int64_t len = i == n - 1 ? total - chunkSize * (n - 1) : chunkSize;
    std::string q = "/rapi/app/backup?id=bench-upload&name=BIG.bin&time=1718000000&total=" + std::to_string(total) +
                    "&idx=" + std::to_string(i) + "&n=" + std::to_string(n) + "&cs=" + std::to_string(chunkSize);
    return std::pair<std::string, std::string_view>(q, std::string_view(chunk).substr(0, size_t(len)));
  });
  ::sync();
  return {secondsSince(t0), peakRssKiB(srv.pid()), failures};
}

// A fresh server receiving `photos` small photos that name their phone asset, from `clients`
// connections; counts the renames of the album file that records where each asset lies.
struct AlbumPhase {
  double seconds = 0;
  int saves = 0, failures = 0;
};
AlbumPhase albumRecords(int photos, int clients) {
  TempDir tmp;
  auto server = startServer(tmp);
  ServerProc& srv = *server;
  const std::string data = srv.dataDir();
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Moves from the temporary name too: unread events that are alike (a rename to the album
  // file after another) would otherwise be merged into one by the kernel.
  inotify_add_watch(in, (data + "/albums").c_str(), IN_MOVED_TO | IN_MOVED_FROM);
  const std::string photo(64 << 10, 'p');
  auto t0 = std::chrono::steady_clock::now();
  int failures = postFromClients(srv, clients, photos, [&](int64_t i) {
    const std::string n = std::to_string(i), len = std::to_string(photo.size());
    // Upload IDs have at least six characters.
    std::string q = "/rapi/app/backup?id=photo-" + n + "&name=IMG_" + n + ".JPG&time=1718000000&total=" + len +
                    "&idx=0&n=1&cs=" + len + "&aid=asset-" + n;
    return std::pair<std::string, std::string_view>(q, photo);
  });
  AlbumPhase out{secondsSince(t0), 0, failures};
  char buf[65536];
  for (ssize_t k; (k = ::read(in, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + k;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "_owner.json") out.saves++;
      p += sizeof(inotify_event) + e->len;
    }
  ::close(in);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TH_BIN", argv[1], 1);
  const int64_t mb = std::getenv("BENCH_BACKUP_MB") ? std::atoll(std::getenv("BENCH_BACKUP_MB")) : 2048;
  const int64_t total = mb << 20, n = (total + kChunk - 1) / kChunk;

  Phase four = upload(total, kChunk, kClients);
  TempDir tmp;
  const std::string ddOut = tmp.path() + "/dd.bin";
  auto t1 = std::chrono::steady_clock::now();
  std::string cmd = "dd if=/dev/zero of='" + ddOut + "' bs=8M count=" + std::to_string(n) + " status=none && sync";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "dd failed\n");
  const double ref = secondsSince(t1);
  std::filesystem::remove(ddOut);
  Phase sixteen = upload(std::min<int64_t>(total, int64_t(1) << 30), int64_t(16) << 20, 16);

  std::printf("backup %lld MiB in %lld chunks by %d clients: ours %.2f s (%.0f MiB/s), dd %.2f s (%.0f MiB/s)\n",
              (long long)mb, (long long)n, kClients, four.seconds, double(mb) / four.seconds, ref, double(mb) / ref);
  std::printf("ratio ours/dd: %.2f (target >= 0.70)\n", ref / four.seconds);
  std::printf("server peak resident memory, 4 connections, 8 MiB chunks: %.1f MiB (target < 80)\n",
              double(four.peakKiB) / 1024);
  std::printf("server peak resident memory, 16 connections, 16 MiB chunks: %.1f MiB (target < 80)\n",
              double(sixteen.peakKiB) / 1024);
  th::bench::goal(ref / four.seconds >= 0.70, "backup ratio >= 0.70 of dd");
  th::bench::goal(double(four.peakKiB) / 1024 < 80, "backup peak < 80 MiB with 4 connections");
  th::bench::goal(double(sixteen.peakKiB) / 1024 < 80, "backup peak < 80 MiB with 16 connections");
  AlbumPhase one = albumRecords(1000, 1), par = albumRecords(1000, kClients);
  std::printf("album saves per 1,000 backed-up photos: %d with 1 client (%.1f s), %d with %d clients (%.1f s)\n",
              one.saves, one.seconds, par.saves, kClients, par.seconds);
  int failures = four.failures + sixteen.failures + one.failures + par.failures;
  if (failures) std::printf("failed chunks: %d\n", failures);
  return failures ? 1 : th::bench::goalStatus();
}
