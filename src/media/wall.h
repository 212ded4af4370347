#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "media/exif.h"

// The photo wall: every photo (and on request every video) below a folder, newest first,
// grouped by day. One walk builds the list; capture times come from a per-file cache, the
// search index or the file itself. Whole results are cached (at most 8), revalidated by the
// folders' modification times and the skip signature, and refreshed in the background after
// ten minutes; identical requests at the same time share one walk.
//
// Three mutexes guard the three in-memory maps (walks in flight, results, per-file cache);
// none is held while another is taken or across file-system work, except that the per-file
// cache's is held around the read or write of one entry.
namespace th {

constexpr size_t kWallMax = 300000;
constexpr int64_t kWallRefreshAfter = 600;  // seconds

// One scanned file.
struct photo {
  std::string Path, Name;
  int64_t T = 0;    // capture time, Unix nanoseconds
  std::string Src;  // "exif", "name" or "file"
  bool Video = false;
  std::string Ver;  // version tag: changes with the file's size or time
};

// The version tag of a stamp (size XOR modification nanoseconds): its lower 63 bits in
// base 36, then "b".
std::string verTag(uint64_t stamp);

struct ScanOnce {
  std::vector<photo> list;  // newest first
  bool trunc = false;       // stopped at maxN
  std::map<std::string, int64_t> dirs;  // every folder entered: modification ns, -1 when unknown
  int exifReads = 0;        // capture times read from the files
};
ScanOnce scanMediaOnce(const std::string& root, size_t maxN, bool wantPhotos, bool wantVideos);
// The cached or fresh list (a private copy) and whether it was cut at maxN.
std::pair<std::vector<photo>, bool> scanMedia(const std::string& root, size_t maxN, bool wantPhotos, bool wantVideos);

struct AlbumText;
// One cached walk. The list is shared and never changed once stored; so is the reply text
// made from it at the first request that needs it.
struct mediaResult {
  std::shared_ptr<const std::vector<photo>> list;
  bool trunc = false;
  std::map<std::string, int64_t> dirs;
  int64_t at = 0;  // Unix ns of the walk or of the last refresh start
  std::string root, skip;
  size_t maxN = 0;
  bool wp = false, wv = false;
  std::shared_ptr<AlbumText> text;
};
// "<root>|<maxN>|<wp>|<wv>" with the flags as true/false.
std::string mediaKey(const std::string& root, size_t maxN, bool wp, bool wv);
// The stored result while it is still valid (none after a folder or the skip signature
// changed); one older than 600 s is answered and refreshed in the background.
std::shared_ptr<const mediaResult> mediaResultGet(const std::string& key);
// Stores a result, evicting the oldest ones beyond eight.
void mediaResultPut(const std::string& key, std::shared_ptr<const mediaResult> r);
void mediaRefresh(const std::string& key, const mediaResult& old);

// The persons' folders below root that the walk skips, sorted, NUL-separated.
std::string skipSig(const std::string& root);
// The capture time the search index holds for an image of this size and second; none when
// the index does not know the file as it is now.
std::optional<CaptureTime> idxPhotoTime(const std::string& path, const struct stat& st);
// Once an hour: forgets per-file entries no walk met for a day.
void albumPruneMaybe(int64_t nowSec);

// {"path","name","parent","total","truncated","groups","heic","ffmpeg"}. `types` names
// "photo" and/or "video" (neither: photos). Throws noFolder.
Json getAlbum(const std::string& root, const std::string& types, std::optional<int64_t> limit);
// {"gps": [lat, lon] to 5 decimals or null, "place": the place or null}.
Json getPhotoInfo(const std::string& path);

// /rapi/album and /rapi/photoinfo.
void registerWallRoutes();

// Number of files in the per-file capture-time cache (the memory report reads it).
size_t wallCacheSize();

// Tests only: forgets every cache; the number of walks so far; callers now waiting for a
// walk of another caller; a hook run at the start of every walk.
void wallResetForTest();
int64_t wallScanCount();
int wallWaiters();
void wallSetScanHook(std::function<void()> hook);

}  // namespace th
