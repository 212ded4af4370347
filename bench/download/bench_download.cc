// One 1 GiB file from nginx on 198.51.100.10 inside the run's own namespace, fetched by our
// runner (the real server) at threads 1, 4 and 8, by `aria2c -x N -s N -k 1M` at the same N
// and by `curl -o` once, with nginx limiting each connection to 50 MB/s and without a limit, all
// in the same run. Prints ours/aria2c per N and ours/curl at 1 (time ratios inverted into speed:
// above 1 is faster), the server's CPU seconds per GiB and its peak resident memory. Also the
// time of one jobs file save with 200 jobs. BENCH_DL_MIB sets the file size (default 1024).
// Every wait has a limit (the time the slowest fetch may take at 10 MB/s, at least a minute):
// a fetch past it is stopped and counted as failed, so the run always ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/spawn.h"
#include "downloads/jobs.h"
#include "goal.h"
#include "server/config.h"
#include "support/bench.h"
#include "support/dlsites.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using namespace th;
using namespace th::test;

namespace {

double cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string cur;
  for (char c : s.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Wall seconds and child CPU seconds of one command; -1 when it failed or ran past `limit`
// seconds (it is killed then).
std::pair<double, double> timed(const std::vector<std::string>& argv, double limit) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return {-1, 0};
  if (pid == 0) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  bool late = false;
  while (wait4(pid, &st, WNOHANG, &ru) == 0) {
    if (secondsSince(t0) > limit) {
      late = true;
      ::kill(pid, SIGKILL);
      wait4(pid, &st, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  double wall = secondsSince(t0);
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  if (late) std::printf("  %s: stopped after %.0f s\n", argv[0].c_str(), limit);
  if (late || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return {-1, 0};
  return {wall, cpu};
}

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

}  // namespace

int main() {
  std::string why;
  if (!DlSites::available(&why)) {
    std::printf("download bench skipped: %s (run it through scripts/netns-run as root)\n", why.c_str());
    return 0;
  }
  const bool aria = have("aria2c"), curlTool = have("curl");
  const int64_t mib = std::getenv("BENCH_DL_MIB") ? std::atoll(std::getenv("BENCH_DL_MIB")) : 1024;
  const double gib = static_cast<double>(mib) / 1024;
  const double limit = std::max(60.0, static_cast<double>(mib) * 1.048576 / 10);  // seconds per fetch
  DlSites sites("    location /limited/ { limit_rate 50m; }\n");
  const std::string root = sites.root();
  {
    std::ofstream f(root + "/big.bin", std::ios::binary);
    std::mt19937_64 g(1);
    std::string block(1 << 20, '\0');
    for (auto& c : block) c = static_cast<char>(g());
    for (int64_t i = 0; i < mib; i++) {
      block[i % block.size()] ^= 1;  // no two blocks alike
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  fs::create_directories(root + "/limited");
  fs::create_hard_link(root + "/big.bin", root + "/limited/big.bin");
  TempDir tmp;
  const std::string data = tmp.path() + "/data", base = tmp.path() + "/base", dest = base + "/owner";
  fs::create_directories(data);
  fs::create_directories(dest);
  Client client("");
  auto srv = startOwnerServer(data, base, dest, client);

  for (const char* where : {"limited/", ""}) {
    const std::string url = DlSites::url(DlSites::kPublic, std::string(where) + "big.bin");
    std::printf("%s (%lld MiB)\n", *where ? "nginx at 50 MB/s per connection" : "nginx without a limit",
                static_cast<long long>(mib));
    double curlSecs = -1;
    if (curlTool) {
      curlSecs = timed({"curl", "-s", "-f", "-o", tmp.path() + "/curl.bin", url}, limit).first;
      fs::remove(tmp.path() + "/curl.bin");
    }
    for (int n : {1, 4, 8}) {
      client.postJSON("/rapi/dl/prefs", Json{{"threads", n}}.dump());
      double cpu0 = cpuOf(srv->pid());
      auto t0 = std::chrono::steady_clock::now();
      Response r = client.postJSON("/rapi/dl/add", Json{{"urls", url}, {"dest", dest}}.dump());
      Json added = r.status == 200 ? parseJson(r.body) : Json();
      if (!added.contains("ids") || added["ids"].empty()) {
        std::printf("  ours at %d: not added: %d %s\n", n, r.status, r.body.substr(0, 200).c_str());
        th::bench::goal(false, "our download finishes");
        continue;
      }
      std::string id = added["ids"][0];
      std::string status, path;
      while (secondsSince(t0) < limit) {
        Response l = client.get("/rapi/dl/list");
        const Json list = l.status == 200 ? parseJson(l.body) : Json::object();
        if (list.contains("items"))
          for (auto& j : list["items"])
            if (j["id"] == id) {
              status = j["status"];
              path = j.value("path", "");
            }
        if (status == "done" || status == "error" || status == "paused") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      double ours = secondsSince(t0), cpu = cpuOf(srv->pid()) - cpu0;
      if (status != "done") {
        std::printf("  ours at %d: %s after %.0f s\n", n, status.empty() ? "no job" : status.c_str(), secondsSince(t0));
        client.postJSON("/rapi/dl/action", Json{{"id", id}, {"act", "cancel"}}.dump());
        client.postJSON("/rapi/dl/clear", "{}");
        th::bench::goal(false, "our download finishes");
        continue;
      }
      fs::remove(path);
      client.postJSON("/rapi/dl/clear", "{}");
      std::printf("  ours at %d: %.2f s, %.0f MB/s, %.2f CPU s per GiB\n", n, ours, mib * 1.048576 / ours, cpu / gib);
      if (aria) {
        auto [secs, acpu] = timed({"aria2c", "-q", "-x", std::to_string(n), "-s", std::to_string(n), "-k", "1M",
                                   "--allow-overwrite=true", "--file-allocation=none", "-d", tmp.path(), "-o",
                                   "aria.bin", url},
                                  limit);
        fs::remove(tmp.path() + "/aria.bin");
        if (secs > 0) {
          double ratio = secs / ours;
          std::printf("  aria2c at %d: %.2f s, %.2f CPU s per GiB; ours/aria2c %.2f (goal >= 0.9)\n", n, secs,
                      acpu / gib, ratio);
          th::bench::goal(ratio >= 0.9, "ours at least 0.9x aria2c");
        }
      }
      if (n == 1 && curlSecs > 0) {
        double ratio = curlSecs / ours;
        std::printf("  curl: %.2f s; ours/curl %.2f (goal >= 0.95)\n", curlSecs, ratio);
        th::bench::goal(ratio >= 0.95, "ours at least 0.95x curl");
      }
    }
  }
  std::printf("server peak resident memory: %ld KiB\n", peakKiB(srv->pid()));
  srv->stop();

  // One save of a list of 200 jobs, in this process.
  settings().dataDir = tmp.path() + "/save";
  {
    std::lock_guard<std::mutex> l(dlMu());
    dlLoadLocked();
    auto& jobs = dlJobsLocked();
    for (int i = 0; i < 200; i++) {
      auto j = std::make_shared<DLJob>();
      j->ID = "job" + std::to_string(i);
      j->URL = "https://example.com/some/longer/path/file" + std::to_string(i) + ".bin?token=abcdef";
      j->Dest = dest;
      j->Name = "file" + std::to_string(i) + ".bin";
      j->Status = "paused";
      j->Segs = {{0, 2499999, 1000}, {2500000, 4999999, 2000}, {5000000, 7499999, 0}, {7500000, 9999999, 5}};
      jobs.push_back(j);
    }
  }
  double ms = medianMs([] {
    std::lock_guard<std::mutex> l(dlMu());
    dlSaveLocked();
  });
  std::printf("jobs file save with 200 jobs: %.2f ms (goal < 20)\n", ms);
  th::bench::goal(ms < 20, "a save of 200 jobs under 20 ms");
  return th::bench::goalStatus();
}
