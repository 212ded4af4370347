/*
 * Serves videos as HLS: the playlists are computed from the duration, and ffmpeg makes the
 * segments on demand in a directory per session. A request runs from sendSegment through getHLS,
 * which finds or replaces the device's session, to hlsSess::segment, which starts or resumes
 * ffmpeg and waits for the file. A janitor thread pauses transcoders that are far ahead, deletes
 * segments already passed and ends idle sessions. Where both locks are needed, the sessions mutex
 * is taken before a session's own; segment releases the latter while it waits.
 */
#include "media/hls.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/text.h"
#include "files/paths.h"
#include "household/netrole.h"
#include "media/ffmpeg.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {

namespace {

std::mutex sessMu;  // the sessions mutex; guards `sessions` (then a session's `mu`)
std::map<std::string, std::shared_ptr<hlsSess>> sessions;
std::once_flag startOnce;

// The playlist and the ffmpeg options must share this length, because segment i is taken to start
// at i * 6 seconds.
constexpr int kSegSeconds = 6;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kExpireNanos = 90 * kSecond;
constexpr int64_t kSlowNanos = 60 * kSecond;

std::string transcodeRoot() { return joinPath(settings().dataDir, "transcode"); }

void removeTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The tick is real time, so that a test clock left behind never stalls it; the ages it
// compares are on the replaceable clock.
void hlsJanitor() {
  while (true) {
    std::this_thread::sleep_for(scaled(std::chrono::seconds(2)));
    hlsJanitorPass();
  }
}

// Waits for one start's ffmpeg, notes a failure before its first segment, then closes `done`.
void exitWatcher(std::shared_ptr<hlsSess> s, std::shared_ptr<Child> c, std::shared_ptr<Latch> done,
                 std::string dir, int first) {
  std::string res = c->wait();
  if (!res.empty() && !isRegularPath(dir + "/seg" + std::to_string(first) + ".ts")) {
    std::string text = trimSpace(readFile(dir + "/ffmpeg.log").data);
    if (!text.empty() && text.find("videotoolbox") == std::string::npos &&
        toLowerAscii(text).find("error initializing output stream") == std::string::npos)
      logf("轉檔失敗：%s", lastLine(text));
    s->failed = true;
  }
  // Closed last: stopLocked waits for it, so the directory read above is not removed before the
  // watcher is done with it.
  done->close();
}

}  // namespace

std::string hlsSess::segPath(int n) const { return dir + "/seg" + std::to_string(n) + ".ts"; }

// cmd stays set after ffmpeg has ended by itself, so the latch decides. A paused ffmpeg still
// counts as running.
bool hlsSess::running() { return cmd && done && !done->closed(); }

// The last segment of the unbroken run on disk, or one below the counting start when there is
// none. With start 10, lastReq 20 and files 17 to 25, counting begins at 17 and gives 25.
int hlsSess::produced() {
  if (start < 0) return start - 1;
  // The janitor removes the segments below lastReq - 3; counting from `start` would then
  // see nothing made and restart a transcoder that is doing fine.
  int k = std::max(start, lastReq - 3);
  while (isRegularPath(segPath(k))) k++;
  return k - 1;
}

// The caller holds `mu`. Returns only after the exit watcher has finished, so the directory can
// then be removed.
void hlsSess::stopLocked() {
  if (cmd) {
    // A paused process leaves most signals pending until it continues, so it is woken before the
    // kill and the wait.
    if (stopped) cmd->signal(SIGCONT);
    cmd->killGroup();
    if (done) done->wait();
  }
  cmd.reset();
  stopped = false;
}

void hlsSess::kill() {
  std::lock_guard l(mu);
  // A request waiting in segment sees this when it has the lock back and gives up, rather than
  // starting ffmpeg again for a session no longer in the map.
  dead = true;
  stopLocked();
  removeTree(dir);
}

// The caller holds `mu`. Starts ffmpeg at segment n in an emptied directory; segments made earlier
// are lost, so a seek back makes them anew.
void hlsSess::startAt(int n) {
  stopLocked();
  removeTree(dir);
  mkdirAll(dirOf(dir), 0755);
  if (::mkdir(dir.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + dir + ": " + errnoText(errno));
  const std::string ff = findFFmpeg();
  if (ff.empty()) throw E("needFfmpeg");
  // Segment 50 starts at "300" seconds. Given before the input, -ss makes ffmpeg seek there
  // instead of decoding everything up to it.
  const std::string t = std::to_string(n * kSegSeconds);
  std::vector<std::string> args = {ff, "-hide_banner", "-loglevel", "error", "-nostdin", "-ss", t};
  for (auto& a : ffInputAny(path)) args.push_back(a);
  args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-sn", "-dn"});
  for (auto& a : encodeArgsQ(levelFor(q))) args.push_back(a);
  // A segment can only be cut at a keyframe, so one is forced at 0, 6, 12 and so on, counted from
  // this start.
  args.insert(args.end(), {"-force_key_frames", "expr:gte(t,n_forced*" + std::to_string(kSegSeconds) + ")", "-c:a",
                           "aac", "-ac", "2", "-b:a", "128k", "-ar", "48000"});
  if (!encKey.empty()) {
    const std::string info = dir + "/key.info";
    // The first line is the key address ffmpeg writes into its own out.m3u8, which is not the
    // playlist sent to players; the second is where ffmpeg reads the key.
    writeFileDirect(info, "k\n" + keyURL + "\n", 0600);
    args.insert(args.end(), {"-hls_key_info_file", info});
  }
  // The offset undoes the timestamp reset of the seek, so segment 50 is stamped 300 s whichever
  // start made it, and -start_number gives the files the playlist's numbers. temp_file renames a
  // segment once it is complete, which is why the mere existence of a file means it can be served.
  args.insert(args.end(), {"-output_ts_offset", t, "-f", "hls", "-hls_time", std::to_string(kSegSeconds),
                           "-hls_list_size", "0", "-hls_segment_type", "mpegts", "-hls_flags",
                           "independent_segments+temp_file", "-start_number", std::to_string(n),
                           "-hls_segment_filename", dir + "/seg%d.ts", dir + "/out.m3u8"});
  // ffmpeg's error text names the household's files: the log is for this user only.
  int logFd = ::open((dir + "/ffmpeg.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SpawnSpec spec;
  spec.argv = std::move(args);
  spec.errFd = logFd;
  std::string err;
  auto child = Child::start(spec, &err);
  if (logFd >= 0) ::close(logFd);
  if (!child) throw E("transcodeFail");
  cmd = child;
  done = std::make_shared<Latch>();
  start = n;
  failed = false;
  // The detached thread holds a reference to the session and its own copies of the rest, so it may
  // outlive the session's entry in the map.
  std::thread(exitWatcher, shared_from_this(), child, done, dir, n).detach();
}

std::string hlsSess::segment(const Ctx& ctx, int n, const std::function<bool()>& clientGone) {
  const int64_t t0 = clock().nowNanos();
  std::unique_lock l(mu);
  last = clock().nowNanos();
  lastReq = n;
  // One request may start ffmpeg twice; needing a third start counts as a failure.
  int restarts = 0;
  while (!dead) {
    std::string p = segPath(n);
    if (isRegularPath(p)) return p;
    // Waiting makes sense only if the running ffmpeg will reach n soon. With start 10 and files up
    // to 25, segment 28 is waited for, while 29 is more than 3 ahead and starts a new run there. A
    // segment below `start` will never come from this run.
    if (!running() || n < start || n > produced() + 3) {
      if (restarts == 2) throw E("transcodeFail");
      startAt(n);
      restarts++;
    }
    if (stopped && cmd) {
      cmd->signal(SIGCONT);
      stopped = false;
    }
    // The latch is copied because another request may replace `done` while the lock is released.
    // The release lets the janitor, kill and other requests in; the wait ends early when ffmpeg
    // does.
    std::shared_ptr<Latch> d = done;
    l.unlock();
    if (d) d->waitFor(std::chrono::milliseconds(200));
    l.lock();
    // Keeps the janitor from expiring the session during a long wait.
    last = clock().nowNanos();
    if (ctx && ctx->done()) throw std::runtime_error(ctx->err().value_or("context canceled"));
    if (clientGone && clientGone()) throw http::ClientGone();
    if (clock().nowNanos() - t0 > scaledNanos(kSlowNanos)) throw E("transcodeSlow");
  }
  throw E("transcodeFail");
}

void hlsInit() {
  std::call_once(startOnce, [] {
    // Clears what an earlier run of the server left. call_once holds back concurrent callers until
    // this is done, so no new session's directory can be caught by it.
    removeTree(transcodeRoot());
    goTask("hlsJanitor", hlsJanitor);
  });
}

std::shared_ptr<hlsSess> getHLS(const std::string& dev, const std::string& input, const std::string& q,
                                double duration) {
  // Sessions are compared by the resolved level's key, not by the raw query text.
  const std::string key = levelFor(q).Key;
  hlsInit();
  std::lock_guard l(sessMu);
  auto it = sessions.find(dev);
  if (it != sessions.end()) {
    if (it->second->path == input && it->second->q == key) return it->second;
    // One session per device: another video or level ends the old one, and kill returns only when
    // its ffmpeg is gone.
    it->second->kill();
    sessions.erase(it);
  }
  // At most two sessions exist at a time; the one used longest ago makes room.
  if (sessions.size() >= 2) {
    auto oldest = std::min_element(sessions.begin(), sessions.end(),
                                   [](auto& a, auto& b) { return a.second->last < b.second->last; });
    oldest->second->kill();
    sessions.erase(oldest);
  }
  auto s = std::make_shared<hlsSess>();
  s->dev = dev;
  s->path = input;
  s->q = key;
  s->dur = duration;
  s->dir = joinPath(transcodeRoot(), newSecret(6));
  s->last = clock().nowNanos();
  sessions[dev] = s;
  return s;
}

void hlsJanitorPass() {
  std::lock_guard l(sessMu);
  const int64_t t = clock().nowNanos();
  for (auto it = sessions.begin(); it != sessions.end();) {
    hlsSess& s = *it->second;
    std::unique_lock sl(s.mu);
    if (t - s.last > scaledNanos(kExpireNanos)) {
      s.dead = true;
      s.stopLocked();
      removeTree(s.dir);
      // Erasing may destroy the session together with its mutex, so the lock must be released
      // first.
      sl.unlock();
      it = sessions.erase(it);
      continue;
    }
    if (s.running()) {
      int ahead = s.produced() - s.lastReq;
      // Two limits keep it from switching back and forth. With lastReq 20 and files up to 31 it is
      // 11 ahead and pauses; it resumes when lastReq reaches 27, only 4 behind.
      if (!s.stopped && ahead > 10) {
        if (s.cmd->signal(SIGSTOP)) s.stopped = true;
      } else if (s.stopped && ahead < 5) {
        s.cmd->signal(SIGCONT);
        s.stopped = false;
      }
    }
    // Keeps the three segments before the last request for small steps back: at lastReq 20, those
    // up to 16 go. produced counts from the same border, so the two must change together.
    for (int k = std::max(s.start, 0); k < s.lastReq - 3; ++k) ::unlink(s.segPath(k).c_str());
    ++it;
  }
}

void hlsDropVault(const vSess* vs) {
  std::lock_guard l(sessMu);
  for (auto it = sessions.begin(); it != sessions.end();) {
    bool mine;
    {
      // The lock ends with this block because kill below takes the same mutex.
      std::lock_guard sl(it->second->mu);
      mine = it->second->vs.get() == vs;
    }
    if (!mine) {
      ++it;
      continue;
    }
    it->second->kill();
    it = sessions.erase(it);
  }
}

bool hlsTouchedWithin(std::chrono::seconds d) {
  const int64_t since = clock().nowNanos() - std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::lock_guard l(sessMu);
  for (auto& [dev, s] : sessions)
    if (s->last > since) return true;
  return false;
}

void hlsKillAll() {
  std::lock_guard l(sessMu);
  for (auto& [dev, s] : sessions) s->kill();
  sessions.clear();
}

std::shared_ptr<hlsSess> hlsSessionOf(const std::string& dev) {
  std::lock_guard l(sessMu);
  auto it = sessions.find(dev);
  return it == sessions.end() ? nullptr : it->second;
}

size_t hlsSessionCount() {
  std::lock_guard l(sessMu);
  return sessions.size();
}

namespace {

void playlistHeaders(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/vnd.apple.mpegurl");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(200);
}

// w×h scaled so that its shorter side is at most `side`, each truncated to an even number.
std::pair<int, int> fitted(int w, int h, int side) {
  // Never enlarges. 1920x1080 at side 480 gives 853.3x480, which becomes 852x480.
  int shortSide = std::min(w, h);
  if (side < shortSide) {
    w = int(double(w) * side / shortSide);
    h = int(double(h) * side / shortSide);
  }
  return {w - w % 2, h - h % 2};
}

}  // namespace

void writeMaster(http::ResponseWriter& w, const std::string& pathQuery, const VInfo& info, const std::string& q,
                 const std::string& first) {
  const int srcShort = info.W >= 1 && info.H >= 1 ? std::min(info.W, info.H) : 0;
  std::vector<const vLevel*> levels;
  if (q == "auto") {
    // Levels above the source's shorter side are left out, but the first is kept for a tiny
    // source, so the list is not empty.
    for (auto& l : vLevels())
      if (srcShort == 0 || l.Short <= srcShort || &l == &vLevels().front()) levels.push_back(&l);
    auto f = std::find_if(levels.begin(), levels.end(), [&](const vLevel* l) { return first == l->Key; });
    // Moves the preferred level to the front and keeps the order of the others, as players
    // commonly begin with the first entry.
    if (f != levels.end() && f != levels.begin()) std::rotate(levels.begin(), f, f + 1);
  } else {
    levels.push_back(&levelFor(q));
  }
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const vLevel* l : levels) {
    std::string res;
    if (srcShort > 0) {
      auto [rw, rh] = fitted(info.W, info.H, l->Short);
      res = ",RESOLUTION=" + std::to_string(rw) + "x" + std::to_string(rh);
    }
    // The peak is taken as one and a half times the video rate; 128000 is the audio rate set in
    // startAt.
    out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string((3 * l->KBps / 2) * 1000 + 128000) +
           ",AVERAGE-BANDWIDTH=" + std::to_string(l->KBps * 1000 + 128000) + res +
           ",CODECS=\"avc1.640028,mp4a.40.2\"\n";
    out += "index.m3u8?" + pathQuery + "&q=" + l->Key + "\n";
  }
  playlistHeaders(w);
  w.write(out);
}

void writePlaylist(http::ResponseWriter& w, const std::string& pathQuery, const std::string& q, double d) {
  const std::string key = levelFor(q).Key;
  // Rounds up: 20 s gives 4 segments, the last 2 s long, and 18 s gives exactly 3. An unknown
  // duration of 0 still gives one segment of full length.
  int64_t n = int64_t(d / kSegSeconds);
  if (d > double(kSegSeconds) * double(n)) n++;
  n = std::max<int64_t>(n, 1);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(kSegSeconds) +
                    "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  char len[64];
  for (int64_t i = 0; i < n; ++i) {
    double segLen = kSegSeconds;
    if (i == n - 1 && d > 0 && d - double(kSegSeconds) * double(n - 1) > 0) segLen = d - double(kSegSeconds) * double(n - 1);
    std::snprintf(len, sizeof len, "%.3f", segLen);
    out += std::string("#EXTINF:") + len + ",\nseg.ts?" + pathQuery + "&q=" + key + "&i=" + std::to_string(i) + "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  playlistHeaders(w);
  w.write(out);
}

int segIndexOf(const std::string& raw) {
  char* end = nullptr;
  long v = std::strtol(raw.c_str(), &end, 10);
  if (raw.empty() || !end || *end != 0 || v <= 0) return 0;
  // The cap of 2^28 keeps n * 6 in startAt within an int: 268435456 * 6 = 1610612736.
  return int(std::min(v, 1L << 28));
}

std::string urlQuery(const std::string& path) { return http::queryEscape(path); }

std::string lastLine(const std::string& text) {
  std::string t = trimSpace(text);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : trimSpace(t.substr(nl + 1));
}

void registerHLSRoutes() {
  apiRoute("/rapi/hls/master.m3u8", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    const std::string p = videoSource(d, r);
    writeMaster(w, "path=" + urlQuery(p), probeVideo(p), r.query("q"), vqFirst(d, clientIP(r)));
  });
  apiRoute("/rapi/hls/index.m3u8", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    const std::string p = videoSource(d, r);
    writePlaylist(w, "path=" + urlQuery(p), r.query("q"), probeVideo(p).Duration);
  });
  apiRoute("/rapi/hls/seg.ts", [](http::ResponseWriter& w, http::Request& r, const Device& d) {
    const std::string p = videoSource(d, r);
    sendSegment(w, r, d.ID, p, probeVideo(p).Duration);
  });
}

void sendSegment(http::ResponseWriter& w, http::Request& r, const std::string& dev, const std::string& input,
                 double duration) {
  const int i = segIndexOf(r.query("i"));
  auto s = getHLS(dev, input, r.query("q"), duration);
  const std::string file = s->segment(nullptr, i, [&w] { return w.clientGone(); });
  // The session's lock is no longer held here, so the file may be gone. Once open, it stays
  // readable even if the janitor unlinks it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (fd >= 0) ::close(fd);
    throw E("transcodeFail");  // removed by a seek of the same player in the meantime
  }
  w.header().set("Content-Type", "video/mp2t");
  w.header().set("Cache-Control", "no-store");
  try {
    http::serveFile(w, r, "seg.ts", int64_t(st.st_mtime), fd, int64_t(st.st_size));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
}

}  // namespace th
