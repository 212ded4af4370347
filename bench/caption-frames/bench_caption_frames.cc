// Makes a 10-minute 1080p H.264 file and times houseVideoFrames on it against one ffmpeg run
// that extracts the same 10 frames with a select filter. Like with like: the video has been
// through the thumbnail worker first (as every video the waiting list hands out has, so its
// duration is read from the worker's record), the reference reads the same input with the
// same picture filter and runs at the same low priority as the tool runner's ffmpeg, and the
// two are timed in turns, the median of each printed.
// Usage: bench_caption_frames [fps] [rounds]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/inputs.h"
#include "base/process.h"
#include "host/sysinfo.h"
#include "media/colorfix.h"
#include "media/ffmpeg.h"
#include "media/video_list.h"
#include "support/clips.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {
double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  const int fps = argc > 1 ? std::atoi(argv[1]) : 5;
  const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  test::DataDirFixture data;
  const std::string ff = findFFmpeg();
  if (ff.empty()) {
    std::printf("no ffmpeg\n");
    return 1;
  }
  const std::string video = data.file("ten.mp4");
  auto t0 = std::chrono::steady_clock::now();
  std::string err = test::makeClip(
      video, {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=" + std::to_string(fps) + ":duration=600", "-c:v",
              "libx264", "-preset", "ultrafast", "-g", std::to_string(2 * fps), "-pix_fmt", "yuv420p"});
  if (!err.empty()) {
    std::printf("making the clip failed: %s\n", err.c_str());
    return 1;
  }
  std::printf("10-minute 1080p clip at %d fps made in %.1f s\n", fps, secs(std::chrono::steady_clock::now() - t0));

  vThumbOne(video);
  struct stat st {};
  ::stat(video.c_str(), &st);
  std::printf("thumbnail %s, duration record %lld s\n", vThumbState(video, st).c_str(),
              (long long)vThumbDuration(video, st));

  ProcSpec ref;
  ref.argv = {ff, "-hide_banner", "-loglevel", "error"};
  for (const std::string& a : ffInput(video)) ref.argv.push_back(a);
  const std::string filter = ffJPEGFilter(ff, ffInput(video), "scale=512:-2");
  for (const std::string& a : std::vector<std::string>{"-an", "-vf", "select='gte(t,30)*lt(mod(t-30,60),0.1)'," + filter, "-vsync", "vfr",
                              "-frames:v", "10", "-q:v", "5", "-y", data.file("ref%02d.jpg")})
    ref.argv.push_back(a);
  toolLowPrio(ref.argv);
  ref.timeout = std::chrono::seconds(600);

  houseVideoFrames(video);  // warms the page cache and the filter listing once
  std::vector<double> ours, theirs;
  size_t frames = SIZE_MAX;  // the fewest of any round
  int duration = 0;
  for (int r = 0; r < rounds; ++r) {
    t0 = std::chrono::steady_clock::now();
    AiFrames f = houseVideoFrames(video);
    ours.push_back(secs(std::chrono::steady_clock::now() - t0));
    frames = std::min(frames, f.frames.size());
    duration = f.duration;
    t0 = std::chrono::steady_clock::now();
    ProcResult pr = runProcess(ref);
    theirs.push_back(secs(std::chrono::steady_clock::now() - t0));
    if (!pr.ok()) {
      std::printf("reference run failed: %s\n", pr.error.c_str());
      return 1;
    }
  }
  const double o = median(ours), t = median(theirs);
  auto spread = [](const std::vector<double>& v) {
    return fmt::format("{:.2f}-{:.2f}", *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  std::printf("houseVideoFrames %.2f s (%s; %zu frames, %d s) | select filter %.2f s (%s) | ratio %.2f (target <= 1.0)\n",
              o, spread(ours).c_str(), frames, duration, t, spread(theirs).c_str(), o / t);
  bench::goal(frames == 10, "10 frames in every round");
  bench::goal(o <= t, "fast seeks at most as slow as one decoding pass");
  return bench::goalStatus();
}
