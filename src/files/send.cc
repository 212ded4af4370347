/*
 * Sends household files for viewing or download and takes uploads in chunks. The view and download
 * routes resolve the path for the device, then sendFile opens the file once and works from that
 * descriptor. An upload grows in a hidden part file inside the target folder, and the length of
 * that file is the record of its progress. The chunk that completes it renames the part, sets its
 * time, tells the indexer and sweeps old parts from the folder. Downloads across requests share
 * one atomic count.
 */
#include "files/send.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <map>

#include "base/fd.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/regfile.h"
#include "base/text.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/share.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

using W = http::ResponseWriter;
using R = http::Request;

// Number of DownloadSlot objects alive; only their constructor and destructor change it.
std::atomic<int> downloads{0};


// Removes the part files of the held folder untouched for more than a day.
void sweepParts(int dirfd) {
  const int64_t cutoff = now() - kPartMaxAge;
  // closedir also closes the descriptor it was given, so the scan uses a duplicate and the
  // caller's dirfd stays open. The two share one read position, hence the rewind.
  int fd = ::dup(dirfd);
  DIR* dp = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dp) {
    if (fd >= 0) ::close(fd);
    return;
  }
  ::rewinddir(dp);
  // Names are gathered first and removed after the scan, so the folder does not change under
  // readdir.
  std::vector<std::string> old;
  while (dirent* de = ::readdir(dp)) {
    std::string_view n = de->d_name;
    if (!hasPrefix(n, ".tarnhold-") || !hasSuffix(n, ".part")) continue;
    struct stat st;
    // Each chunk written renews the modification time, so an upload still receiving data is
    // spared.
    if (::fstatat(dirfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec < cutoff)
      old.emplace_back(n);
  }
  ::closedir(dp);
  for (auto& n : old) ::unlinkat(dirfd, n.c_str(), 0);
}

// `raw` is in milliseconds since 1970: 1714555800500 becomes 1714555800 s and 500000000 ns. A
// value that does not parse, or is zero or negative, leaves the file's time as it is.
void setUploadTime(int dirfd, const std::string& name, const std::string& raw) {
  auto ms = parseInt64(raw);
  if (!ms || *ms <= 0) return;
  const int64_t sec = *ms / 1000;
  time_t t = time_t(sec);
  struct tm tm;
  if (!gmtime_r(&t, &tm) || tm.tm_year + 1900 <= 1990) return;
  // A time in the last two minutes or in the future is ignored, and the file keeps the time of its
  // writing.
  if (sec >= now() - 120) return;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = t;
  ts[0].tv_nsec = ts[1].tv_nsec = long(*ms % 1000) * 1000000;
  ::utimensat(dirfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped. An error
// other than EINTR is thrown, and receiveUpload reports it as a broken chunk.
void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write");
    }
    p += k;
    n -= size_t(k);
  }
}

void rawRoute(W& w, R& r, const Device& d) {
  std::string p = resolveFor(d, r.query("path"));
  if (!isFile(p)) throw E("noFile");
  sendFile(w, r, p, false, &d);
}

void downloadRoute(W& w, R& r, const Device& d) {
  std::string p = resolveFor(d, r.query("path"));
  if (!isFile(p)) throw E("noFile");
  if (noDownload(d, p)) throw E("noDownload");
  // Taken after the checks, so a refused request uses no slot, and held until sendFile returns or
  // throws.
  DownloadSlot slot;
  sendFile(w, r, p, true, &d);
}

void uploadRoute(W& w, R& r, const Device& d) { writeJSON(w, receiveUpload(r, d)); }

}  // namespace

// Adds first and judges the former value, so two requests cannot both get the last slot: with a
// limit of 4, a former 3 gets in and a former 4 is undone. The undo is needed here because a
// constructor that throws gets no destructor call.
DownloadSlot::DownloadSlot() {
  if (downloads.fetch_add(1) >= kMaxDownloads) {
    downloads.fetch_sub(1);
    throw E("busy");
  }
}

DownloadSlot::~DownloadSlot() { downloads.fetch_sub(1); }

// "pics\a.jpg " gives "a.jpg". Trimming comes before the checks, so a name of blanks counts as
// empty. Refusing the program's prefix keeps an upload from posing as a part file, which
// sweepParts would delete.
std::string uploadName(std::string_view raw) {
  std::string n(raw);
  for (auto& c : n)
    if (c == '\\') c = '/';
  size_t slash = n.rfind('/');
  if (slash != std::string::npos) n = n.substr(slash + 1);
  n = trimSpace(n);
  if (n.empty() || RE2::PartialMatch(n, pat().badNameChars) || hasPrefix(n, ".tarnhold-") ||
      n.find_first_not_of('.') == std::string::npos || runeCount(n) > 200)
    throw E("badName");
  return n;
}

// The table also decides what may be shown: .html and .svg are not in it, so sendFile sends such
// files only as attachments.
std::string inlineType(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},      {".png", "image/png"},
      {".gif", "image/gif"},        {".webp", "image/webp"},      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},        {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".webm", "video/webm"},      {".mkv", "video/x-matroska"}, {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},        {".aac", "audio/aac"},        {".wav", "audio/wav"},
      {".flac", "audio/flac"},      {".ogg", "audio/ogg"},        {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"}};
  auto it = types.find(fileExt(name));
  return it == types.end() ? "" : it->second;
}

std::string segmentEscape(std::string_view name) {
  std::string enc;
  static const char* hex = "0123456789ABCDEF";
  // The byte must be unsigned: a negative char would index outside `hex`. The two UTF-8 bytes of
  // "é" become "%C3%A9".
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(char(c)) != std::string_view::npos) {
      enc += char(c);
    } else {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  return enc;
}

// Gives the name twice. The plain form loses its quotes, since one would end the quoted value,
// while the encoded form keeps the whole name: a"b.txt gives ab.txt and a%22b.txt.
std::string attachmentHeader(std::string_view name) {
  std::string plain(name);
  RE2::GlobalReplace(&plain, pat().nonPrintable, "_");
  std::erase(plain, '"');
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + segmentEscape(name);
}

void sendFile(W& w, R& r, const std::string& path, bool attachment, const Device* d) {
  const std::string name = baseName(path);
  std::string type = inlineType(name);
  if (type.empty()) {
    if (!attachment) throw E("noPreview", "", 415);
    type = "application/octet-stream";
  }
  // Never blocks on the open: a FIFO put at the path after the route's check is refused.
  struct stat st;
  Fd f(openRegularFile(path, &st));
  if (f.fd < 0) throw E("noFile");
  // The file really opened, whatever links led to it meanwhile, is what the rights see.
  if (d) {
    checkReal(*d, fdPath(f.fd), false);
    if (attachment && noDownload(*d, fdPath(f.fd))) throw E("noDownload");
  }
  // Headers are set only after the refusals above, so an error reply does not carry them.
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "private, max-age=3600");
  if (attachment) w.header().set("Content-Disposition", attachmentHeader(name));
  http::serveFile(w, r, name, st.st_mtim.tv_sec, f.fd, st.st_size);
}

// The client sends chunks in order, each starting where the last ended: 40 MiB in 16 MiB chunks
// arrives at offsets 0, 16 and 32 MiB.
Json receiveUpload(R& r, const Device& d) {
  std::string dir = writableFor(d, r.query("dir"));
  if (!isDir(dir)) throw E("noFolder");
  const std::vector<std::string> sub = cleanRel(r.query("sub"));
  // Everything below happens inside the folder held open here, each folder the upload
  // makes entered without following a link and checked like the folder itself.
  HeldDir h = holdWritableDir(d, dir);
  for (auto& el : sub) h = holdSubDir(d, h, el, true);
  const std::string name = uploadName(r.query("name"));
  const std::string id = r.query("id");
  // The id becomes part of a file name, so the whole of it must match the pattern.
  if (!RE2::FullMatch(id, pat().resumableID)) throw E("badAction");
  auto offset = parseInt64(r.query("offset")), total = parseInt64(r.query("total"));
  if (!offset || !total) throw E("badAction");
  const int64_t len = r.contentLength;
  if (len < 0 || len > kUploadMaxChunk) throw E("tooBig");
  // Subtracting len avoids the overflow that offset + len could have. With a total of 100 and a
  // chunk of 20, offset 80 passes and 81 is refused.
  if (*offset < 0 || *total < 0 || *offset > *total - len) throw E("badAction");
  const std::string part = ".tarnhold-" + id + ".part";
  auto partSize = [&]() -> int64_t {
    struct stat st;
    if (::fstatat(h.fd(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
  };

  // A later chunk must start exactly at the end of the part file. Otherwise "have" tells the
  // client where to go on, or is -1 when there is no part.
  if (*offset > 0) {
    int64_t have = partSize();
    if (have != *offset) return Json{{"error", "E:uploadGap:"}, {"have", have}, {"_status", 409}};
  } else {
    logf("開始上傳：%s（%d bytes，來自 %s）", joinPath(h.path(), name), *total, d.Name);
    // Space is checked once, at offset 0, for the whole upload: a total of 1 GiB needs 1224 MiB
    // free. When fstatfs fails, the upload goes on.
    struct statfs sf;
    if (::fstatfs(h.fd(), &sf) == 0) {
      const int64_t free = int64_t(sf.f_bavail) * int64_t(sf.f_bsize);
      if (free > 0 && free < *total + kUploadReserve) throw E("diskFull");
    }
    ::unlinkat(h.fd(), part.c_str(), 0);
  }

  {
    // There is no O_TRUNC because the earlier chunks must stay; a first chunk has already removed
    // any old part.
    Fd f(::openat(h.fd(), part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) throw E("noAccess");
    if (::lseek(f.fd, *offset, SEEK_SET) != *offset) throw E("badAction");
    static constexpr size_t kBuf = 256 << 10;
    std::unique_ptr<char[]> buf(new char[kBuf]);
    int64_t got = 0;
    std::string why = "EOF";
    try {
      while (got < len) {
        size_t k = r.body->read(buf.get(), size_t(std::min<int64_t>(len - got, int64_t(kBuf))));
        if (k == 0) break;
        writeAll(f.fd, buf.get(), k);
        got += int64_t(k);
      }
    } catch (const std::exception& e) {
      why = e.what();
    }
    // The bytes that did arrive stay in the part file. If 20 of 50 came at offset 100, a retry at
    // 100 is answered with "have" 120.
    if (got < len) {
      logf("上傳中斷：%s 位置 %d，這段應收 %d 實收 %d（%v）", name, *offset, len, got, why);
      throw E("uploadGap");
    }
  }
  if (*offset + len < *total) return Json{{"ok", true}, {"received", *offset + len}};

  // A part of the wrong length is dropped, so the upload has to start again from 0.
  if (partSize() != *total) {
    ::unlinkat(h.fd(), part.c_str(), 0);
    throw E("uploadGap");
  }
  auto moved = moveToUniqueAt(h.fd(), part, h.fd(), name);
  if (!moved) throw E("noAccess");
  const std::string final = joinPath(h.path(), *moved);
  // The time is set after the move, on the name really given, and before the indexer is told of
  // the file.
  setUploadTime(h.fd(), *moved, r.query("mtime"));
  logf("上傳完成：%s（%d bytes）", final, *total);
  idxArrived(final);
  sweepParts(h.fd());
  return Json{{"ok", true}, {"done", true}, {"name", *moved}};
}

void registerSendRoutes() {
  apiRoute("/rapi/raw", rawRoute);
  apiRoute("/rapi/download", downloadRoute);
  apiRoute("/rapi/upload", uploadRoute);
}

}  // namespace th
