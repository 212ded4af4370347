#pragma once
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/http/http.h"
#include "household/records.h"
#include "media/image.h"

// Photo thumbnails of 320, 640 and 2048 pixels on the long side, cached as
// "<data>/thumbs/p/<fileKey>_<size>.jpg" and served at /rapi/thumb.
namespace th {

// The image slots shared by all image work (a semaphore of 6 of which thumbSemInit leaves
// n free). Callers hold one around each decode or conversion.
Semaphore& imageSlots();
// n for a machine: 2 with at most 2 CPUs, else 3; with 8 GiB or more, up to CPUs/2 (at most 6);
// and never more than the worst case of a slot (480 MB) fits into half of a known memory
// (at least 1).
int thumbSlotCount(int cpus, uint64_t totalMemory);
// The pixel memory one of n slots may take: half of a known memory shared by the slots, else
// the worst case.
uint64_t thumbSlotBytes(int slots, uint64_t totalMemory);
// The limits of one in-process decode started now: a slot's memory and 60 s.
DecodeLimits imageLimits();
// Replaces the pixel memory of a slot that thumbSemInit set (for tests).
void thumbSetSlotBytes(uint64_t bytes);

struct Decoded {
  Image img;
  int orientation = 1;
  int fullW = 0, fullH = 0;  // the picture's own size, which a scaled decode does not change
  std::string error;         // "" on success
};
// Decodes a photo of any kind: JPEG, PNG and GIF in process (a JPEG under another name as
// JPEG), DNG through its preview, anything else through heif-convert or ffmpeg. fitSize > 0
// lets a JPEG decode at a reduced DCT scale that still covers a fitSize thumbnail.
Decoded decodeAny(const std::string& path, int fitSize = 0);
// Decodes source, fits it into size×size (never enlarged), applies the orientation and
// writes a quality-82 baseline JPEG through a temporary file of its own. "" or the error.
std::string makeThumb(const std::string& source, const std::string& dest, int size);
// A smaller thumbnail made from an upright thumbnail JPEG.
std::string writeThumbFrom(const std::string& sourceJPEG, const std::string& dest, int size);
std::string pThumbPath(const std::string& path, const struct stat& st, int size);
// The thumbnail of that size exists afterwards unless an error text is returned. One maker
// per thumbnail path at a time; a NAS-made thumbnail is taken when good enough; after a
// 640 or 2048 thumbnail the 320 one is made from it.
std::pair<std::string, std::string> ensureThumb(const std::string& path, const struct stat& st, int size);
// Serves the thumbnail of a resolved photo path; throws apiErr (unsupported, noFile, noThumb).
void sendThumb(http::ResponseWriter& w, http::Request& r, const std::string& path, int size);
// Serves a cached JPEG file with that Cache-Control (conditional and range requests
// answered); 0, or the errno when it cannot be opened (nothing is written then).
int serveCachedJPEG(http::ResponseWriter& w, http::Request& r, const std::string& file, const char* cacheControl);
// Logs a thumbnail failure: at most 30 lines an hour, each path once an hour.
void thumbFailLog(const Device* d, const std::string& path, const std::string& error);
// The path of a thumbnail request resolved for the device; a refused path is logged as a
// thumbnail failure and rethrown.
std::string resolveThumbPath(const Device& d, const std::string& raw);
// Unix milliseconds of the latest user thumbnail request; 0 before the first.
std::atomic<int64_t>& lastThumbReq();
// The file begins with FF D8 FF.
bool sniffJPEG(const std::string& path);
// Number of photos decoded by this process so far.
int64_t thumbDecodeCount();
// Writes bytes to path through a new uniquely named temporary file in path's folder
// ("<pattern>" with XXXXXX), then renames it over path. "" or the error.
std::string writeThumbFile(const std::string& path, const std::string& bytes, mode_t mode,
                           const std::string& tmpPattern);

void registerMediaRoutes();

}  // namespace th
