#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// What a video file is (length, codecs, picture size, whether a browser plays it as it is)
// from one short ffmpeg run per file version, kept in memory; and the quality ladder every
// conversion uses.
namespace th {

struct VInfo {
  double Duration = 0;  // seconds; 0 when not found
  std::string VCodec, ACodec;
  bool Direct = false;  // a browser plays the file itself
  bool HEVC = false;    // direct only for a browser that plays HEVC
  bool FFmpeg = false;  // a usable ffmpeg exists now
  int W = 0, H = 0;     // display size (after rotation)
  // Every key; "w" and "h" only when not 0.
  template <class V> void visit(V& v) {
    v("duration", Duration); v("vcodec", VCodec); v("acodec", ACodec); v("direct", Direct); v("hevc", HEVC);
    v("ffmpeg", FFmpeg); v("w", W, kOmitEmpty); v("h", H, kOmitEmpty);
  }
};

// Probe of a local file; never fails (an unreadable path gives empty fields).
VInfo probeVideo(const std::string& path);
// Probe of any ffmpeg input (a local path or a loopback address) under a cache key;
// `ext` (with its dot) decides the direct rule. Never fails.
VInfo probeInput(const std::string& input, const std::string& ext, const std::string& key);
// Number of cached probe answers (the memory report reads it).
size_t probeCacheSize();
// Empties the probe cache (tests only).
void probeCacheClear();

// The ffmpeg input options of a conversion source: the restricted input of a loopback http
// address of the server's own feeds (ffInputLoopback), else the restricted file input.
std::vector<std::string> ffInputAny(const std::string& input);

struct vLevel {
  const char* Key;
  int Short;  // pixels of the shorter side
  int KBps;   // video kbit/s
};
// low, mid, high, in that order.
const std::vector<vLevel>& vLevels();
// The level of a key; any other key ("auto", "") gives "high".
const vLevel& levelFor(const std::string& key);
// The video filter and encoder options of a level.
std::vector<std::string> encodeArgsQ(const vLevel& level);
// The level an "auto" master playlist lists first for this device and client address.
std::string vqFirst(const Device& d, const std::string& clientAddress);

// The checks of the conversion routes: "path" resolved for the device, then noFile when it
// is not a regular file and needFfmpeg when no usable ffmpeg exists. Answers the path.
std::string videoSource(const Device& d, const http::Request& r);

void registerProbeRoutes();
// The probe, HLS and stream routes.
void registerVideoRoutes();

}  // namespace th
