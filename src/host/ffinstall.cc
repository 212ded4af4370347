/*
 * Installs ffmpeg in a background task and keeps one shared job record of its progress.
 * startFFInstall claims the record under a mutex and starts ffTask, which chooses between apk and
 * the download list. On the download path each source goes through installFFFrom: fetch into a
 * fresh temporary folder, compare the digest, unpack, run the binary once, then rename it into the
 * tools folder. Failures travel up as exceptions; the download loop answers them with the next
 * source, and the last one ends up as the record's error text.
 */
#include "host/ffinstall.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/chan.h"
#include "base/crypto.h"
#include "base/digest.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/http/outclient.h"
#include "base/process.h"
#include "downloads/client.h"
#include "ffsources.h"
#include "host/pkgjob.h"
#include "host/tools.h"
#include "server/config.h"
#include "server/local.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/version.h"

namespace th {
namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr long kPiece = 256 << 10;
constexpr std::chrono::minutes kDownloadDeadline{30};
// A server that sends nothing for this long is given up on (the next source is tried).
constexpr std::chrono::seconds kStall{120};
constexpr std::chrono::seconds kVerifyDeadline{60};
constexpr std::chrono::minutes kApkDeadline{30};

// setFF and ffJob lock this themselves and std::mutex is not recursive, so never call them while
// holding it.
std::mutex ffMu;  // guards job
FFJob job;

std::string findFF() {
  const auto& f = localHooks().findFFmpeg;
  return f ? f() : "";
}

// Reads errno, so it has to be called before another system call can overwrite the failure's code.
std::system_error sysErr(const std::string& what) { return std::system_error(errno, std::generic_category(), what); }

// Anything but an array gives an empty list, and entries without a url are dropped. The digest is
// lower-cased because installFFFrom compares it as plain text.
std::vector<FFSource> parseSources(const Json& list) {
  std::vector<FFSource> out;
  if (!list.is_array()) return out;
  for (auto& s : list) {
    FFSource f{jstr(s, "url"), toLowerAscii(jstr(s, "sha256"))};
    if (!f.url.empty()) out.push_back(std::move(f));
  }
  return out;
}

// Regular files named `name` below root in lexical order, each with its path from root.
void walkNamed(const std::string& root, const std::string& rel, const std::string& name,
               const std::function<void(const std::string& rel)>& fn) {
  const std::string dir = rel.empty() ? root : joinPath(root, rel);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are collected and the folder closed before the walk descends, so nested folders do
  // not each hold a descriptor open.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the choice in Pick the same on every run.
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    // lstat does not follow symbolic links, so a link is neither reported nor entered and the walk
    // stays below root.
    if (::lstat(joinPath(root, r).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) walkNamed(root, r, name, fn);
    else if (S_ISREG(st.st_mode) && n == name) fn(r);
  }
}

// The wanted entry: the first one, unless a later one lies under a bin/ folder.
struct Pick {
  std::string chosen;
  void offer(const std::string& rel) {
    // The added "/" lets a top-level "bin/ffmpeg" match too. With "a/bin/ffmpeg" offered before
    // "a/ffmpeg", the second changes nothing, since chosen is set and the path has no bin/ folder.
    if (chosen.empty() || ("/" + rel).find("/bin/") != std::string::npos) chosen = rel;
  }
};

void untarFF(const std::string& tmp) {
  const std::string x = joinPath(tmp, "x");
  if (::mkdir(x.c_str(), 0755) != 0) throw sysErr("mkdir " + x);
  // Owners from the archive are not applied even when the server runs as root.
  ProcResult r = runProcess({{"tar", "--no-same-owner", "-xJf", joinPath(tmp, "pkg"), "-C", x},
                             std::chrono::minutes(10), true, false, true});
  if (!r.ok()) throw std::runtime_error(sprintf("tar: %v %s", r.error, trimSpace(r.out)));
  Pick p;
  walkNamed(x, "", "ffmpeg", [&](const std::string& rel) { p.offer(rel); });
  if (p.chosen.empty()) throw std::runtime_error("ffmpeg not in archive");
  const std::string to = joinPath(tmp, "ffmpeg");
  // Moves the binary to the path where installFFFrom looks for it; both lie below tmp, so a plain
  // rename is enough.
  if (::rename(joinPath(x, p.chosen).c_str(), to.c_str()) != 0) throw sysErr("rename " + to);
}

void installByApk() {
  // The record stays at 30 percent until the command ends, as no progress is read from apk.
  setFF("downloading", 30, "apk add ffmpeg");
  ProcResult r = runProcess({{"apk", "add", "--no-cache", "ffmpeg", "libheif-tools"}, kApkDeadline, true, false, true});
  ffSearchReset()(false);
  // A clean exit is not enough: ffmpeg must also be found afterwards. The message is the end of
  // apk's output, and only when that is empty the exit error or "ffmpeg not found".
  if (!r.ok() || findFF().empty()) {
    std::string out = lastRunes(trimSpace(r.out), 200);
    if (out.empty()) out = r.ok() ? "ffmpeg not found" : r.error;
    setFF("error", 0, out);
    return;
  }
  setFF("done", 100);
}

void installByDownload() {
  // Stays the message when the source list is empty, as on an architecture without builds;
  // otherwise the last failure replaces it.
  std::string last = "no source";
  for (auto& src : ffSources()) {
    try {
      installFFFrom(src);
      ffSearchReset()(true);
      logf("FFmpeg 安裝完成：%s", findFF());
      setFF("done", 100);
      return;
    } catch (const std::exception& e) {
      last = e.what();
      logf("FFmpeg 安裝失敗（%s）：%v", src.url, last);
    }
  }
  setFF("error", 0, last);
}

void ffTask() {
  try {
    if (canApk()) installByApk();
    else installByDownload();
  } catch (const std::exception& e) {
    // Without this the record could stay at "downloading", and startFFInstall would refuse every
    // later attempt.
    setFF("error", 0, e.what());
  }
}

}  // namespace

Json toJson(const FFJob& j) {
  Json o{{"state", j.State}, {"pct", j.Pct}};
  if (!j.Msg.empty()) o["msg"] = j.Msg;
  return o;
}

void setFF(const std::string& state, int pct, const std::string& msg) {
  std::lock_guard l(ffMu);
  job = {state, pct, msg};
}

FFJob ffJob() {
  std::lock_guard l(ffMu);
  return job;
}

Json ffStatus() {
  const std::string p = findFF();
  return Json{{"installed", !p.empty()}, {"path", p}, {"job", toJson(ffJob())}};
}

void startFFInstall() {
  {
    // Check and claim happen under one lock, so two simultaneous requests cannot both start a
    // task. The lock is released before goTask because the task calls setFF.
    std::lock_guard l(ffMu);
    if (job.State == "downloading" || job.State == "extracting" || job.State == "verifying") return;
    job = {"downloading", 0, ""};
  }
  goTask("ff-installer", ffTask);
}

std::string ffArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  const std::string m = u.machine;
  // The kernel's machine name is mapped to the keys of the source list, for example "armv7l" to
  // "armhf". An unknown name gives "", for which ffSourcesFor returns no sources.
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  if (hasPrefix(m, "armv6") || hasPrefix(m, "armv7") || m == "armhf" || m == "arm") return "armhf";
  return "";
}

std::vector<FFSource> ffSourcesFor(const std::string& arch) {
  if (arch.empty()) return {};
  try {
    Json all = parseJson(kFFSources);
    return all.is_object() && all.contains(arch) ? parseSources(all[arch]) : std::vector<FFSource>{};
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<FFSource> ffSources() {
  const char* file = std::getenv("TARNHOLD_FF_SOURCES");
  // An unset or empty variable selects the built-in list. Once a file is named there is no way
  // back to that list: an unreadable or malformed file yields no sources at all.
  if (!file || !*file) return ffSourcesFor(ffArch());
  ReadResult r = readFile(file);
  if (!r.ok()) {
    logf("FFmpeg 下載來源檔讀不到：%s", file);
    return {};
  }
  try {
    return parseSources(parseJson(r.data));
  } catch (const std::exception&) {
    logf("FFmpeg 下載來源檔格式不對：%s", file);
    return {};
  }
}

void download(const std::string& url, const std::string& path, std::string* hexDigest) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (f.fd < 0) throw sysErr("open " + path);
  Sha256Stream h;
  int status = 0, lastPct = -1;
  int64_t length = -1, written = 0;
  std::string writeErr;
  http::OutRequest q;
  q.url = url;
  q.headers = {{"User-Agent", "Tarnhold/" + Version()}};
  q.timeout = kDownloadDeadline;
  q.followRedirects = true;
  q.caFile = dlCAFile();
  q.bufferBytes = kPiece;
  // The cast drops fractions, so a scaled limit of 400 ms would become 0; the lower bound keeps it
  // at one second.
  q.stallLimit = std::max<std::chrono::seconds>(
      std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(scaled(kStall)));
  q.onHead = [&](int st, int64_t len) {
    status = st;
    length = len;
  };
  q.sink = [&](int st, std::string_view piece) {
    status = st;
    // Refusing the piece keeps the body of an error page out of the file; the saved status becomes
    // the error text below.
    if (st != 200) return false;
    if (!writeAll(f.fd, piece)) {
      // The text is taken here while errno still belongs to the write, and thrown once outFetch
      // has ended.
      writeErr = sysErr("write " + path).what();
      return false;
    }
    // Hashed only after the write succeeded, so the digest covers exactly the bytes in the file.
    h.add(piece.data(), piece.size());
    written += int64_t(piece.size());
    // Without a known length there is no percentage. With 50 of 200 MiB written pct is 25 and the
    // text "50 / 200 MB"; the record is replaced only when the whole percentage changes.
    if (length > 0) {
      int pct = int(written * 100 / length);
      if (pct != lastPct) {
        lastPct = pct;
        setFF("downloading", pct, sprintf("%d / %d MB", written / kMiB, length / kMiB));
      }
    }
    return true;
  };
  try {
    http::OutResponse r = http::outFetch(q);
    status = r.status;
  } catch (const http::OutError& e) {
    // The most specific cause wins: a local write error, then the HTTP status, then a cut-off
    // transfer. Both of the first two make the sink stop the transfer, so the client's own error
    // would hide them.
    if (!writeErr.empty()) throw std::runtime_error(writeErr);
    if (status != 0 && status != 200) throw std::runtime_error(sprintf("HTTP %d", status));
    if (e.cutShort) throw std::runtime_error("incomplete download");
    throw;
  }
  if (status != 200) throw std::runtime_error(sprintf("HTTP %d", status));
  if (length > 0 && written != length) throw std::runtime_error("incomplete download");
  // Closed by hand because some file systems report a failed write only at close.
  if (::close(f.release()) != 0) throw sysErr("close " + path);
  if (hexDigest) *hexDigest = h.hex();
}

void unzipOne(const std::string& zip, const std::string& name, const std::string& dest) {
  // Each call opens the archive from the start. The reader only moves forward, and a later bin/
  // entry may still win, so one pass chooses and a second one extracts.
  auto open = [&] {
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(a.get());
    if (archive_read_open_filename(a.get(), zip.c_str(), 1 << 16) != ARCHIVE_OK)
      throw std::runtime_error(std::string("zip: ") + archive_error_string(a.get()));
    return a;
  };
  // First pass: which entry (by its place in the archive) is wanted.
  long want = -1, idx = 0;
  std::string chosen;
  {
    auto a = open();
    archive_entry* e = nullptr;
    int rc;
    for (; (rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN; idx++) {
      const char* p = archive_entry_pathname(e);
      if (!p || archive_entry_filetype(e) != AE_IFREG) continue;
      std::string n = p;
      std::replace(n.begin(), n.end(), '\\', '/');
      const size_t slash = n.rfind('/');
      if ((slash == std::string::npos ? n : n.substr(slash + 1)) != name) continue;
      // For the entries "README", "ffmpeg" and "x/bin/ffmpeg", want becomes 1 and then 2; the
      // second pass then reads three headers and stands on the last. idx also counts skipped
      // entries, which keeps both passes in step.
      if (want < 0 || ("/" + n).find("/bin/") != std::string::npos) want = idx, chosen = n;
    }
    if (rc != ARCHIVE_EOF) throw std::runtime_error(std::string("zip: ") + archive_error_string(a.get()));
  }
  if (want < 0) throw std::runtime_error(sprintf("%s not in archive", name));
  auto a = open();
  archive_entry* e = nullptr;
  for (long i = 0; i <= want; i++)
    if (archive_read_next_header(a.get(), &e) < ARCHIVE_WARN)
      throw std::runtime_error(std::string("zip: ") + archive_error_string(a.get()));
  Fd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (out.fd < 0) throw sysErr("open " + dest);
  char buf[1 << 16];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error(std::string("zip: ") + archive_error_string(a.get()));
    if (n == 0) break;
    if (!writeAll(out.fd, std::string_view(buf, size_t(n)))) throw sysErr("write " + dest);
  }
  if (::close(out.release()) != 0) throw sysErr("close " + dest);
}

void installFFFrom(const FFSource& src) {
  const std::string tools = joinPath(settings().dataDir, "tools");
  std::error_code ec;
  std::filesystem::create_directories(settings().dataDir, ec);
  if (::mkdir(tools.c_str(), 0755) != 0 && errno != EEXIST) throw sysErr("mkdir " + tools);
  // The temporary folder lies inside tools so that the final rename stays on one file system. Its
  // guard removes it on every way out, including exceptions.
  std::string tmpl = joinPath(tools, ".dlXXXXXX");
  if (!::mkdtemp(tmpl.data())) throw sysErr("mkdtemp " + tools);
  const std::string tmp = tmpl;
  struct Gone {
    std::string p;
    ~Gone() {
      std::error_code e;
      std::filesystem::remove_all(p, e);
    }
  } gone{tmp};

  setFF("downloading", 0);
  const std::string pkg = joinPath(tmp, "pkg");
  std::string digest;
  download(src.url, pkg, &digest);
  setFF("extracting", 100);
  // Must come before unpacking. A source whose digest is not 64 characters long is refused as a
  // mismatch too.
  if (src.sha256.size() != 64 || digest != src.sha256)
    throw std::runtime_error(sprintf("sha256 mismatch: got %s", digest));

  const std::string bin = joinPath(tmp, "ffmpeg");
  if (hasSuffix(src.url, ".tar.xz")) untarFF(tmp);
  else unzipOne(pkg, "ffmpeg", bin);
  // Needed for the tar path, where the file keeps the mode from the archive; the run below
  // requires the execute bit.
  if (::chmod(bin.c_str(), 0755) != 0) throw sysErr("chmod " + bin);

  setFF("verifying", 100);
  // A build that cannot run on this machine fails here, while the previous tools/ffmpeg is still
  // untouched.
  ProcResult r = runProcess({{bin, "-hide_banner", "-version"}, kVerifyDeadline, true, false});
  if (!r.ok() || r.out.find("ffmpeg version") == std::string::npos)
    throw std::runtime_error(sprintf("verify failed: %v", r.ok() ? "<nil>" : r.error));
  // One rename puts the new program in the old one's place: there is never a moment without one.
  const std::string to = joinPath(tools, "ffmpeg");
  if (::rename(bin.c_str(), to.c_str()) != 0) {
    // A file cannot be renamed over a directory, so whatever occupies the target is removed before
    // the one retry.
    std::filesystem::remove_all(to, ec);
    if (::rename(bin.c_str(), to.c_str()) != 0) throw sysErr("rename " + to);
  }
}

void ffJobResetForTest() { setFF("idle", 0); }

}  // namespace th
