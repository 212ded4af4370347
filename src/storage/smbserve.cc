#include "storage/smbserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "base/chan.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/http/serve.h"
#include "base/keyedlock.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/send.h"
#include "media/cachekey.h"
#include "media/thumb.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/timescale.h"
#include "storage/smbpool.h"

namespace th {

namespace {

constexpr int64_t kChunk = 1 << 20;
constexpr int64_t kFirstRead = 64 << 10;

KeyedLocks smbCacheLocks;

std::mutex linksMu;  // guards links
struct Link {
  smbRef ref;
  int64_t used = 0;  // clock nanoseconds
};
std::map<std::string, Link> links;

struct stat statOf(const smb::Info& i) {
  struct stat st{};
  st.st_mode = i.dir ? S_IFDIR : S_IFREG;
  st.st_size = i.size;
  st.st_mtim.tv_sec = i.mtime;
  return st;
}

void touchNow(const std::string& path) {
  const struct timespec t{time_t(now()), 0};
  const struct timespec ts[2] = {t, t};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Copies the network file into `part`; throws the mapped error (the part file removed).
void fill(const smbRef& ref, const std::string& part) {
  try {
    smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) {
      auto f = t.srv->open(t.share, ref.real(), smb::Open::read);
      Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (out.fd < 0) throw E("smbFail", std::string("cache: ") + std::strerror(errno));
      std::string buf(size_t(kChunk), '\0');
      for (;;) {
        int64_t n = f->read(buf.data(), kChunk);
        if (n == 0) break;
        for (int64_t done = 0; done < n;) {
          ssize_t w = ::write(out.fd, buf.data() + done, size_t(n - done));
          if (w < 0) {
            if (errno == EINTR) continue;
            throw E(errno == ENOSPC ? "diskFull" : "smbFail", errno == ENOSPC ? "" : std::strerror(errno));
          }
          done += w;
        }
      }
      f->close();
      if (::close(out.fd) != 0) {
        out.fd = -1;
        throw E("smbFail", std::string("cache: ") + std::strerror(errno));
      }
      out.fd = -1;
    });
  } catch (...) {
    ::unlink(part.c_str());
    throw;
  }
}

SmbCached cacheWith(const smbRef& ref, const smb::Info& info, int64_t limit) {
  if (info.dir) throw E("noFile");
  if (info.size > limit) throw E("tooBig");
  const std::string path =
      joinPath(thumbDir("smb"), fileKey(ref.vpath(), statOf(info)) + fileExt(ref.Rel));
  if (isRegularPath(path)) {
    touchNow(path);
    return {path, info};
  }
  KeyedLocks::Hold hold(smbCacheLocks, path);
  if (isRegularPath(path)) return {path, info};
  const std::string part = path + ".part";
  fill(ref, part);
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    throw E("smbFail", std::string("cache: ") + std::strerror(err));
  }
  return {path, info};
}

// Serves the open network file with standard range serving.
void serveOpen(http::ResponseWriter& w, http::Request& r, smb::File& f, const smb::Info& info,
               const std::string& name) {
  std::string buf;
  http::serveContent(w, r, name, info.mtime, info.size, "", [&](http::ResponseWriter& out, int64_t off, int64_t len) {
    if (buf.empty()) buf.resize(size_t(std::min(kChunk, std::max<int64_t>(len, 1))));
    // ffmpeg and players read a little and then seek elsewhere, each seek a new answer: the
    // first read is small, so that the first bytes leave soon, then twice as much each time
    // up to the whole buffer.
    for (int64_t step = kFirstRead; len > 0; step = std::min<int64_t>(2 * step, int64_t(buf.size()))) {
      int64_t n = f.readAt(buf.data(), std::min({len, step, int64_t(buf.size())}), off);
      if (n <= 0) throw smb::Error(smb::Kind::other, "short read");
      out.write(std::string_view(buf.data(), size_t(n)));
      off += n;
      len -= n;
    }
  });
}

// Opens the network file for one answer (its own context of the pool until it is closed).
std::unique_ptr<smb::File> openForServing(const smbRef& ref, smb::Info& info) {
  std::unique_ptr<smb::File> file;
  smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) {
    file.reset();
    std::unique_ptr<smb::File> f;
    try {
      f = t.srv->open(t.share, ref.real(), smb::Open::read);
    } catch (const smb::Error& e) {
      if (e.kind == smb::Kind::broken || e.kind == smb::Kind::notFound) throw;
      bool folder = false;
      try {
        folder = t.srv->stat(t.share, ref.real()).dir;
      } catch (const smb::Error&) {
      }
      if (folder) throw E("noFile");
      throw;
    }
    try {
      info = f->stat();
    } catch (const smb::Error& e) {
      if (e.kind == smb::Kind::broken) throw;
      throw E("noFile");
    }
    if (info.dir) throw E("noFile");
    file = std::move(f);
  });
  return file;
}

std::string tokenOf(const smbRef& ref) {
  return hexEncode(hmacSha256(smbLinkKey(), ref.M.ID + "|" + ref.Share + "|" + ref.Rel));
}

}  // namespace

SmbCached smbCache(const smbRef& ref, int64_t limit) { return cacheWith(ref, smbStat(ref), limit); }

void smbCacheSweep() {
  const std::string dir = thumbDir("smb");
  std::vector<std::string> names;
  if (DIR* dp = ::opendir(dir.c_str())) {
    while (dirent* de = ::readdir(dp))
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.push_back(de->d_name);
    ::closedir(dp);
  } else {
    return;
  }
  struct Kept {
    std::string path;
    int64_t mtime, size;
  };
  std::vector<Kept> kept;
  int64_t total = 0;
  const int64_t cutoff = now() - scaledNanos(kSmbCacheMaxAge * 1'000'000'000) / 1'000'000'000;
  for (auto& n : names) {
    const std::string p = joinPath(dir, n);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec < cutoff) {
      ::unlink(p.c_str());
      continue;
    }
    kept.push_back({p, int64_t(st.st_mtim.tv_sec), int64_t(st.st_size)});
    total += st.st_size;
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.mtime < b.mtime; });
  for (size_t i = 0; i < kept.size() && total > kSmbCacheMaxBytes; i++) {
    ::unlink(kept[i].path.c_str());
    total -= kept[i].size;
  }
}

void smbCacheSweepStart() { goTask("smbCacheSweep", smbCacheSweep); }

void smbSendThumb(http::ResponseWriter& w, http::Request& r, const smbRef& ref, int size) {
  if (kindOf(ref.Rel) != "image") throw E("unsupported", "", 415);
  if (size != 2048 && size != 640) size = 320;
  const smb::Info info = smbStat(ref);
  const std::string thumb = pThumbPath(ref.vpath(), statOf(info), size);
  if (!isRegularPath(thumb)) {
    SmbCached c;
    try {
      c = cacheWith(ref, info, kSmbThumbLimit);
    } catch (const apiErr&) {
      throw E("noThumb", "", 415);
    }
    std::string err;
    {
      SlotGuard slot(imageSlots());
      try {
        err = makeThumb(c.path, thumb, size);
      } catch (const std::exception& e) {
        err = e.what();
      }
    }
    if (!err.empty()) throw E("noThumb", "", 415);
  }
  Fd f(::open(thumb.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) throw E("noThumb", "", 415);
  w.header().set("Cache-Control", "private, max-age=86400");
  w.header().set("Content-Type", "image/jpeg");
  http::serveFile(w, r, "thumb.jpg", st.st_mtim.tv_sec, f.fd, st.st_size);
}

void smbSendFile(http::ResponseWriter& w, http::Request& r, const smbRef& ref, bool download) {
  const std::string name = ref.Rel.empty() ? "." : ref.name();
  std::string type = inlineType(name);
  if (type.empty()) {
    if (!download) throw E("noPreview", "", 415);
    type = "application/octet-stream";
  }
  smb::Info info;
  auto file = openForServing(ref, info);
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "private, max-age=3600");
  if (download) w.header().set("Content-Disposition", attachmentHeader(name));
  serveOpen(w, r, *file, info, name);
}

std::string smbInputURL(const smbRef& ref) {
  const std::string token = tokenOf(ref);
  const int64_t t = clock().nowNanos(), maxAge = scaledNanos(kSmbLinkMaxAge * 1'000'000'000);
  {
    std::lock_guard lk(linksMu);
    links[token] = Link{ref, t};
    std::erase_if(links, [&](const auto& kv) { return t - kv.second.used > maxAge; });
  }
  return "http://127.0.0.1:" + std::to_string(settings().port) + "/smbin/" + token + fileExt(ref.Rel);
}

void serveSMBIn(http::ResponseWriter& w, http::Request& r) {
  if (!isLocalRequest(r)) return http::error(w, "local only", 403);
  std::string token = r.path.substr(std::min(r.path.size(), size_t(7)));
  token = token.substr(token.rfind('/') == std::string::npos ? 0 : token.rfind('/') + 1);
  if (size_t dot = token.rfind('.'); dot != std::string::npos) token.resize(dot);
  std::optional<smbRef> ref;
  {
    std::lock_guard lk(linksMu);
    auto it = links.find(token);
    if (it != links.end()) {
      it->second.used = clock().nowNanos();
      ref = it->second.ref;
    }
  }
  if (!ref) return http::error(w, "gone", 404);
  smb::Info info;
  std::unique_ptr<smb::File> file;
  try {
    file = openForServing(*ref, info);
  } catch (const std::exception& e) {
    return http::error(w, e.what(), 502);
  }
  w.header().set("Content-Type", "application/octet-stream");
  serveOpen(w, r, *file, info, ref->name());
}

VInfo smbProbe(const smbRef& ref) {
  smb::Info info;
  try {
    info = smbStat(ref);
  } catch (const std::exception&) {
    return VInfo{};
  }
  return probeInput(smbInputURL(ref), fileExt(ref.Rel), fileKey(ref.vpath(), statOf(info)));
}

}  // namespace th
