// Video conversion as a player feels it, through the real server on loopback, against the same
// ffmpeg command run directly in the same run:
//  - HLS: the time to the first segment of a fresh session at "mid" of a 1080p H.264 source,
//    and to segment 50 after a seek, against ffmpeg running until that segment file exists;
//  - fragmented MP4: the time to the first byte and the sustained rate of /rapi/vstream,
//    against ffmpeg writing the same stream to a pipe;
//  - the CPU time a paused transcoder uses over 4 s.
// BENCH_VIDEO_DIR keeps the generated source between runs.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/spawn.h"
#include "media/probe.h"
#include "support/bench.h"
#include "support/clips.h"
#include "support/tempdir.h"
#include "goal.h"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The streams convert the last minute of the source.
constexpr int kStreamFrom = 260;

// The arguments the server uses for a segment start at n (see the HLS engine).
std::vector<std::string> hlsArgs(const std::string& src, const std::string& dir, int n) {
  const std::string t = std::to_string(n * 6);
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", t};
  for (auto& x : ffInputAny(src)) a.push_back(x);
  a.insert(a.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
  for (auto& x : encodeArgsQ(levelFor("mid"))) a.push_back(x);
  a.insert(a.end(), {"-force_key_frames", "expr:gte(t,n_forced*6)", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-ar",
                     "48000", "-output_ts_offset", t, "-f", "hls", "-hls_time", "6", "-hls_list_size", "0",
                     "-hls_segment_type", "mpegts", "-hls_flags", "independent_segments+temp_file", "-start_number",
                     std::to_string(n), "-hls_segment_filename", dir + "/seg%d.ts", dir + "/out.m3u8"});
  return a;
}

double directSegment(const std::string& src, const std::string& dir, int n) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  SpawnSpec s;
  s.argv = hlsArgs(src, dir, n);
  auto t0 = Steady::now();
  auto c = Child::start(s, nullptr);
  const std::string seg = dir + "/seg" + std::to_string(n) + ".ts";
  while (!fs::exists(seg)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double t = secondsSince(t0);
  c->killGroup();
  c->wait();
  return t;
}

struct Rate {
  double firstByte = 0, seconds = 0;
  int64_t bytes = 0;
  double mbps() const { return bytes / seconds / 1e6; }
};

Rate directStream(const std::string& src) {
  SpawnSpec s;
  s.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", std::to_string(kStreamFrom) + ".00"};
  for (auto& x : ffInputAny(src)) s.argv.push_back(x);
  s.argv.insert(s.argv.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
  for (auto& x : encodeArgsQ(levelFor("mid"))) s.argv.push_back(x);
  s.argv.insert(s.argv.end(), {"-g", "60", "-c:a", "aac", "-ac", "2", "-b:a", "128k", "-ar", "48000", "-f", "mp4",
                               "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-frag_duration",
                               "2000000", "pipe:1"});
  s.pipeOut = true;
  s.pipeSize = 262144;
  Rate r;
  auto t0 = Steady::now();
  auto c = Child::start(s, nullptr);
  std::vector<char> buf(131072);
  for (ssize_t n; (n = ::read(c->outFd(), buf.data(), buf.size())) > 0;) {
    if (r.bytes == 0) r.firstByte = secondsSince(t0);
    r.bytes += n;
  }
  r.seconds = secondsSince(t0);
  c->wait();
  return r;
}

// The pid of the HLS transcoder the server runs (an ffmpeg writing into transcode/).
pid_t transcoderPid(const std::string& data) {
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = th::readFile(e.path().string() + "/cmdline").data;
    if (cmd.find(data + "/transcode/") != std::string::npos && cmd.find("-f") != std::string::npos)
      return pid_t(std::atoi(e.path().filename().c_str()));
  }
  return -1;
}

}  // namespace

int main() {
  TempDir tmp;
  const std::string src = benchVideoSource(tmp.file("src"), 320);
  if (src.empty()) return 1;
  const std::string base = tmp.file("base"), root = base + "/owner", data = tmp.file("data");
  fs::create_directories(root);
  fs::create_directories(data);
  fs::copy_file(src, root + "/movie.mp4");
  const std::string movie = root + "/movie.mp4";
  Client c;
  c.timeoutMs = 300000;
  auto srv = startOwnerServer(data, base, root, c);
  const std::string pq = "path=" + http::queryEscape(movie) + "&q=mid";
  c.get("/rapi/vinfo?path=" + http::queryEscape(movie));  // the probe is answered from memory afterwards

  // The reference runs before and after ours, so that neither side gets the warmer cache.
  double refBefore = directSegment(movie, tmp.file("ref"), 0);
  auto t0 = Steady::now();
  Response first = c.get("/rapi/hls/seg.ts?" + pq + "&i=0");
  double oursFirst = secondsSince(t0);

  // The transcoder runs on ahead of the player; the janitor pauses it past 10 segments.
  pid_t pid = transcoderPid(data);
  double paused = -1;
  for (int i = 0; i < 3000 && pid > 0; ++i) {
    std::string stat = th::readFile("/proc/" + std::to_string(pid) + "/stat").data;
    size_t close = stat.rfind(") ");
    if (close == std::string::npos) break;
    if (stat[close + 2] == 'T') {
      double a = cpuSeconds(pid);
      std::this_thread::sleep_for(std::chrono::seconds(4));
      paused = cpuSeconds(pid) - a;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double refFirst = (refBefore + directSegment(movie, tmp.file("ref"), 0)) / 2;
  t0 = Steady::now();
  Response seek = c.get("/rapi/hls/seg.ts?" + pq + "&i=50");
  double oursSeek = secondsSince(t0);
  for (int i = 0; i < 1200 && transcoderPid(data) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double refSeek = directSegment(movie, tmp.file("ref"), 50);
  if (first.status != 200 || seek.status != 200) std::fprintf(stderr, "segment answers %ld %ld\n", first.status, seek.status);
  std::printf("HLS first segment (mid): ours %.2f s, ffmpeg %.2f s, ratio %.2f (target <= 1.2, under 3 s)\n", oursFirst,
              refFirst, oursFirst / refFirst);
  std::printf("HLS segment 50 after a seek: ours %.2f s, ffmpeg %.2f s, ratio %.2f (target <= 1.2)\n", oursSeek, refSeek,
              oursSeek / refSeek);
  std::printf("paused transcoder: %.3f s of CPU over 4 s (target near 0)\n", paused);
  th::bench::goal(oursFirst <= 1.2 * refFirst && oursFirst < 3, "first HLS segment <= 1.2x ffmpeg and < 3 s");
  th::bench::goal(oursSeek <= 1.2 * refSeek, "HLS segment after a seek <= 1.2x ffmpeg");
  th::bench::goal(paused < 0.1, "a paused transcoder uses under 0.1 s of CPU in 4 s");

  Rate ours;
  t0 = Steady::now();
  RequestOpts o;
  o.onData = [&](std::string_view d) {
    if (ours.bytes == 0) ours.firstByte = secondsSince(t0);
    ours.bytes += int64_t(d.size());
  };
  c.get("/rapi/vstream?path=" + http::queryEscape(movie) + "&q=mid&t=" + std::to_string(kStreamFrom), o);
  ours.seconds = secondsSince(t0);
  Rate ref = directStream(movie);
  std::printf("fMP4 first byte: ours %.3f s, ffmpeg %.3f s, ratio %.2f\n", ours.firstByte, ref.firstByte,
              ours.firstByte / ref.firstByte);
  std::printf("fMP4 sustained rate: ours %.2f MB/s (%lld bytes), ffmpeg %.2f MB/s, ratio %.2f (target >= 0.95)\n",
              ours.mbps(), (long long)ours.bytes, ref.mbps(), ours.mbps() / ref.mbps());
  th::bench::goal(ours.mbps() >= 0.95 * ref.mbps(), "fMP4 sustained rate >= 0.95x ffmpeg");
  return th::bench::goalStatus();
}
