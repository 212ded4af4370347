// Makes a 10-minute 1080p H.264 file and times houseVideoFrames on it against one ffmpeg run
// that extracts the same 10 frames with a select filter.
// Usage: bench_caption_frames [fps]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ai/inputs.h"
#include "base/process.h"
#include "media/ffmpeg.h"
#include "support/clips.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;

namespace {
double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

int main(int argc, char** argv) {
  const int fps = argc > 1 ? std::atoi(argv[1]) : 5;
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

  houseVideoFrames(video);  // warms the filter and colour probes once
  t0 = std::chrono::steady_clock::now();
  AiFrames f = houseVideoFrames(video);
  const double ours = secs(std::chrono::steady_clock::now() - t0);

  ProcSpec ref;
  ref.argv = {ff, "-hide_banner", "-loglevel", "error", "-i", video, "-an", "-vf",
              "select='gte(t,30)*lt(mod(t-30,60),0.1)',scale=512:-2", "-vsync", "vfr", "-frames:v", "10", "-q:v", "5",
              "-y", data.file("ref%02d.jpg")};
  ref.timeout = std::chrono::seconds(600);
  t0 = std::chrono::steady_clock::now();
  ProcResult r = runProcess(ref);
  const double theirs = secs(std::chrono::steady_clock::now() - t0);
  if (!r.ok()) {
    std::printf("reference run failed: %s\n", r.error.c_str());
    return 1;
  }
  std::printf("houseVideoFrames %.2f s (%zu frames, %d s) | select filter %.2f s | ratio %.2f (target <= 1.0)\n", ours,
              f.frames.size(), f.duration, theirs, ours / theirs);
  bench::goal(f.frames.size() == 10, "10 frames");
  bench::goal(ours <= theirs, "fast seeks at most as slow as one decoding pass");
  return bench::goalStatus();
}
