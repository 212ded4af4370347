#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"

// Small video clips made by the machine's ffmpeg at test time, and what ffprobe says of them.
namespace th::test {

// Runs ffmpeg with the options and the output file; "" or its error text.
inline std::string makeClip(const std::string& out, const std::vector<std::string>& opts) {
  ProcSpec s;
  s.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
  s.argv.insert(s.argv.end(), opts.begin(), opts.end());
  s.argv.push_back(out);
  s.timeout = std::chrono::seconds(180);
  s.captureErr = true;
  ProcResult r = runProcess(s);
  return r.ok() ? "" : r.error + ": " + r.err;
}

// A test picture of w×h at `fps` for `seconds`, H.264 with a key frame every second, with a
// tone in AAC unless `audio` is false.
inline std::string makeH264(const std::string& out, int w, int h, double seconds, int fps = 10, bool audio = true) {
  const std::string d = std::to_string(seconds);
  std::vector<std::string> o = {"-f", "lavfi", "-i",
                                "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                                    ":rate=" + std::to_string(fps) + ":duration=" + d};
  if (audio) o.insert(o.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050:duration=" + d});
  o.insert(o.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-g", std::to_string(fps), "-pix_fmt", "yuv420p"});
  if (audio) o.insert(o.end(), {"-c:a", "aac", "-b:a", "32k"});
  return makeClip(out, o);
}

// ffprobe's value of one entry ("stream=width,height") as "a,b" text; "" when it fails.
inline std::string probeEntry(const std::string& file, const std::string& entries, const std::string& select = "v:0") {
  ProcSpec s;
  s.argv = {"ffprobe", "-v", "error", "-select_streams", select, "-show_entries", entries, "-of", "csv=p=0", file};
  s.timeout = std::chrono::seconds(60);
  s.captureOut = true;
  ProcResult r = runProcess(s);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return r.ok() ? out : "";
}

// What ffmpeg as a player made of a URL: its video frames decoded to the end.
struct Played {
  ProcResult run;
  std::vector<long long> pts;  // the presentation time stamps of the frames, in order
};
// Plays `url` with ffmpeg sending the Cookie header `cookie` ("name=value").
inline Played playWithFFmpeg(const std::string& url, const std::string& cookie) {
  ProcSpec s;
  s.argv = {"ffmpeg", "-nostdin", "-v", "error", "-headers", "Cookie: " + cookie + "\r\n",
            "-i", url, "-map", "0:v", "-fps_mode", "passthrough", "-f", "framecrc", "-"};
  s.timeout = std::chrono::seconds(180);
  s.captureOut = s.captureErr = true;
  Played p;
  p.run = runProcess(s);
  std::istringstream in(p.run.out);
  for (std::string l; std::getline(in, l);) {
    long long stream, dts, pts;
    if (!l.empty() && l[0] != '#' && std::sscanf(l.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) == 3)
      p.pts.push_back(pts);
  }
  return p;
}

}  // namespace th::test
