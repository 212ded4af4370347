#pragma once
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"

// The videos of a folder with their covers, durations and thumbnail states, and one still
// picture per video made in the background. Request handlers only look at the cache
// "<data>/thumbs/v" and queue missing thumbnails; one worker makes them, one at a time:
//   <key>.jpg   the thumbnail (640 pixels wide)
//   <key>.json  {"dur": whole seconds}
//   <key>.none  the failure record of the last failed job
// where <key> is the video's fileKey, so a changed file gets new entries.
namespace th {

// One video of a listing; every key is always present.
struct VideoItem {
  std::string Name, Path, Kind = "video", Thumb;
  int64_t Dur = 0;
  Json Cover;  // the cover picture's path, or null
  int64_t Size = 0;
  std::string MTime;  // local "2024/05/01 09:07"
  template <class V> void visit(V& v) {
    v("name", Name); v("path", Path); v("kind", Kind); v("thumb", Thumb); v("dur", Dur); v("cover", Cover);
    v("size", Size); v("mtime", MTime);
  }
};

// The failure record of a video whose thumbnail could not be made.
struct vtFail {
  int64_t Tries = 0;  // failed jobs so far with the same ffmpeg
  int64_t At = 0;     // Unix seconds of the last failure
  std::string Err;    // at most 300 bytes
  std::string FF;     // the ffmpeg that failed
  template <class V> void visit(V& v) {
    v("tries", Tries); v("at", At); v("err", Err, kOmitEmpty); v("ff", FF, kOmitEmpty);
  }
};

constexpr size_t kVideoListMax = 1000;
constexpr size_t kVStateMax = 500;

// {"path","name","parent","folders","videos","ffmpeg"} of a resolved folder: at most 1,000
// videos, the first ones in byte order of their names, sorted case-blind. Never starts
// ffmpeg. Links for which `mayFollow` (when given) says no are left out. Throws noFolder,
// or the errors of readDirVisible.
Json getVideoListing(const std::string& folder,
                     const std::function<bool(const std::string&)>& mayFollow = nullptr);
// "ready", "pending" or "none"; queues a thumbnail job when one is due (never blocks).
std::string vThumbState(const std::string& path, const struct stat& st);
// The states of the first 500 paths, keyed by the path as given; a path that `resolve`
// refuses (by throwing), that cannot be stat'ed or that is a folder is left out.
Json vThumbStates(const std::vector<std::string>& paths, const std::function<std::string(const std::string&)>& resolve);
// Serves the thumbnail of a resolved video path. Throws noFile (400), or noThumb (404)
// after queueing the job when one is due.
void sendVThumb(http::ResponseWriter& w, http::Request& r, const std::string& path);
// A usable ffmpeg exists.
bool canVThumb();
// The whole seconds the thumbnail job recorded for the video ("dur" of thumbs/v/<key>.json);
// 0 when there is no record or it does not decode.
int64_t vThumbDuration(const std::string& path, const struct stat& st);

std::optional<vtFail> vFailRead(const std::string& folder, const std::string& key);
// Writes the record after one more failed job: tries one above prev's, at now, err cut to
// 300 bytes, ff the current ffmpeg.
void vFailWrite(const std::string& folder, const std::string& key, const std::string& err, const vtFail& prev);

// One thumbnail job (the worker's step; tests call it directly).
void vThumbOne(const std::string& path);
// The three one-time purges of old cache files, each skipped once its marker exists.
void vThumbPurges();
// The worker task: the purges, then the jobs of the queue forever. Declared in media/seams.h.
void startVThumbWorker();

// Tests only: empties the queue and the queued set.
void vThumbResetForTest();

// /rapi/videos, /rapi/vstate, /rapi/vthumb.
void registerVideoListRoutes();

}  // namespace th
