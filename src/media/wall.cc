/*
 * Builds the photo wall: walks a folder tree, finds a capture time for each photo or video and
 * returns them newest first, grouped by day. getAlbum asks scanMediaShared, which lets one caller
 * per key work while the others wait; that caller takes a stored result if mediaResultGet still
 * accepts it, else walks with scanMediaOnce and stores the outcome. Below the results lies a cache
 * per file, so a new walk reads only new or changed files. Each table has a mutex of its own, and
 * none is held during a walk.
 */
#include "media/wall.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/chan.h"
#include "base/clock.h"
#include "base/text.h"
#include "files/index.h"
#include "files/paths.h"
#include "files/roots.h"
#include "household/privacy.h"
#include "media/ffmpeg.h"
#include "media/geo.h"
#include "media/wallreply.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"

namespace th {

namespace {

constexpr int64_t kSec = 1000000000;
constexpr size_t kResultsMax = 8;

// ---- per-file cache ----
struct photoCache {
  // Size XOR modification time in nanoseconds; the stored photo is reused only while this is
  // unchanged.
  uint64_t stamp = 0;
  photo p;
  int64_t seen = 0;  // Unix seconds of the last walk that met the file
};
std::mutex cacheMu;  // guards `cache` and `lastPrune`
std::unordered_map<std::string, photoCache> cache;
// 0 makes the first walk prune, whatever the hour.
int64_t lastPrune = 0;

// ---- results ----
std::mutex resultsMu;  // guards `results`
std::map<std::string, std::shared_ptr<const mediaResult>> results;

// ---- walks in flight ----
struct mediaCall {
  // Closed after result is set; waiters read result without a lock, and only once the latch has
  // opened.
  Latch done;
  std::shared_ptr<const mediaResult> result;  // none when the walk failed
};
std::mutex flightMu;  // guards `flight`
// Holds a key only while its caller is at work; finished results live in `results`.
std::map<std::string, std::shared_ptr<mediaCall>> flight;

std::atomic<int64_t> scans{0};
std::atomic<int> waiters{0};
std::mutex hookMu;  // guards `scanHook`
std::function<void()> scanHook;

// -1 when the folder cannot be examined, which differs from the time recorded earlier, so a
// deleted folder makes the results that contain it stale.
int64_t dirMTime(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * kSec + st.st_mtim.tv_nsec;
}

// C++ division rounds towards zero, which would put times before 1970 a second late: -1.5 s in
// nanoseconds gives -1 there, and -2 here.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

struct tm localOf(int64_t ns) {
  time_t t = time_t(floorDiv(ns, kSec));
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

std::string two(int v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

std::shared_ptr<mediaResult> buildResult(const std::string& root, size_t maxN, bool wp, bool wv, const std::string& skip,
                                         ScanOnce&& once) {
  auto r = std::make_shared<mediaResult>();
  r->list = std::make_shared<const std::vector<photo>>(std::move(once.list));
  r->trunc = once.trunc;
  r->dirs = std::move(once.dirs);
  // Taken after the walk, so the age of a result does not include the time spent building it.
  r->at = clock().nowNanos();
  r->root = root;
  r->skip = skip;
  r->maxN = maxN;
  r->wp = wp;
  r->wv = wv;
  r->text = std::make_shared<AlbumText>();
  return r;
}

}  // namespace

// Writes the stamp without its top bit in base 36, with "b" at the end. Digits come out lowest
// first and are then reversed: 36 gives '0', '1', so "10b". The do loop makes 0 come out as "0b"
// instead of a bare "b".
std::string verTag(uint64_t stamp) {
  stamp &= ~(uint64_t(1) << 63);
  std::string out;
  do {
    int d = int(stamp % 36);
    out.push_back(char(d < 10 ? '0' + d : 'a' + d - 10));
    stamp /= 36;
  } while (stamp);
  std::reverse(out.begin(), out.end());
  return out + "b";
}

std::string mediaKey(const std::string& root, size_t maxN, bool wp, bool wv) {
  return root + "|" + std::to_string(maxN) + "|" + (wp ? "true" : "false") + "|" + (wv ? "true" : "false");
}

std::string skipSig(const std::string& root) {
  auto set = skipFamilyDirs(root);
  std::vector<std::string> v(set.begin(), set.end());
  // Sorted so that the same set of folders gives the same text in whatever order it was collected.
  // The separator is NUL, which cannot occur in a path, so different sets cannot run together into
  // one text.
  std::sort(v.begin(), v.end());
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out.push_back('\0');
    out += v[i];
  }
  return out;
}

std::optional<CaptureTime> idxPhotoTime(const std::string& path, const struct stat& st) {
  IdxTable& t = idx();
  std::shared_lock l(t.mu);
  auto it = t.entries.find(path);
  if (it == t.entries.end()) return std::nullopt;
  const IdxEntry& e = *it->second;
  // An index entry counts only for the same size and whole-second modification time; otherwise the
  // caller reads the file itself.
  if (e.Kind != "image" || e.Size != int64_t(st.st_size) || e.MTime != int64_t(st.st_mtim.tv_sec)) return std::nullopt;
  if (e.Taken > 0) return CaptureTime{e.Taken, 0, e.TakenName ? "name" : "exif"};
  // The index knows the photo but has no capture time for it, so the file's time is returned and
  // the photo need not be opened again.
  return CaptureTime{int64_t(st.st_mtim.tv_sec), int32_t(st.st_mtim.tv_nsec), "file"};
}

// Works at most once an hour and drops files that no walk has met for a day, such as deleted ones.
// Without it the cache would keep every path it ever saw.
void albumPruneMaybe(int64_t nowSec) {
  std::lock_guard l(cacheMu);
  if (nowSec - lastPrune < 3600) return;
  lastPrune = nowSec;
  std::erase_if(cache, [&](const auto& kv) { return kv.second.seen < nowSec - 86400; });
}

ScanOnce scanMediaOnce(const std::string& root, size_t maxN, bool wantPhotos, bool wantVideos) {
  scans++;
  {
    // Copied and then called outside the lock, so a hook may block or replace itself through
    // wallSetScanHook.
    std::function<void()> hook;
    {
      std::lock_guard l(hookMu);
      hook = scanHook;
    }
    if (hook) hook();
  }
  if (wantPhotos) idxLoad();
  const int64_t nowSec = now();
  albumPruneMaybe(nowSec);
  const auto skip = skipFamilyDirs(root);
  ScanOnce out;
  std::vector<std::string> stack = {root};
  while (!stack.empty() && !out.trunc) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Read before the folder is listed. A file added during the listing then leaves a newer time
    // on disk than the one recorded, and the result is rejected later instead of silently lacking
    // the file.
    out.dirs[dir] = dirMTime(dir);
    std::vector<DirEntry> entries;
    try {
      entries = readDirVisible(dir);
    } catch (const std::exception&) {
      // The folder stays in out.dirs, so a later change of its time still makes the result stale.
      continue;
    }
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::string> subs;
    for (auto& e : entries) {
      std::string p = prefix + e.name;
      if (e.isDir()) {
        // The set is searched with the path passed through lowerPath. A folder found there is not
        // entered, so everything below it is left out too.
        if (skip.empty() || !skip.count(lowerPath(p))) subs.push_back(std::move(p));
        continue;
      }
      if (!e.statOk || e.type != S_IFREG) continue;
      const std::string kind = kindOf(e.name);
      const bool video = wantVideos && kind == "video";
      if (!video && !(wantPhotos && kind == "image")) continue;
      const int64_t mns = e.mtime * kSec + e.mtimeNsec;
      const uint64_t stamp = uint64_t(e.size) ^ uint64_t(mns);
      photo ph;
      bool known = false;
      {
        std::lock_guard l(cacheMu);
        if (auto it = cache.find(p); it != cache.end()) {
          // Marked as seen even when the stamp no longer fits, since the file does exist.
          it->second.seen = nowSec;
          if (it->second.stamp == stamp) {
            ph = it->second.p;
            known = true;
          }
        }
      }
      if (!known) {
        // Rebuilt from the directory entry to save a second stat per file. Only mode, size and
        // modification time are filled in; the other fields are 0.
        struct stat st {};
        st.st_mode = S_IFREG | 0644;
        st.st_size = e.size;
        st.st_mtim.tv_sec = e.mtime;
        st.st_mtim.tv_nsec = e.mtimeNsec;
        CaptureTime ct;
        if (video) {
          ct = videoTime(p, st);
        } else if (auto t = idxPhotoTime(p, st)) {
          ct = *t;
        } else {
          ct = photoTime(p, st);
          out.exifReads++;
        }
        ph.Path = p;
        ph.Name = e.name;
        ph.T = ct.unix * kSec + ct.nanos;
        ph.Src = std::string(ct.source);
        ph.Video = video;
        ph.Ver = verTag(stamp);
        // Taken only after the time was read from the file, so slow reads do not hold up other
        // walks. Two walks may both read one new file; the later one overwrites the entry.
        std::lock_guard l(cacheMu);
        cache[p] = photoCache{stamp, ph, nowSec};
      }
      out.list.push_back(std::move(ph));
      // Set on reaching maxN, even if no further file exists: a limit of 3 with exactly 3 files
      // reports trunc. The limit acts before the sort, so the files kept are the first ones met,
      // not the newest.
      if (out.list.size() >= maxN) {
        out.trunc = true;
        break;
      }
    }
    for (auto& s : subs) stack.push_back(std::move(s));
  }
  std::stable_sort(out.list.begin(), out.list.end(), [](const photo& a, const photo& b) { return a.T > b.T; });
  return out;
}

std::shared_ptr<const mediaResult> mediaResultGet(const std::string& key) {
  std::shared_ptr<const mediaResult> e;
  {
    // Only the pointer is copied under the lock. The checks below examine every folder of the
    // result on disk and would otherwise block all other keys.
    std::lock_guard l(resultsMu);
    auto it = results.find(key);
    if (it == results.end()) return nullptr;
    e = it->second;
  }
  if (skipSig(e->root) != e->skip) return nullptr;
  // Catches files added, removed or renamed. Overwriting a file in place leaves its folder's time
  // alone, which is why an old result is also refreshed below.
  for (auto& [dir, t] : e->dirs)
    if (dirMTime(dir) != t) return nullptr;
  const int64_t t = clock().nowNanos();
  if (t - e->at <= kWallRefreshAfter * kSec) return e;
  std::lock_guard l(resultsMu);
  auto it = results.find(key);
  // Two callers can get here with the same old result. The first replaces it, so the second no
  // longer finds e and starts no refresh.
  if (it != results.end() && it->second == e) {
    // Stored results are const and shared, so a copy with the new time takes the place of the old
    // one. The caller gets the old list at once, and the task holds e to keep it alive.
    auto marked = std::make_shared<mediaResult>(*e);
    marked->at = t;
    it->second = marked;
    goTask("wall-refresh", [key, e] { mediaRefresh(key, *e); });
  }
  return e;
}

void mediaResultPut(const std::string& key, std::shared_ptr<const mediaResult> r) {
  std::lock_guard l(resultsMu);
  results[key] = std::move(r);
  // Drops the result with the oldest time. That time is set by building or by starting a refresh,
  // so merely reading a result does not protect it.
  while (results.size() > kResultsMax) {
    auto oldest = results.begin();
    for (auto it = results.begin(); it != results.end(); ++it)
      if (it->second->at < oldest->second->at) oldest = it;
    results.erase(oldest);
  }
}

void mediaRefresh(const std::string& key, const mediaResult& old) {
  // Taken before the walk: if the skipped folders change meanwhile, the stored text no longer
  // matches and the result is rejected on its next use.
  std::string skip = skipSig(old.root);
  ScanOnce once = scanMediaOnce(old.root, old.maxN, old.wp, old.wv);
  mediaResultPut(key, buildResult(old.root, old.maxN, old.wp, old.wv, skip, std::move(once)));
}

std::shared_ptr<const mediaResult> scanMediaShared(const std::string& root, size_t maxN, bool wantPhotos,
                                                   bool wantVideos) {
  const std::string key = mediaKey(root, maxN, wantPhotos, wantVideos);
  std::shared_ptr<mediaCall> call;
  {
    std::unique_lock l(flightMu);
    if (auto it = flight.find(key); it != flight.end()) {
      call = it->second;
      // Must be released before waiting, because the working caller needs this mutex in Finish
      // before it opens the latch.
      l.unlock();
      waiters++;
      call->done.wait();
      waiters--;
      if (call->result) return call->result;
      // The walk that was waited for threw. Its own caller gets the exception, while those waiting
      // get an empty list that is not stored.
      auto none = std::make_shared<mediaResult>();
      none->list = std::make_shared<const std::vector<photo>>();
      none->text = std::make_shared<AlbumText>();
      return none;
    }
    call = std::make_shared<mediaCall>();
    flight[key] = call;
  }
  // Runs on each exit, exceptions included; otherwise later callers for this key would wait
  // forever. It is declared after key and call, so both still exist when it runs.
  struct Finish {
    const std::string& key;
    mediaCall& call;
    ~Finish() {
      {
        std::lock_guard l(flightMu);
        flight.erase(key);
      }
      call.done.close();
    }
  } finish{key, *call};

  // Looked up only by the caller in charge, so the folder checks run once for all who wait. A
  // caller arriving after this flight ends finds the result already stored.
  if (auto r = mediaResultGet(key)) return call->result = r;
  const int64_t start = clock().nowNanos();
  const std::string skip = skipSig(root);
  ScanOnce once = scanMediaOnce(root, maxN, wantPhotos, wantVideos);
  // Counted now, because buildResult moves the folders out of once.
  const size_t folders = once.dirs.size();
  const int reads = once.exifReads;
  auto r = buildResult(root, maxN, wantPhotos, wantVideos, skip, std::move(once));
  call->result = r;
  mediaResultPut(key, r);
  const int64_t took = clock().nowNanos() - start;
  if (took > 2 * kSec) {
    // Rounded to tenths of a second for the log: 2.34 s gives 23 tenths, shown as 2.3 s.
    const int64_t tenths = (took + kSec / 20) / (kSec / 10);
    logf("照片牆：掃 %s 花了 %s（%d 個資料夾、%d 個檔案，讀了 %d 張的拍攝時間）", root,
         goDuration(std::chrono::nanoseconds(tenths * (kSec / 10))), folders, r->list->size(), reads);
  }
  return r;
}

std::pair<std::vector<photo>, bool> scanMedia(const std::string& root, size_t maxN, bool wantPhotos, bool wantVideos) {
  auto r = scanMediaShared(root, maxN, wantPhotos, wantVideos);
  return {*r->list, r->trunc};
}

void albumDayTime(int64_t ns, std::string& day, std::string& hm) {
  struct tm tm = localOf(ns);
  day = std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday);
  hm = two(tm.tm_hour) + ":" + two(tm.tm_min);
}

void albumKinds(const std::string& types, bool& wantPhotos, bool& wantVideos) {
  // "video" gives videos only, "photo,video" both, and any text without "video", the empty one
  // included, photos only.
  wantVideos = types.find("video") != std::string::npos;
  wantPhotos = wantVideos ? types.find("photo") != std::string::npos : true;
}

Json getAlbum(const std::string& root, const std::string& types, std::optional<int64_t> limit) {
  if (!isDir(root)) throw E("noFolder");
  bool wp, wv;
  albumKinds(types, wp, wv);
  auto res = scanMediaShared(root, kWallMax, wp, wv);
  const std::vector<photo>& list = *res->list;
  const bool trunc = res->trunc;
  size_t n = list.size();
  // No limit, 0 or a negative one returns everything. "total" below still counts the whole list,
  // while groups and heic cover only the first n.
  if (limit && *limit > 0 && uint64_t(*limit) < n) n = size_t(*limit);
  Json groups = Json::array();
  std::string lastDay;
  int heic = 0;
  for (size_t i = 0; i < n; i++) {
    const photo& p = list[i];
    std::string day, hm;
    albumDayTime(p.T, day, hm);
    // A new group starts when the day changes. This relies on the list being sorted by time, which
    // keeps the items of one day together.
    if (groups.empty() || day != lastDay) {
      groups.push_back(Json{{"date", day}, {"items", Json::array()}});
      lastDay = day;
    }
    Json item = {{"path", p.Path}, {"name", p.Name}, {"time", hm}};
    // The prefix "exif" is cut off. A plain "exif" becomes empty and gets no src key; "name" and
    // "file" stay as they are.
    std::string src = hasPrefix(p.Src, "exif") ? p.Src.substr(4) : p.Src;
    if (!src.empty()) item["src"] = src;
    if (p.Video) item["v"] = true;
    if (!p.Ver.empty()) item["m"] = p.Ver;
    groups.back()["items"].push_back(std::move(item));
    const std::string ext = fileExt(p.Name);
    if (ext == ".heic" || ext == ".heif") heic++;
  }
  return Json{{"path", root},          {"name", baseName(root)}, {"parent", parentOf(root)},
              {"total", list.size()},  {"truncated", trunc},     {"groups", std::move(groups)},
              {"heic", heic},          {"ffmpeg", !findFFmpeg().empty()}};
}

Json getPhotoInfo(const std::string& path) {
  std::optional<GeoPos> g = exifGPS(readExifTiff(path));
  if (!g) return Json{{"gps", nullptr}, {"place", nullptr}};
  // Five decimals in the answer: 25.0339612 becomes 25.03396. The place is looked up with the
  // unrounded position.
  auto round5 = [](double x) { return std::round(x * 100000) / 100000; };
  Json place = nullptr;
  if (auto p = geoLookup(g->lat, g->lon)) place = placeJSON(*p);
  return Json{{"gps", Json::array({round5(g->lat), round5(g->lon)})}, {"place", std::move(place)}};
}

void registerWallRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/album", [](W& w, R& r, const Device& d) {
    std::string path = resolveFor(d, r.query("path"));
    writeAlbum(w, r, d, path, r.query("types"), parseInt64(r.query("limit")));
  });
  apiRoute("/rapi/photoinfo", [](W& w, R& r, const Device& d) {
    writeJSON(w, getPhotoInfo(resolveFor(d, r.query("path"))), 200);
  });
}

size_t wallCacheSize() {
  std::lock_guard l(cacheMu);
  return cache.size();
}

// Takes the two locks one after the other, never together. The scan counter is not reset, so tests
// have to compare its value before and after.
void wallResetForTest() {
  {
    std::lock_guard l(cacheMu);
    cache.clear();
    lastPrune = 0;
  }
  std::lock_guard l(resultsMu);
  results.clear();
}

int64_t wallScanCount() { return scans.load(); }
int wallWaiters() { return waiters.load(); }
void wallSetScanHook(std::function<void()> hook) {
  std::lock_guard l(hookMu);
  scanHook = std::move(hook);
}

}  // namespace th
