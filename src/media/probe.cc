/*
 * Finds out a video's length, size and codecs and whether it can be played directly, and holds the
 * quality levels and encoder arguments for converting it. probeVideo turns a file into an input,
 * extension and cache key; probeInput answers from the cache or runs ffmpeg and lets readProbe
 * pick the values from its messages. The cache is shared by all threads under cacheMu, which is
 * not held while ffmpeg runs.
 */
#include "media/probe.h"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include "base/regfile.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/netrole.h"
#include "media/cachekey.h"
#include "media/ffmpeg.h"
#include "media/fmp4.h"
#include "media/hls.h"
#include "remote/seams.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/reply.h"

namespace th {

namespace {

std::mutex cacheMu;  // guards `cache`
std::map<std::string, VInfo> cache;
constexpr size_t kCacheMax = 20000;
constexpr std::chrono::seconds kProbeDeadline{20};

// Expects the extension in lower case, as probeInput passes it.
bool isMovLike(const std::string& ext) { return ext == ".mp4" || ext == ".m4v" || ext == ".mov"; }

// The probe itself: ffmpeg's description of the input, read from its error text.
void readProbe(const std::string& text, VInfo& v) {
  const Patterns& p = pat();
  std::string h, m, sec;
  // Hours 00, minutes 01 and seconds 30.50 give 90.5 seconds. A pattern that does not match leaves
  // its field as it was.
  if (RE2::PartialMatch(text, p.ffDuration, &h, &m, &sec))
    v.Duration = std::stod(h) * 3600 + std::stod(m) * 60 + std::stod(sec);
  RE2::PartialMatch(text, p.ffVideoCodec, &v.VCodec);
  RE2::PartialMatch(text, p.ffAudioCodec, &v.ACodec);
  int w = 0, hh = 0;
  if (RE2::PartialMatch(text, p.ffVideoSize, &w, &hh)) {
    int rot = 0;
    // A quarter turn swaps the sides, so W and H describe the picture as shown: 1920x1080 turned
    // by 90 becomes 1080x1920.
    if (RE2::PartialMatch(text, p.ffRotate, &rot) && (rot == 90 || rot == 270 || rot == -90 || rot == -270))
      std::swap(w, hh);
    v.W = w;
    v.H = hh;
  }
}

bool audioFits(const std::string& a) {
  // An empty name means no audio track was found, which is no obstacle.
  return a.empty() || a == "aac" || a == "mp3" || a == "alac" || a == "opus" || a == "flac";
}

}  // namespace

VInfo probeVideo(const std::string& path) {
  struct stat st {};
  // A FIFO or device answers as a missing file: ffmpeg would wait at its open.
  if (::stat(path.c_str(), &st) != 0 || isSpecialFile(st)) return {};
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/clip" has no extension.
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot);
  return probeInput(path, ext, fileKey(path, st));
}

VInfo probeInput(const std::string& input, const std::string& extension, const std::string& key) {
  std::optional<VInfo> hit;
  {
    std::lock_guard l(cacheMu);
    auto it = cache.find(key);
    if (it != cache.end()) hit = it->second;
  }
  if (hit) {
    // Asked anew on each hit, because ffmpeg may have appeared or gone since the entry was stored.
    hit->FFmpeg = !findFFmpeg().empty();
    return *hit;
  }
  const std::string ext = toLowerAscii(extension);
  const std::string ff = findFFmpeg();
  VInfo v;
  if (ff.empty()) {
    // Without ffmpeg the extension alone decides. This guess is not cached, so a later call with
    // ffmpeg present does a real probe.
    v.Direct = isMovLike(ext) || ext == ".webm";
    return v;
  }
  v.FFmpeg = true;
  std::vector<std::string> args = {"-hide_banner"};
  for (auto& a : ffInputAny(input)) args.push_back(a);
  // With an input but no output ffmpeg describes the file and ends with an error, so only its
  // error text is used.
  readProbe(runTool(kProbeDeadline, ff, args).err, v);
  if (isMovLike(ext) && v.VCodec == "h264" && audioFits(v.ACodec)) {
    v.Direct = true;
  } else if (isMovLike(ext) && v.VCodec == "hevc" && audioFits(v.ACodec)) {
    v.Direct = v.HEVC = true;
  } else if (ext == ".webm" && (v.VCodec == "vp8" || v.VCodec == "vp9" || v.VCodec == "av1")) {
    v.Direct = true;
  }
  std::lock_guard l(cacheMu);
  // A full cache is emptied as a whole; entries come back as their files are probed again.
  if (cache.size() >= kCacheMax) cache.clear();
  cache[key] = v;
  return v;
}

size_t probeCacheSize() {
  std::lock_guard l(cacheMu);
  return cache.size();
}

void probeCacheClear() {
  std::lock_guard l(cacheMu);
  cache.clear();
}

namespace {

// An http URL whose host is a loopback address: the server's own feeds.
bool loopbackURL(const std::string& u) {
  if (u.rfind("http://", 0) != 0) return false;
  std::string host = u.substr(7, u.find_first_of("/?#", 7) - 7);
  // Text before an "@" is user information and the real host follows it, so such a URL is not
  // taken as loopback.
  if (host.find('@') != std::string::npos) return false;
  if (!host.empty() && host[0] == '[') return host.rfind("[::1]", 0) == 0 && (host.size() == 5 || host[5] == ':');
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  int a, b, c, d;
  char end;
  return std::sscanf(host.c_str(), "%d.%d.%d.%d%c", &a, &b, &c, &d, &end) == 4 && a == 127 && b >= 0 && b < 256 &&
         c >= 0 && c < 256 && d >= 0 && d < 256;
}

}  // namespace

std::vector<std::string> ffInputAny(const std::string& input) {
  // Only the server's own loopback feeds are read over the network, by plain http with no
  // redirect followed and the same demuxers as local files; anything else is a local path.
  if (loopbackURL(input))
    return ffInputLoopback(input);
  return ffInput(input);
}

const std::vector<vLevel>& vLevels() {
  static const std::vector<vLevel> ladder = {{"low", 480, 1000}, {"mid", 720, 2500}, {"high", 1080, 5000}};
  return ladder;
}

const vLevel& levelFor(const std::string& key) {
  for (auto& l : vLevels())
    if (key == l.Key) return l;
  // An unknown key gets "high"; the index must follow if the ladder changes.
  return vLevels()[2];
}

std::vector<std::string> encodeArgsQ(const vLevel& level) {
  char vf[160];
  // Limits the short side and never enlarges: 3840x2160 at level high has the factor 0.5 and
  // becomes 1920x1080. Halving, truncating and doubling makes both sides even, as yuv420p with
  // libx264 requires: 640x361 becomes 640x360.
  std::snprintf(vf, sizeof vf, "scale='trunc(iw*min(1,%d/min(iw,ih))/2)*2':'trunc(ih*min(1,%d/min(iw,ih))/2)*2'",
                level.Short, level.Short);
  return {"-vf", vf, "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
          "-maxrate", std::to_string(level.KBps) + "k", "-bufsize", std::to_string(2 * level.KBps) + "k",
          "-profile:v", "high", "-level", "4.1", "-sc_threshold", "0"};
}

// Starts high unless the request comes through the tunnel; there it starts at mid, or low when the
// device's peer is connected over a relay.
std::string vqFirst(const Device& d, const std::string& clientAddress) {
  if (clientAddress != kTunnelIP) return "high";
  if (!d.P2PPeer.empty()) {
    if (auto node = p2pReady().node) {
      for (auto& p : node->Status())
        if (p.ID == d.P2PPeer && p.Connected && p.Transport == "relay") return "low";
    }
  }
  return "mid";
}

std::string videoSource(const Device& d, const http::Request& r) {
  std::string p = resolveFor(d, r.query("path"));
  if (!isFile(p)) throw E("noFile");
  if (findFFmpeg().empty()) throw E("needFfmpeg");
  return p;
}

void registerVideoRoutes() {
  registerProbeRoutes();
  registerHLSRoutes();
  registerStreamRoutes();
}

void registerProbeRoutes() {
  // A missing file is no error here: probeVideo answers with an empty description.
  apiRoute("/rapi/vinfo", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    writeJSON(w, toJson(probeVideo(resolveFor(d, r.query("path")))));
  });
}

}  // namespace th
