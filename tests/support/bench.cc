/*
 * Supplies the benchmarks with measurements and set-up: wall time, CPU time, peak memory, a video
 * to work on and a running server with a client logged in to it. Figures for another process are
 * read from /proc and are -1 when its file cannot be read.
 */
#include "support/bench.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <filesystem>

#include "base/json.h"
#include "server/state.h"
#include "support/clips.h"

namespace th::test {

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The process name stands in parentheses and may itself hold spaces or ")", so the last ") "
  // marks its end. What follows begins with field 3, which is why the loop counts from there to
  // utime (14) and stime (15).
  size_t close = s.rfind(") ");
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  // The fields are in clock ticks: 250 ticks at 100 a second are 2.5 s.
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

long peakKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string benchVideoSource(const std::string& dir, int seconds) {
  const char* keep = std::getenv("BENCH_VIDEO_DIR");
  const std::string srcDir = keep ? keep : dir, d = std::to_string(seconds);
  std::filesystem::create_directories(srcDir);
  // The length is part of the name, so sources of different lengths can share a kept folder.
  const std::string src = srcDir + "/source-1080p-" + d + ".mp4";
  if (std::filesystem::exists(src)) return src;
  std::printf("making a 1080p H.264 source of %d s ...\n", seconds);
  std::fflush(stdout);
  std::string e = makeClip(src, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25:duration=" + d, "-f", "lavfi",
                                 "-i", "sine=frequency=440:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast",
                                 "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac"});
  if (e.empty()) return src;
  std::fprintf(stderr, "source: %s\n", e.c_str());
  // A half-written file must go, or the next run would find it by name and use it.
  std::filesystem::remove(src);
  return "";
}

std::unique_ptr<ServerProc> startOwnerServer(const std::string& data, const std::string& base,
                                             const std::string& root, Client& client, const Env& env) {
  // The state has to be on disk before the server starts. It holds only the hash of the device's
  // secret; the cookie below carries the device id, a dot and the secret itself.
  Json dev = {{"id", "dB"}, {"name", "bench"}, {"role", "admin"}, {"hash", hashSecret("s")}, {"canUpload", true}};
  std::ofstream(data + "/state.json")
      << Json{{"base", base}, {"owner", {{"root", root}}}, {"lang", "en"}, {"devices", Json::array({dev})}}.dump();
  ServerProc::Options o;
  o.dataDir = data;
  o.env = env;
  auto srv = std::make_unique<ServerProc>(o);
  // Set before the cookie, because setCookie() takes the cookie's host from `base`.
  client.base = srv->base();
  client.setCookie("th", "dB.s");
  client.defaultHeaders = {{"X-TH", "1"}};
  if (client.postJSON("/rapi/pin/set", R"({"code":"135792"})").status != 200) std::fprintf(stderr, "pin set failed\n");
  return srv;
}

}  // namespace th::test
