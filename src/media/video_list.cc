/*
 * Lists the videos of a folder and makes one still picture for each. A request that wants a
 * thumbnail goes through stateIn, which answers from the files in the cache folder or else pushes
 * the path to a queue; the worker pops it and vThumbOne runs ffmpeg, leaving a .jpg or a .none for
 * the next request to read. The queued map keeps a key from being queued twice, so a job has to
 * end in forgetQueued, or its video would stay pending.
 */
#include "media/video_list.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "base/clock.h"
#include "base/fs.h"
#include "base/regfile.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/roots.h"
#include "household/privacy.h"
#include "media/cachekey.h"
#include "media/colorfix.h"
#include "media/ffmpeg.h"
#include "media/nativethumb.h"
#include "media/seams.h"
#include "media/thumb.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"

namespace th {

namespace {

// Seconds between two jobs for a failing video: after a failure at 12:00 the next job is due from
// 18:00.
constexpr int64_t kRetryAfter = 6 * 3600;
// Failed jobs with one ffmpeg before the video is given up; a different ffmpeg starts the count
// again.
constexpr int kMaxTries = 3;

// Cache keys waiting in the queue or being worked on, with their video's path.
std::mutex queuedMu;  // guards `queued`
std::unordered_map<std::string, std::string> queued;

// Takes every key of that path out of the set: the job is over, whatever key it ran under
// (the file may have changed since it was queued).
void forgetQueued(const std::string& path) {
  std::lock_guard l(queuedMu);
  std::erase_if(queued, [&](const auto& kv) { return kv.second == path; });
}

std::string vPath(const std::string& dir, const std::string& key, const char* ext) { return dir + "/" + key + ext; }

// Cut to at most n bytes without splitting a character.
std::string cutBytes(std::string s, size_t n) {
  // s[end] is the first byte dropped. While it is a UTF-8 continuation byte the cut lies inside a
  // character, so it moves back: "ab" plus a three-byte character cut to 4 bytes steps from 4 to 2
  // and leaves "ab".
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  s.resize(end);
  return s;
}

// Goes through a temporary file and a rename, so a request reading the record meanwhile sees the
// old or the new one whole. The temporary name ends in .tmp, which the suffixes of the purges do
// not match.
void writeSmall(const std::string& path, const Json& v) {
  writeThumbFile(path, dumpJson(v), 0644, baseName(path) + ".XXXXXX.tmp");
}

// 0 stands for no record, a broken one, and a job that found no duration; callers cannot tell
// these apart.
int64_t readDur(const std::string& dir, const std::string& key) {
  ReadResult rr = readFile(vPath(dir, key, ".json"));
  if (!rr.ok()) return 0;
  try {
    Json j = parseJson(rr.data);
    return j.is_object() ? jint(j, "dur") : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// "2024/05/01 09:07" in local time.
std::string slashMinute(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return "";
  char buf[24];
  if (strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &tm) == 0) return "";
  return buf;
}

// Cuts at the last dot only: "trip.day1.mp4" gives "trip.day1".
std::string stemOf(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// The state of a video, its cache folder and ffmpeg already known.
std::string stateIn(const std::string& dir, const std::string& path, const std::string& key, const std::string& ff) {
  // A cached picture wins over all else, so it is served even when ffmpeg is gone or a failure
  // record exists.
  if (isRegularPath(vPath(dir, key, ".jpg"))) return "ready";
  if (ff.empty()) return "none";
  // A record left by another ffmpeg is ignored, which makes the video due at once after ffmpeg is
  // replaced.
  if (auto f = vFailRead(dir, key); f && f->FF == ff) {
    if (f->Tries >= kMaxTries) return "none";
    if (f->At > now() - kRetryAfter) return "none";
  }
  // The key is entered before the push and under the lock. The worker may take the path at once,
  // but its forgetQueued has to wait for this lock, so it cannot run before the entry exists and
  // leave it behind.
  std::lock_guard l(queuedMu);
  if (!queued.count(key)) {
    queued[key] = path;
    // When the queue refuses the path the key is taken out again, so a later request can try once
    // more; the answer is still "pending".
    if (!chans().vthumbQueue.tryPush(path)) queued.erase(key);
  }
  return "pending";
}

struct Grab {
  bool ok = false;
  std::string err;
};

// One frame at `at` seconds (0: no seek) through `filter` into <key>.jpg, by way of a
// temporary file that never stays behind.
Grab grab(const std::string& ff, const std::string& path, const std::string& jpg, const std::string& filter,
          double at) {
  // The name is fixed per key, so two jobs for one key must not overlap; the single worker sees to
  // that. It ends in .jpg because ffmpeg picks the output format from the extension, and it lies
  // in the same folder so that the rename stays on one file system.
  const std::string out = jpg + ".tmp.jpg";
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  // Placed before the input arguments, -ss makes ffmpeg seek in the input instead of decoding
  // everything up to that point.
  if (at > 0) {
    char ss[32];
    std::snprintf(ss, sizeof ss, "%.1f", at);
    args.insert(args.end(), {"-ss", ss});
  }
  for (auto& a : ffInput(path)) args.push_back(a);
  // Takes the first video stream alone, without audio, subtitles or data, and stops after one
  // frame.
  for (const char* a : {"-map", "0:v:0", "-an", "-sn", "-dn", "-frames:v", "1", "-vf"}) args.push_back(a);
  args.push_back(filter);
  for (const char* a : {"-q:v", "4", "-y"}) args.push_back(a);
  args.push_back(out);
  ToolRun r = runTool(std::chrono::seconds(120), ff, args);
  Grab g;
  // ffmpeg can end successfully without writing a frame, for example when the seek lands behind
  // the last one, so the file is checked as well.
  if (!r.ok() || !isRegularPath(out)) {
    g.err = trimSpace(r.err + " " + (r.error.empty() ? std::string("<nil>") : r.error));
  } else {
    // After a successful rename the unlink below finds nothing; otherwise it removes what ffmpeg
    // left.
    g.ok = ::rename(out.c_str(), jpg.c_str()) == 0;
  }
  ::unlink(out.c_str());
  return g;
}

// Removes every name ending in `suffix` from dir once: the marker records that it ran.
void purgeOnce(const std::string& dir, const char* marker, const char* suffix, const char* message) {
  const std::string mark = dir + "/" + marker;
  if (pathExists(mark)) return;
  int removed = 0;
  if (DIR* dp = opendir(dir.c_str())) {
    while (dirent* de = readdir(dp))
      if (hasSuffix(de->d_name, suffix) && ::unlinkat(dirfd(dp), de->d_name, 0) == 0) removed++;
    closedir(dp);
  }
  try {
    // Written even when nothing was removed, so new files with that suffix survive later starts.
    // If the marker cannot be written, the purge runs again the next time the worker starts.
    writeFileDirect(mark, "", 0644);
  } catch (const std::exception& e) {
    logf("影片縮圖：寫不了 %s：%v", mark, e);
  }
  if (removed > 0) logf(message, removed);
}

}  // namespace

int64_t vThumbDuration(const std::string& path, const struct stat& st) {
  return readDur(thumbDir("v"), fileKey(path, st));
}

bool canVThumb() { return !findFFmpeg().empty(); }

std::optional<vtFail> vFailRead(const std::string& folder, const std::string& key) {
  ReadResult rr = readFile(vPath(folder, key, ".none"));
  if (!rr.ok()) return std::nullopt;
  try {
    Json j = parseJson(rr.data);
    if (!j.is_object()) return std::nullopt;
    vtFail f;
    fromJson(j, f);
    return f;
  } catch (const std::exception&) {
    return std::nullopt;  // being written, or broken: absent
  }
}

// prev carries the count over. A caller passing a default vtFail, as vThumbOne does after a change
// of ffmpeg, starts again at 1.
void vFailWrite(const std::string& folder, const std::string& key, const std::string& err, const vtFail& prev) {
  vtFail f;
  f.Tries = prev.Tries + 1;
  f.At = now();
  f.Err = cutBytes(err, 300);
  f.FF = findFFmpeg();
  writeSmall(vPath(folder, key, ".none"), toJson(f));
}

std::string vThumbState(const std::string& path, const struct stat& st) {
  const std::string dir = thumbDir("v"), key = fileKey(path, st);
  // Tested before findFFmpeg so that a finished thumbnail needs no search for the program.
  if (isRegularPath(vPath(dir, key, ".jpg"))) return "ready";
  return stateIn(dir, path, key, findFFmpeg());
}

Json vThumbStates(const std::vector<std::string>& paths, const std::function<std::string(const std::string&)>& resolve) {
  Json out = Json::object();
  // Looked up once for the whole batch instead of once per video.
  const std::string dir = thumbDir("v"), ff = findFFmpeg();
  // The limit counts positions, not answers: when 10 of the first 500 paths are left out, 490
  // states come back and path 501 is still not looked at.
  for (size_t i = 0; i < paths.size() && i < kVStateMax; i++) {
    std::string local;
    try {
      local = resolve(paths[i]);
    } catch (const std::exception&) {
      continue;
    }
    struct stat st;
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[paths[i]] = stateIn(dir, local, fileKey(local, st), ff);
  }
  return out;
}

void sendVThumb(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || isSpecialFile(st)) throw E("noFile", "", 400);
  const std::string dir = thumbDir("v"), key = fileKey(path, st), jpg = vPath(dir, key, ".jpg");
  if (serveCachedJPEG(w, r, jpg, "private, max-age=86400") != 0) {
    // Called for its side effect of queueing the job; the state it returns is not needed, since
    // the answer is noThumb either way.
    stateIn(dir, path, key, findFFmpeg());
    throw E("noThumb", "", 404);
  }
}

Json getVideoListing(const std::string& folder, const std::function<bool(const std::string&)>& mayFollow) {
  if (!isDir(folder)) throw E("noFolder");
  std::vector<DirEntry> entries = readDirVisible(folder);
  // The root folder already ends in a slash, so "/" must not become "//name".
  const std::string prefix = folder == "/" ? "/" : folder + "/";
  std::vector<std::pair<std::string, Json>> folders;
  std::vector<std::string> pictures, pictureStems, videos;
  for (auto& e : entries) {
    const std::string p = prefix + e.name;
    // Asked before isDir(p), which follows the link, so the target of a refused link is not even
    // examined.
    if (e.isLink() && mayFollow && !mayFollow(p)) continue;
    if (e.isDir() || (e.isLink() && isDir(p))) {
      folders.emplace_back(toLowerText(e.name), Json{{"name", e.name}, {"path", p}, {"kind", "folder"}});
      continue;
    }
    std::string kind = kindOf(e.name);
    if (kind == "image") {
      pictures.push_back(e.name);
      // Kept parallel to pictures: the same index in both is the same file.
      pictureStems.push_back(toLowerText(stemOf(e.name)));
    } else if (kind == "video") {
      videos.push_back(e.name);
    }
  }
  std::stable_sort(folders.begin(), folders.end(), [](auto& a, auto& b) { return a.first < b.first; });

  // The first picture with that lower-case stem in directory order, or null. The stem passed in
  // must be lower case already.
  auto picture = [&](const std::string& stem) -> Json {
    for (size_t i = 0; i < pictures.size(); i++)
      if (pictureStems[i] == stem) return prefix + pictures[i];
    return nullptr;
  };
  const std::string dir = thumbDir("v"), ff = findFFmpeg();
  std::vector<std::pair<std::string, VideoItem>> items;
  for (auto& name : videos) {
    // Counts listed videos, so a name that vanished or is not a regular file does not use up a
    // place.
    if (items.size() >= kVideoListMax) break;
    VideoItem v;
    v.Name = name;
    v.Path = prefix + name;
    struct stat st;
    if (::stat(v.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string stem = toLowerText(stemOf(name));
    // The first match wins. "Film.mkv" takes film.jpg, then film-poster.jpg, then film-cover.jpg;
    // next, in a folder with exactly one video and one picture, that picture whatever its name;
    // last a general poster, cover or folder picture, which all videos of the folder may share.
    for (const std::string& s : {stem, stem + "-poster", stem + "-cover"})
      if (v.Cover.is_null()) v.Cover = picture(s);
    if (v.Cover.is_null() && videos.size() == 1 && pictures.size() == 1) v.Cover = prefix + pictures[0];
    for (const char* s : {"poster", "cover", "folder"})
      if (v.Cover.is_null()) v.Cover = picture(s);
    const std::string key = fileKey(v.Path, st);
    // A video with a cover needs no still, so only an existing one is reported and no job is
    // queued. Without ffmpeg there is nothing to queue either.
    if (!v.Cover.is_null() || ff.empty()) v.Thumb = isRegularPath(vPath(dir, key, ".jpg")) ? "ready" : "none";
    else v.Thumb = stateIn(dir, v.Path, key, ff);
    // Stays 0 until a job has recorded the length, and for a video with a cover this listing does
    // not queue one.
    v.Dur = readDur(dir, key);
    v.Size = st.st_size;
    v.MTime = slashMinute(st.st_mtim.tv_sec);
    items.emplace_back(toLowerText(name), std::move(v));
  }
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });

  Json out = {{"path", folder}, {"name", baseName(folder)}, {"parent", parentOf(folder)}};
  Json fj = Json::array(), vj = Json::array();
  for (auto& f : folders) fj.push_back(std::move(f.second));
  for (auto& v : items) vj.push_back(toJson(v.second));
  out["folders"] = std::move(fj);
  out["videos"] = std::move(vj);
  out["ffmpeg"] = !ff.empty();
  return out;
}

void vThumbOne(const std::string& path) {
  struct stat st;
  // A FIFO or device under a video's name would hold ffmpeg, and so every later video, at
  // its open until the deadlines.
  if (::stat(path.c_str(), &st) != 0 || isSpecialFile(st)) {
    // The guard below is not built yet, so this exit has to clear the entry itself.
    forgetQueued(path);
    return;
  }
  // Clears the entry on each later exit, exceptions included. It runs after the result files are
  // written, so a request coming in between still sees "pending" and does not queue the job again.
  struct Leave {
    const std::string& p;
    ~Leave() { forgetQueued(p); }
  } leave{path};
  const std::string dir = thumbDir("v"), key = fileKey(path, st), jpg = vPath(dir, key, ".jpg");
  if (isRegularPath(jpg)) return;
  const std::string ff = findFFmpeg();
  vtFail prev;
  // Earlier failures count only when the same ffmpeg made them.
  if (auto f = vFailRead(dir, key); f && f->FF == ff) prev = *f;
  // Without ffmpeg no failure is recorded, so the tries are not used up while the program is
  // absent.
  if (ff.empty()) return;

  // With an input and no output ffmpeg prints the file's details to stderr and exits with an
  // error, so the exit status is not looked at, only the text.
  std::vector<std::string> probe = {"-hide_banner"};
  for (auto& a : ffInput(path)) probe.push_back(a);
  ToolRun pr = runTool(std::chrono::seconds(60), ff, probe);
  int64_t h = 0, m = 0, s = 0, dur = 0;
  // 01:02:03 gives 3723. Without a match dur stays 0, and the frame is taken from the start.
  if (RE2::PartialMatch(pr.err, pat().ffDurationWhole, &h, &m, &s)) dur = h * 3600 + m * 60 + s;
  double at = 0;
  if (dur > 0) {
    // A tenth into the video, at least 1 s and at most 60 s: 120 s gives 12, an hour gives 60, 5 s
    // gives 1. A video of 1 s would give 1, which is its end, so it falls back to 0.
    at = std::min(60.0, std::max(1.0, double(dur) / 10));
    if (at >= double(dur)) at = 0;
  }
  const std::string vf = ffJPEGFilter(ff, ffInput(path), "scale=640:-2");
  const Json durRecord = {{"dur", dur}};

  // Tried after the probe, so that the duration is recorded whichever way the picture is made.
  if (nasThumbTry(path, st, jpg, 640)) {
    ::unlink(vPath(dir, key, ".none").c_str());
    writeSmall(vPath(dir, key, ".json"), durRecord);
    return;
  }
  // The fallback without the colour filter. Height -2 keeps the proportions and an even number of
  // lines: 1920x1080 becomes 640x360.
  const std::string plain = "scale=640:-2,format=yuvj420p";
  // Up to four attempts, each run only if those before it failed: colour filter at the seek
  // position, colour filter from the start, plain at the seek position, plain from the start. With
  // at = 0 the two from the start would be repeats and are left out.
  Grab a = grab(ff, path, jpg, vf, at), b, c, d;
  bool ok = a.ok;
  if (!ok && at > 0) ok = (b = grab(ff, path, jpg, vf, 0)).ok;
  if (!ok) {
    c = grab(ff, path, jpg, plain, at);
    if (c.ok) logf("影片縮圖：%s 顏色轉換失敗，改用一般方法（%s）", path, at > 0 ? b.err : a.err);
    ok = c.ok;
  }
  if (!ok && at > 0) ok = (d = grab(ff, path, jpg, plain, 0)).ok;
  if (ok) {
    ::unlink(vPath(dir, key, ".none").c_str());
  } else {
    const std::string& err = at > 0 ? c.err : a.err;
    vFailWrite(dir, key, err, prev);
    logf("影片縮圖失敗（第 %d 次）%s：%s", prev.Tries + 1, path, err);
  }
  // Written after a failure too, so the listing can show the length of a video that has no
  // thumbnail.
  writeSmall(vPath(dir, key, ".json"), durRecord);
}

// Each marker name stands for one purge. A new purge needs a name of its own, because one already
// on disk would make it skip.
void vThumbPurges() {
  purgeOnce(thumbDir("p"), ".mix-359", ".jpg", "照片縮圖：修正同時做縮圖可能互換的問題，舊的 %d 張會在看到時重做");
  const std::string v = thumbDir("v");
  purgeOnce(v, ".color-289", ".jpg", "影片縮圖：顏色修正，舊的 %d 張會在看到時重做");
  purgeOnce(v, ".fail-297", ".none", "影片縮圖：清掉 %d 筆失敗紀錄，看到時再做一次");
}

void startVThumbWorker() {
  vThumbPurges();
  for (;;) {
    std::string path = chans().vthumbQueue.pop();
    // Caught per job, so one bad video does not end the worker and leave the rest of the queue
    // waiting.
    try {
      vThumbOne(path);
    } catch (const std::exception& e) {
      logf("影片縮圖失敗 %s：%v", path, e);
    }
  }
}

// The worker must not be running: if it took the last path between the size test and the pop, this
// pop would wait.
void vThumbResetForTest() {
  while (chans().vthumbQueue.size() > 0) chans().vthumbQueue.pop();
  std::lock_guard l(queuedMu);
  queued.clear();
}

void registerVideoListRoutes() {
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/videos", [](W& w, R& r, const Device& d) {
    std::string path = resolveFor(d, r.query("path"));
    Json out = getVideoListing(path, [&](const std::string& p) {
      // Only an apiErr counts as a refusal; another exception ends the request.
      try {
        resolveFor(d, p);
        return true;
      } catch (const apiErr&) {
        return false;
      }
    });
    if (auto priv = privateChecker(d)) {
      Json kept = Json::array();
      for (auto& f : out["folders"])
        if (!priv(f["path"].get<std::string>())) kept.push_back(f);
      out["folders"] = std::move(kept);
    }
    addFolderRights(out, d, path);
    writeJSONz(w, r, out);
  });
  apiRoute("/rapi/vstate", [](W& w, R& r, const Device& d) {
    Json body = readBody(r);
    std::vector<std::string> paths;
    // A body without a "paths" array gives empty states. Entries that are not strings or begin
    // with "smb:" are dropped and have no key in the answer.
    if (auto it = body.find("paths"); it != body.end() && it->is_array())
      for (auto& p : *it)
        if (p.is_string() && !hasPrefix(p.get<std::string>(), "smb:")) paths.push_back(p.get<std::string>());
    Json states = vThumbStates(paths, [&](const std::string& p) { return resolveFor(d, p); });
    writeJSON(w, Json{{"states", std::move(states)}});
  });
  apiRoute("/rapi/vthumb", [](W& w, R& r, const Device& d) {
    const std::string path = resolveThumbPath(d, r.query("path"));
    sendVThumb(w, r, path);
  });
}

}  // namespace th
