// The embedded world list and Taiwan rings: the time of the one load, the memory the world list
// holds (its own count and the growth of the resident set), and the mean cost of a lookup over
// positions near known places, in Taiwan and at sea.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/geo.h"
#include "goal.h"

using namespace th;

namespace {

long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  double cpu0 = cpuSeconds();
  long rss0 = rssKiB();
  auto t0 = std::chrono::steady_clock::now();
  const GeoData& g = geoLoad();
  double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double loadCPU = cpuSeconds() - cpu0;
  long rss1 = rssKiB();

  std::mt19937 rnd(7);
  std::vector<std::pair<double, double>> pts;
  std::uniform_real_distribution<double> jitter(-0.3, 0.3), lat(-60, 70), lon(-180, 180), twLat(22, 25.3),
      twLon(120, 122);
  // Near places, anywhere (often at sea), and inside the Taiwan box.
  for (int i = 0; i < 60000; i++) {
    auto near = g.nearest(false, 4, lat(rnd), lon(rnd));
    pts.push_back({lat(rnd), lon(rnd)});
    if (near.first >= 0) pts.push_back({pts.back().first + jitter(rnd), pts.back().second + jitter(rnd)});
  }
  for (int i = 0; i < 20000; i++) pts.push_back({twLat(rnd), twLon(rnd)});
  size_t hits = 0;
  auto t1 = std::chrono::steady_clock::now();
  for (auto [a, b] : pts)
    if (geoLookup(a, b)) hits++;
  double per = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count() / pts.size();

  std::printf("geo: %zu places, %zu rings\n", g.places(), g.rings().size());
  std::printf("geo: load %.3f s, %.3f s of CPU (target < 0.5 s)\n", load, loadCPU);
  std::printf("geo: world list %.1f MiB held, resident set grew %.1f MiB (target < 15 MiB)\n",
              g.worldBytes() / 1048576.0, (rss1 - rss0) / 1024.0);
  std::printf("geo: lookup %.2f us on average over %zu positions, %zu named (target < 20 us)\n", per, pts.size(), hits);
  th::bench::goal(load < 0.5, "geo load < 0.5 s");
  th::bench::goal((rss1 - rss0) / 1024.0 < 15, "geo resident set grows < 15 MiB");
  th::bench::goal(per < 20, "geo lookup < 20 us");
  return th::bench::goalStatus();
}
