// Makes 320 and 2048 px thumbnails of generated 6000×4000 JPEGs with makeThumb (one thread,
// then n threads as the image slots allow) and with vipsthumbnail (one process,
// VIPS_CONCURRENCY=1), and prints the speed ratio and both peak resident memories. Also
// prints how close the DCT-scaled decode comes to the full decode (PSNR).
// BENCH_THUMB_N (default 200) sets the corpus size, BENCH_THUMB_DIR its folder (kept),
// BENCH_THUMB_SIZES the sizes ("320,2048"), BENCH_THUMB_ROUNDS (default 4) the number of
// slices on which the two sides take turns. The corpus is read once before each size, so
// neither side pays for the disk; CPU times (user+sys) and the load average are printed
// beside the wall times.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/process.h"
#include "media/image.h"
#include "media/thumb.h"
#include "server/config.h"
#include "goal.h"

using namespace th;
namespace fs = std::filesystem;

namespace {

struct Run {
  double seconds = 0;
  double cpu = 0;  // user + sys
  long peakKiB = 0;
};

// Runs fn in a child process and reports its wall time and peak resident memory.
Run inChild(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          secs(ru.ru_utime) + secs(ru.ru_stime), ru.ru_maxrss};
}

Run execChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return inChild([&] {
    for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execvp(a[0], a.data());
    _exit(127);
  });
}

void generate(const std::string& path, unsigned seed) {
  const int W = 6000, H = 4000;
  Image im;
  im.w = W;
  im.h = H;
  im.rgb.resize(size_t(W) * H * 3);
  uint32_t rnd = seed * 2654435761u + 1;
  const double fx = 0.002 + (seed % 7) * 0.0007, fy = 0.003 + (seed % 5) * 0.0005;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      uint8_t* p = im.px(x, y);
      double s = std::sin(x * fx + seed) * std::cos(y * fy) * 60 + std::sin((x + y) * 0.02) * 12;
      for (int c = 0; c < 3; ++c) {
        rnd = rnd * 1664525u + 1013904223u;
        double v = 40 + 170.0 * (c == 0 ? double(x) / W : c == 1 ? double(y) / H : 0.5) + s + int(rnd >> 29) - 4;
        p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
    }
  writeFileDirect(path, encodeJPEG(im, 90), 0644);
}

// The one-minute load average, from /proc/loadavg.
double loadAverage() {
  double v = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &v) != 1) v = -1;
    std::fclose(f);
  }
  return v;
}

double psnr(const Image& a, const Image& b) {
  double se = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i) se += std::pow(double(a.rgb[i]) - b.rgb[i], 2);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / double(a.rgb.size())));
}

}  // namespace

int main() {
  if (lookPath("vipsthumbnail").empty()) {
    std::printf("bench_thumb: vipsthumbnail not found (libvips-tools)\n");
    return 0;
  }
  const int n = std::getenv("BENCH_THUMB_N") ? std::atoi(std::getenv("BENCH_THUMB_N")) : 200;
  const std::string dir = std::getenv("BENCH_THUMB_DIR") ? std::getenv("BENCH_THUMB_DIR")
                                                           : fs::temp_directory_path().string() + "/bench-thumb-corpus";
  fs::create_directories(dir);
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) files.push_back(dir + "/p" + std::to_string(i) + ".jpg");
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> gen;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency() / 2);
  for (unsigned t = 0; t < cpus; ++t)
    gen.emplace_back([&, t] {
      for (size_t i = t; i < files.size(); i += cpus)
        if (!fs::exists(files[i])) generate(files[i], unsigned(i));
    });
  for (auto& g : gen) g.join();
  std::printf("corpus: %d JPEGs of 6000x4000 in %s (%.1f s)\n", n, dir.c_str(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  std::vector<int> sizes;
  for (const char* p = std::getenv("BENCH_THUMB_SIZES") ? std::getenv("BENCH_THUMB_SIZES") : "320,2048"; *p;) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0) sizes.push_back(int(v));
    p = *end ? end + 1 : end;
  }
  // Several runs at once on one machine must not share their output folder.
  const std::string out = fs::temp_directory_path().string() + "/bench-thumb-out-" + std::to_string(getpid());
  settings().dataDir = out + "/data";
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int slots = thumbSlotCount(CPU_COUNT(&set), totalMemory());
  const int rounds = std::max(1, std::getenv("BENCH_THUMB_ROUNDS") ? std::atoi(std::getenv("BENCH_THUMB_ROUNDS")) : 4);
  auto warm = [&] {
    for (auto& f : files) readFile(f);
  };
  for (int size : sizes) {
    fs::remove_all(out);
    warm();
    fs::create_directories(out + "/ours");
    fs::create_directories(out + "/vips");
    // The two sides take turns on slices of the corpus, the first to go alternating, so a
    // change in the machine's load during the run falls on both alike.
    const double loadBefore = loadAverage();
    Run ours, vips;
    auto add = [](Run& sum, const Run& r) {
      sum.seconds += r.seconds;
      sum.cpu += r.cpu;
      sum.peakKiB = std::max(sum.peakKiB, r.peakKiB);
    };
    for (int round = 0; round < rounds; ++round) {
      const size_t from = files.size() * size_t(round) / size_t(rounds);
      const size_t to = files.size() * size_t(round + 1) / size_t(rounds);
      if (from == to) continue;
      auto runOurs = [&] {
        add(ours, inChild([&] {
              for (size_t i = from; i < to; ++i)
                makeThumb(files[i], out + "/ours/" + std::to_string(i) + ".jpg", size);
            }));
      };
      auto runVips = [&] {
        std::vector<std::string> argv = {"vipsthumbnail", "--size", std::to_string(size), "-o",
                                         out + "/vips/%s.jpg[Q=82]"};
        argv.insert(argv.end(), files.begin() + long(from), files.begin() + long(to));
        add(vips, execChild(argv, {"VIPS_CONCURRENCY=1"}));
      };
      if (round % 2 == 0) {
        runOurs();
        runVips();
      } else {
        runVips();
        runOurs();
      }
    }
    Run many = inChild([&] {
      std::vector<std::thread> ts;
      std::atomic<size_t> next{0};
      for (int t = 0; t < slots; ++t)
        ts.emplace_back([&] {
          for (size_t i; (i = next++) < files.size();)
            makeThumb(files[i], out + "/ours/n" + std::to_string(i) + ".jpg", size);
        });
      for (auto& t : ts) t.join();
    });
    std::printf("size %d: ours %.2f s (%.1f ms/photo, peak %ld MiB), vipsthumbnail %.2f s (%.1f ms/photo, peak %ld MiB)\n",
                size, ours.seconds, 1000 * ours.seconds / n, ours.peakKiB / 1024, vips.seconds,
                1000 * vips.seconds / n, vips.peakKiB / 1024);
    std::printf("size %d: speed ours/vipsthumbnail %.2fx (goal >= 1.0), peak memory ours/vipsthumbnail %.2f (goal <= 1.0)\n",
                size, vips.seconds / ours.seconds, double(ours.peakKiB) / double(vips.peakKiB));
    th::bench::goal(vips.seconds >= ours.seconds, "thumbnail speed >= vipsthumbnail");
    th::bench::goal(ours.peakKiB <= vips.peakKiB, "thumbnail peak memory <= vipsthumbnail");
    std::printf("size %d: CPU time ours %.2f s (%.1f ms/photo), vipsthumbnail %.2f s (%.1f ms/photo), ours/vipsthumbnail %.2fx\n",
                size, ours.cpu, 1000 * ours.cpu / n, vips.cpu, 1000 * vips.cpu / n, vips.cpu / ours.cpu);
    std::printf("size %d: with %d slots in parallel %.2f s (%.1f photos/s, peak %ld MiB)\n", size, slots, many.seconds,
                n / many.seconds, many.peakKiB / 1024);
    std::printf("size %d: load average %.2f before, %.2f after (%d rounds)\n", size, loadBefore, loadAverage(), rounds);
  }

  // DCT-scaled against full decoding, on the same sizes.
  double worst = 99;
  const size_t sample = std::min<size_t>(files.size(), 40);
  for (size_t i = 0; i < sample; ++i) {
    ReadResult rr = readFile(files[i]);
    Image full;
    decodeJPEG(rr.data, full);
    for (int size : {320, 640, 2048}) {
      int w, h;
      fitSize(full.w, full.h, size, w, h);
      Image scaled;
      decodeJPEG(rr.data, scaled, std::max(w, h));
      worst = std::min(worst, psnr(resize(full, w, h), resize(scaled, w, h)));
    }
  }
  std::printf("DCT-scaled vs full decode: lowest PSNR %.1f dB over %zu photos at 320, 640 and 2048\n", worst, sample);
  fs::remove_all(out);
  return th::bench::goalStatus();
}
