/*
 * Carries a social-site download from its address to files in the destination. The host is matched
 * against two domain lists whose positions name the site, which gives the kind of job and the site
 * folder. socialRun copies the job's fields, then runs gallery-dl with its fallbacks, or yt-dlp
 * alone, into a per-job work folder while a second thread measures that folder for the progress
 * display. Tool output comes back line by line and supplies title and expected size. The poller is
 * joined before socialFinish moves the files and marks the job done; the shared job is read and
 * written under dlMu.
 */
#include "downloads/socialrun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "downloads/names.h"
#include "downloads/owner.h"
#include "downloads/runner.h"
#include "downloads/social.h"
#include "downloads/xmedia.h"
#include "files/paths.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/local.h"
#include "server/log.h"
#include "storage/smbpath.h"
#include "storage/vfs.h"

namespace th {
namespace {

namespace fs = std::filesystem;

// 1 MiB: the longest output line runSocialTool will hold in memory.
constexpr size_t kLineMax = 1 << 20;

// The site of each position of the two lists.
const char* const kGallerySites[] = {"X",         "X",         "Reddit",     "Reddit",     "Bluesky",
                                     "Tumblr",    "Flickr",    "Imgur",      "Pinterest",  "Pinterest",
                                     "DeviantArt", "ArtStation", "pixiv"};
// Parallel to kMediaDefault by index: YouTube stands twice because youtube.com and youtu.be take
// one position each. Reordering one list without the other would file downloads under the wrong
// site.
const char* const kMediaSites[] = {"YouTube",  "YouTube",  "TikTok",   "Vimeo",     "Dailymotion",
                                   "Twitch",   "Bilibili", "Bilibili", "Niconico",  "Niconico",
                                   "Facebook", "Facebook", "Instagram", "Threads",  "Threads"};
// Thirteen entries, one for each name in kGallerySites. The two X domains must stay first, because
// isXHost looks at the first two positions.
const char* kGalleryDefault =
    "x.com,twitter.com,reddit.com,redd.it,bsky.app,tumblr.com,flickr.com,imgur.com,pinterest.com,pin.it,"
    "deviantart.com,artstation.com,pixiv.net";
const char* kMediaDefault =
    "youtube.com,youtu.be,tiktok.com,vimeo.com,dailymotion.com,twitch.tv,bilibili.com,b23.tv,nicovideo.jp,nico.ms,"
    "facebook.com,fb.watch,instagram.com,threads.net,threads.com";

// An unset and an empty variable both give the default. Empty entries are kept, so "a,,b" yields
// three and b keeps position 2; hostIn skips the empty one.
std::vector<std::string> listSetting(const char* name, const char* def) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? v : def;
  std::vector<std::string> out;
  size_t at = 0;
  // With "<=" a trailing comma still yields a last empty entry. At the end comma equals s.size(),
  // so at becomes one more and the loop stops.
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    out.push_back(toLowerAscii(trimSpace(s.substr(at, comma - at))));
    at = comma + 1;
  }
  return out;
}

// Host of an address: no scheme, user info or port, as it stands.
std::string hostOf(const std::string& url, std::string* path = nullptr) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string auth = url.substr(start, end - start);
  // The last '@' ends the user info, and it is cut before the port so that the colon in
  // "u:p@host:443" is not taken for the port's.
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  // A bracketed IPv6 host is full of colons, so it is cut after the bracket instead of at the
  // first colon.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    auth = close == std::string::npos ? auth : auth.substr(0, close + 1);
  } else if (size_t colon = auth.find(':'); colon != std::string::npos) {
    auth = auth.substr(0, colon);
  }
  if (path) {
    size_t pend = url.find_first_of("?#", end);
    *path = url.substr(end, (pend == std::string::npos ? url.size() : pend) - end);
  }
  return auth;
}

std::string stripWWW(const std::string& host) { return hasPrefix(host, "www.") ? host.substr(4) : host; }

// Goes by position, not by name: whatever a custom gallery list holds in its first two places is
// treated as X. The min keeps a one-entry list in range.
bool isXHost(const std::string& host) {
  auto g = galleryDomains();
  std::vector<std::string> x(g.begin(), g.begin() + std::min<size_t>(2, g.size()));
  return hostIn(host, x);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    if (sig == SIGTERM) return "signal: terminated";
    return std::string("signal: ") + strsignal(sig);
  }
  return "exit status unknown";
}

bool isFormatFile(const std::string& name) {
  // "title [id].f137.mp4": a ".f<digits>." part before the extension.
  size_t dot = name.rfind('.');
  // The test for 0 also keeps dot - 1 from wrapping around in the next search.
  if (dot == std::string::npos || dot == 0) return false;
  size_t prev = name.rfind('.', dot - 1);
  // At least one digit is required: in "t.f137.mp4" prev is 1 and dot is 6, which passes, while
  // "t.f.mp4" has prev 1 and dot 3, so prev + 2 reaches dot and the name is refused.
  if (prev == std::string::npos || prev + 2 >= dot || name[prev + 1] != 'f') return false;
  for (size_t i = prev + 2; i < dot; i++)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

// The shared state of the progress function and the poller.
struct Progress {
  // Guards expected, which the job's thread writes from THP lines and the poller reads. It is not
  // held together with dlMu, so the two locks have no order to keep.
  std::mutex mu;
  int64_t expected = 0;
};

// One measurement of the work folder. The disk walk runs before dlMu is taken, so a large folder
// does not hold up other users of the job table. Files that vanish or are renamed during the walk
// are skipped through the error codes.
void pollOnce(const DLJobPtr& job, const std::string& work, Progress& p, int64_t& prevAll) {
  int64_t all = 0, complete = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(work, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    int64_t sz = static_cast<int64_t>(it->file_size(e2));
    if (e2) continue;
    all += sz;
    const std::string path = it->path().string();
    if (!hasSuffix(path, ".part") && it->path().filename().string().find(".part-Frag") == std::string::npos)
      complete += sz;
  }
  int64_t expected;
  {
    std::lock_guard<std::mutex> l(p.mu);
    expected = p.expected;
  }
  std::lock_guard<std::mutex> l(dlMu());
  job->Got = all;
  // Polls are about a second apart, so the growth is roughly bytes per second. When the folder
  // shrinks, as after a merge removes its parts, the last speed stays instead of going negative.
  if (all >= prevAll) job->Speed = all - prevAll;
  prevAll = all;
  // The expected size covers the current item alone, so finished files are added: 30 MB complete
  // plus 10 MB of a 50 MB item gives Got 40 and Size 80. Without a usable estimate, a size already
  // exceeded becomes -1.
  if (expected > 0 && job->Got < complete + expected) job->Size = complete + expected;
  else if (job->Size >= 0 && job->Size < job->Got) job->Size = -1;
}

std::exception_ptr runYtdlp(const DlCtx& ctx, const DLJob& j, const std::string& work, const LineFn& fn) {
  if (!ytdlpReady()) return std::make_exception_ptr(E("socialNotReady"));
  // An empty ffmpeg path makes ytdlpArgs choose a form of audio download that needs no conversion.
  std::string ff = j.Audio && localHooks().findFFmpeg ? localHooks().findFFmpeg() : "";
  return runSocialTool(ctx, ytdlpArgs(j.URL, j.Audio, ff, nodeReady(), work), fn);
}

// The range caps a large album at kDlMaxImages, and "--" keeps an address that starts with a dash
// from being read as an option.
std::exception_ptr runGallery(const DlCtx& ctx, const DLJob& j, const std::string& work, const LineFn& fn) {
  if (!galleryReady()) return std::make_exception_ptr(E("socialNotReady"));
  return runSocialTool(ctx,
                       {"python3", "-m", "gallery_dl", "-D", work, "--range", "1-" + std::to_string(kDlMaxImages), "--",
                        j.URL},
                       fn);
}

// Expects at least one file, which socialRun checks first. It throws when the destination fails;
// files moved before that stay in the destination, and the work folder is removed only after the
// last one succeeded.
void socialFinish(const DLJobPtr& job, const DLJob& j, const std::string& work, const std::vector<std::string>& files) {
  int64_t total = 0;
  std::string target, first;
  if (hasPrefix(j.Dest, "smb://")) {
    std::optional<Device> dev = deviceByID(j.DevID);
    if (!dev) throw E("smbGone");
    smbRef ref = parseSMBPath(*dev, j.Dest);
    if (!j.Sub.empty()) {
      ref = ref.child(j.Sub);
      vfs dir = smbV(ref);
      // mkdir also fails when the folder is already there, as it is from the second download of a
      // site on. The error therefore counts only if no folder is found afterwards.
      try {
        dir.mkdir();
      } catch (...) {
        bool there = false;
        try {
          there = smbStat(ref).dir;
        } catch (...) {
        }
        if (!there) throw;
      }
    }
    target = ref.vpath();
    vfs dir = smbV(ref);
    for (const std::string& f : files) {
      std::error_code ec;
      total += static_cast<int64_t>(fs::file_size(f, ec));
      const std::string name = fs::path(f).filename().string();
      const std::string free = dir.freeName(name);
      // The source is removed only after copyTree returned, so a copy that throws leaves the file
      // in the work folder.
      copyTree(localV(f), dir.child(free));
      std::error_code rm;
      fs::remove(f, rm);
      if (first.empty()) first = ref.child(free).vpath();
    }
  } else {
    target = j.Sub.empty() ? j.Dest : joinPath(j.Dest, j.Sub);
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      // EEXIST is accepted because another job may create the same site folder between the stat
      // and this call. The chmod after it restores the mode bits that the umask took away.
      if (::mkdir(target.c_str(), 0775) != 0 && errno != EEXIST) throw E("noAccess");
      ::chmod(target.c_str(), 0775);
      fixDownloadOwner(j.Dest, target);
    } else if (!S_ISDIR(st.st_mode)) {
      throw E("noAccess");
    }
    for (const std::string& f : files) {
      std::error_code ec;
      total += static_cast<int64_t>(fs::file_size(f, ec));
      // Only the base name of what a tool wrote is used: the file lands in the target folder.
      const std::string name = fs::path(f).filename().string();
      std::optional<std::string> final = moveToUnique(f, target, name);
      if (!final) throw E("noAccess");
      fixDownloadOwner(target, *final);
      if (first.empty()) first = *final;
    }
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  // Taken only after the files are moved and the work folder is gone, so the lock covers no slow
  // transfer. The fields change together, and dlSaveLocked must follow them to store the finished
  // state.
  std::lock_guard<std::mutex> l(dlMu());
  job->Status = "done";
  job->Finished = now();
  job->Speed = 0;
  job->cancel = nullptr;
  job->Size = job->Got = total;
  job->Files = static_cast<int64_t>(files.size());
  job->OpenDir = target;
  // A single file is shown by its own path and by its final name, which may differ from the tool's
  // when that was taken; several files are shown by their folder.
  if (files.size() == 1) {
    job->Path = first;
    size_t slash = first.rfind('/');
    job->Name = slash == std::string::npos ? first : first.substr(slash + 1);
  } else {
    job->Path = target;
  }
  dlSaveLocked();
  logf("社群網站下載完成：%s → %s（%d 個檔案）", DlClient::logAddr(job->URL), target, static_cast<int64_t>(files.size()));
}

}  // namespace

std::vector<std::string> galleryDomains() { return listSetting("TARNHOLD_SOCIAL_GALLERY", kGalleryDefault); }
std::vector<std::string> mediaDomains() { return listSetting("TARNHOLD_SOCIAL_MEDIA", kMediaDefault); }

// Matches on whole labels: for "x.com", "mobile.x.com" passes because a dot precedes the suffix,
// while "netflix.com" has an "i" there and fails. The domains must be lower-case, as listSetting
// delivers them.
bool hostIn(const std::string& host, const std::vector<std::string>& domains) {
  const std::string h = toLowerAscii(stripWWW(host));
  for (const std::string& d : domains) {
    if (d.empty()) continue;
    if (h == d || (h.size() > d.size() && hasSuffix(h, d) && h[h.size() - d.size() - 1] == '.')) return true;
  }
  return false;
}

// The gallery list is asked first, so a domain set in both lists becomes a gallery job.
std::string socialKind(const std::string& url) {
  const std::string host = hostOf(url);
  if (hostIn(host, galleryDomains())) return "gallery";
  if (hostIn(host, mediaDomains())) return "media";
  return "";
}

std::string socialLabel(const std::string& url) {
  std::string path;
  std::string h = toLowerAscii(stripWWW(hostOf(url, &path)));
  if (hasPrefix(h, "m.")) h = h.substr(2);
  return h + path;
}

// Tests one entry at a time because the index is what names the site. An entry beyond the built-in
// names, such as a fourteenth gallery domain, still matches but gives "Social".
std::string socialSiteFolder(const std::string& host) {
  auto pick = [&](const std::vector<std::string>& list, const char* const* sites, size_t n) -> const char* {
    for (size_t i = 0; i < list.size(); i++)
      if (hostIn(host, {list[i]})) return i < n ? sites[i] : "Social";
    return nullptr;
  };
  if (const char* s = pick(galleryDomains(), kGallerySites, std::size(kGallerySites))) return s;
  if (const char* s = pick(mediaDomains(), kMediaSites, std::size(kMediaSites))) return s;
  return "Social";
}

// Depends on the destination and job ID alone, so a resumed job finds its earlier partial files.
// SMB jobs gather their files in the data folder first, since the tools write to local paths;
// others use a hidden folder inside the destination.
std::string workDir(const DLJob& j) {
  if (hasPrefix(j.Dest, "smb://")) return settings().dataDir + "/dl/tmp/" + j.ID;
  return j.Dest + "/.tarnhold-dl-" + j.ID;
}

// Takes off the tools' prefixes: "ERROR: [youtube] abc: Video unavailable" becomes "abc: Video
// unavailable", and "[twitter][error] 404" becomes "404".
std::string socialErrMsg(const std::string& line) {
  std::string s = line;
  if (hasPrefix(s, "ERROR:")) s = s.substr(6);
  if (hasPrefix(s, "[error]")) s = s.substr(7);
  s = trimSpace(s);
  if (hasPrefix(s, "[")) {
    size_t close = s.find("] ");
    if (close != std::string::npos) s = s.substr(close + 2);
  }
  // The last 160 characters, not cut inside one.
  size_t count = 0, at = s.size();
  // Walks back over UTF-8 text. Continuation bytes (10xxxxxx) are not counted, so the loop stops
  // on the first byte of a character.
  while (at > 0 && count < 160) {
    at--;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) count++;
  }
  return s.substr(at);
}

// The THP fields are downloaded, total and estimate, in the order ytdlpArgs sets. "THP 1024 4096
// NA" gives 4096, "THP 1024 NA 5000.7" gives 5000, and with both "NA" the result is 0, which
// pollOnce takes as unknown.
SocialLine parseSocialLine(const std::string& line) {
  SocialLine out;
  if (hasPrefix(line, "THP ")) {
    std::vector<std::string> f;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && isspace(static_cast<unsigned char>(line[i]))) i++;
      size_t s = i;
      while (i < line.size() && !isspace(static_cast<unsigned char>(line[i]))) i++;
      if (i > s) f.push_back(line.substr(s, i - s));
    }
    if (f.size() < 4) return out;
    int64_t v = 0;
    // strtoll reports overflow only through errno, so it has to be cleared first; an overflowing
    // total falls through to the estimate.
    errno = 0;
    char* end = nullptr;
    long long total = std::strtoll(f[2].c_str(), &end, 10);
    if (errno == 0 && end && *end == 0 && !f[2].empty()) {
      v = total;
    } else {
      end = nullptr;
      double est = std::strtod(f[3].c_str(), &end);
      // The bound lies just under the int64_t maximum of about 9.22e18, because casting a larger,
      // infinite or NaN double is undefined.
      if (end && *end == 0 && !f[3].empty() && std::isfinite(est) && std::fabs(est) < 9e18)
        v = static_cast<int64_t>(est);
    }
    out.expected = v;
  } else if (hasPrefix(line, "THT ")) {
    std::string t = trimSpace(line.substr(4));
    if (t != "NA") out.title = t;
  }
  return out;
}

std::vector<std::string> ytdlpArgs(const std::string& url, bool audio, const std::string& ffmpeg, bool node,
                                   const std::string& work) {
  // The THT and THP templates are a contract with parseSocialLine and must change together with
  // it. --print makes yt-dlp quiet, so --progress is needed to keep the progress lines coming, and
  // --no-simulate makes sure it downloads as well as prints. The title is cut to 100 bytes to keep
  // file names within file system limits.
  std::vector<std::string> a = {ytdlpPath(),
                                "--newline",
                                "--no-color",
                                "--no-playlist",
                                "--playlist-items",
                                "1:" + std::to_string(kDlMaxVideos),
                                "-P",
                                work,
                                "-o",
                                "%(title).100B [%(id)s].%(ext)s",
                                "--windows-filenames",
                                "--print",
                                "before_dl:THT %(title)s",
                                "--no-simulate",
                                "--progress",
                                "--progress-template",
                                "download:THP %(progress.downloaded_bytes)s %(progress.total_bytes)s "
                                "%(progress.total_bytes_estimate)s"};
  if (audio && !ffmpeg.empty()) {
    a.insert(a.end(), {"-f", "bestaudio/best", "-x", "--audio-format", "m4a", "--ffmpeg-location", ffmpeg});
  } else if (audio) {
    // Extraction to m4a needs ffmpeg. Without it a ready m4a stream is preferred, then whatever
    // audio there is, saved as it comes.
    a.insert(a.end(), {"-f", "bestaudio[ext=m4a]/bestaudio/best"});
  } else {
    // -S ranks formats and excludes none, so a video without H.264 or a 1080 version still
    // downloads.
    a.insert(a.end(), {"-S", "res:1080,vcodec:h264,acodec:aac", "--merge-output-format", "mp4"});
  }
  if (node) a.insert(a.end(), {"--js-runtimes", "node"});
  a.insert(a.end(), {"--", url});
  return a;
}

// Runs on the caller's thread until the tool has ended, calling onLine from here. Failures are
// returned, not thrown.
std::exception_ptr runSocialTool(const DlCtx& ctx, const std::vector<std::string>& argv, const LineFn& onLine) {
  int fds[2];
  // O_CLOEXEC keeps programs started at the same time by other threads from inheriting the write
  // end, which would hold back the end of output below.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::make_exception_ptr(std::runtime_error(strerror(errno)));
  std::vector<std::string> env = toolEnv();
  std::vector<char*> envp;
  // The pointers refer into the strings of env, so env must stay alive and unchanged until the
  // spawn has returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = spawnInGroup(argv, fds[1], fds[1], &pid, envp.data());
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::make_exception_ptr(
        std::runtime_error("fork/exec " + argv[0] + ": " + toLowerAscii(strerror(rc))));
  }
  // The tool and whatever it started (ffmpeg) share its group: a stop ends all of them.
  auto killGroup = [pid] { ::kill(-pid, SIGKILL); };
  std::string line, lastErr;
  bool overlong = false, killed = false;
  // Ends one line. "\r\n" calls it twice, and the second, empty line is dropped; the last line
  // that looks like an error is kept for the failure message.
  auto flush = [&] {
    if (!overlong) {
      std::string t = trimSpace(line);
      if (!t.empty()) {
        onLine(t);
        if (t.find("ERROR") != std::string::npos || t.find("[error]") != std::string::npos) lastErr = t;
      }
    }
    line.clear();
    overlong = false;
  };
  char buf[65536];
  while (true) {
    if (!killed && ctx.cancelled()) {
      killGroup();
      killed = true;
    }
    struct pollfd pfd {fds[0], POLLIN, 0};
    // The 100 ms limit lets a cancel be noticed while the tool prints nothing.
    int pr = ::poll(&pfd, 1, 100);
    if (pr < 0 && errno == EINTR) continue;
    if (pr == 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of output comes only when every process holding the write end has closed it, child
    // processes included. After a kill the loop still reads on to this point.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      char c = buf[i];
      if (c == '\n' || c == '\r') {
        flush();
      } else if (!overlong) {
        if (line.size() >= kLineMax) {
          // Too long to be a line of ours: the rest of it is read and dropped.
          line.clear();
          overlong = true;
        } else {
          line.push_back(c);
        }
      }
    }
  }
  // The last line may have come without a newline.
  flush();
  ::close(fds[0]);
  // A tool may close its output before it ends: a stop still ends it.
  int status = 0;
  while (true) {
    // WNOHANG with a 50 ms pause instead of a blocking wait, so that the loop can still react to a
    // cancel.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0) {
      if (!killed && ctx.cancelled()) {
        killGroup();
        killed = true;
      }
      ::poll(nullptr, 0, 50);
    }
  }
  // Nothing of the tool's group outlives the run.
  killGroup();
  // Comes before the exit status: a tool killed by a cancel would otherwise be reported as failed.
  // The caller checks ctx itself.
  if (ctx.cancelled()) return nullptr;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return nullptr;
  return std::make_exception_ptr(E("dlSocial", lastErr.empty() ? exitText(status) : socialErrMsg(lastErr)));
}

// Partial files are left out of the list but stay on disk, where a later run can take them up.
std::vector<std::string> workFiles(const std::string& folder, bool media) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_regular_file follows links, so the separate symlink test is what keeps links out of the
    // delivery.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    if (it->file_size(e2) == 0 || e2) continue;
    const std::string name = it->path().filename().string();
    const std::string low = toLowerAscii(name);
    if (hasSuffix(low, ".part") || hasSuffix(low, ".ytdl") || hasSuffix(low, ".temp") ||
        low.find(".part-frag") != std::string::npos || hasPrefix(name, "."))
      continue;
    if (media && isFormatFile(low)) continue;
    out.push_back(it->path().string());
  }
  // socialRun searches this list with binary_search, which needs the order.
  std::sort(out.begin(), out.end());
  return out;
}

void socialRun(DlCtx& ctx, std::shared_ptr<DLJob> job) {
  // A private copy of the fields used below, so the tools and the final move can read them without
  // holding dlMu.
  DLJob j;
  {
    std::lock_guard<std::mutex> l(dlMu());
    j.ID = job->ID;
    j.URL = job->URL;
    j.Dest = job->Dest;
    j.DevID = job->DevID;
    j.Kind = job->Kind;
    j.Sub = job->Sub;
    j.Audio = job->Audio;
  }
  const std::string work = workDir(j);
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec || ::chmod(work.c_str(), 0755) != 0) {
    dlFail(job, std::make_exception_ptr(E("noAccess")));
    return;
  }

  Progress prog;
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::thread poller([&] {
    int64_t prevAll = 0;
    std::unique_lock<std::mutex> l(stopMu);
    while (!stopping) {
      // The lock is released during the disk walk so that the stop flag can be set meanwhile. The
      // flag is checked again under the lock, so a notify sent during the walk is not lost.
      l.unlock();
      pollOnce(job, work, prog, prevAll);
      l.lock();
      stopCv.wait_for(l, std::chrono::seconds(1), [&] { return stopping; });
    }
  });
  const LineFn onLine = [&](const std::string& line) {
    SocialLine s = parseSocialLine(line);
    if (s.expected) {
      std::lock_guard<std::mutex> l(prog.mu);
      prog.expected = *s.expected;
    } else if (!s.title.empty()) {
      std::lock_guard<std::mutex> l(dlMu());
      job->Name = s.title;
    }
  };

  const bool media = j.Kind != "gallery";
  std::exception_ptr err;
  if (!media) {
    // What an earlier run of this job left in the work folder: a resumed run goes on to the
    // next tool unless this run delivered something itself, so that a fetch stopped part-way
    // is taken up again (it skips what is already there) instead of ending with the first half.
    const std::vector<std::string> before = workFiles(work);
    auto deliveredNow = [&] {
      for (const std::string& f : workFiles(work))
        if (!std::binary_search(before.begin(), before.end(), f)) return true;
      return false;
    };
    std::exception_ptr gErr = runGallery(ctx, j, work, onLine), xErr, yErr;
    // The fallbacks run when gallery-dl failed or added no new file. yt-dlp comes last and is left
    // out if the syndication fetch reported files or something new has arrived by then.
    if (!ctx.cancelled() && (gErr || !deliveredNow())) {
      int xCount = 0;
      if (isXHost(hostOf(j.URL))) {
        try {
          xCount = xSyndication(ctx, j.URL, work);
        } catch (...) {
          xErr = std::current_exception();
        }
      }
      bool ranY = false;
      if (!ctx.cancelled() && xCount == 0 && !deliveredNow()) {
        yErr = runYtdlp(ctx, j, work, onLine);
        ranY = true;
      }
      // The earlier, more specific tools win: if gallery-dl and yt-dlp both fail, gallery-dl's
      // error is shown. It matters only when no file was delivered.
      err = xErr ? xErr : gErr ? gErr : ranY ? yErr : nullptr;
    }
  } else {
    err = runYtdlp(ctx, j, work, onLine);
  }

  {
    std::lock_guard<std::mutex> l(stopMu);
    stopping = true;
  }
  stopCv.notify_all();
  // Must come before the job is ended: a late poll would overwrite the final size and speed, and
  // the thread uses locals of this function.
  poller.join();

  // A cancel is handled before the files are looked at, so a stopped job does not deliver half an
  // album as done.
  if (ctx.cancelled()) {
    dlFail(job, std::make_exception_ptr(dlCancelled()));
    return;
  }
  std::vector<std::string> files = workFiles(work, media);
  // Files outweigh errors: a tool that failed after delivering some items still ends the job as
  // done with those.
  if (files.empty()) {
    dlFail(job, err ? err : std::make_exception_ptr(E("dlSocialNone")));
    return;
  }
  try {
    socialFinish(job, j, work, files);
  } catch (...) {
    dlFail(job, std::current_exception());
  }
}

}  // namespace th
