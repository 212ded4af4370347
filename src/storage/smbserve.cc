#include "storage/smbserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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

// Opens one more handle of the file being served, or nothing.
using Reopen = std::function<std::unique_ptr<smb::File>()>;

// Reads a span of an open network file on a helper thread, a few blocks ahead of the one being
// written to the client, so that the share and the client connection are busy at the same time.
// The first block is small, so that the first bytes leave soon (ffmpeg and players read a little
// and then seek elsewhere, each seek a new answer), then each is twice the last up to kChunk.
// Once kSecondAfter bytes have gone out and at least as many remain, a second reader on a handle
// of its own (another connection of the pool, taken only when one is free) reads every other
// block: one connection has a single read outstanding at a time. At most kAhead blocks are held.
class ReadAhead {
 public:
  static constexpr int kAhead = 4;
  static constexpr int64_t kSecondAfter = 4 << 20;

  ReadAhead(smb::File& f, int64_t off, int64_t len, Reopen reopen)
      : next_(off), left_(len), reopen_(std::move(reopen)) {
    cap_ = std::min(kChunk, len);
    step_ = std::min(kFirstRead, cap_);
    for (int i = kAhead - 1; i >= 0; i--) free_.push_back(i);
    readers_ = 1;
    first_ = std::thread([this, &f] { run(f); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    first_.join();
    if (second_.joinable()) second_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next block in order (the previous one is given back to the readers); empty at the end.
  // Rethrows a reader's failure.
  std::string_view next() {
    std::unique_lock lk(mu_);
    if (cur_ >= 0) {
      free_.push_back(cur_);
      cur_ = -1;
      cv_.notify_all();
    }
    if (reopen_ && sent_ >= kSecondAfter && left_ >= kSecondAfter && !err_) {
      readers_++;
      second_ = std::thread([this, reopen = std::move(reopen_)] {
        std::unique_ptr<smb::File> f;
        try {
          f = reopen();
        } catch (const std::exception&) {
        }
        if (f) {
          run(*f);
        } else {
          std::lock_guard lk(mu_);
          readers_--;
          cv_.notify_all();
        }
      });
      reopen_ = nullptr;
    }
    cv_.wait(lk, [&] { return ready_.count(want_) || err_ || readers_ == 0; });
    auto it = ready_.find(want_);
    if (it == ready_.end()) {
      if (err_) std::rethrow_exception(err_);
      return {};
    }
    auto [i, n] = it->second;
    ready_.erase(it);
    want_++;
    cur_ = i;
    sent_ += n;
    return {bufs_[size_t(i)].get(), size_t(n)};
  }

 private:
  // One reader: claims the next block and a free buffer, reads, hands the block over.
  void run(smb::File& f) {
    std::unique_lock lk(mu_);
    try {
      for (;;) {
        cv_.wait(lk, [&] { return !free_.empty() || stop_ || left_ == 0; });
        if (stop_ || left_ == 0) break;
        const int i = free_.back();
        free_.pop_back();
        const int64_t seq = claimed_++, off = next_, n = std::min(left_, step_);
        next_ += n;
        left_ -= n;
        step_ = std::min(2 * step_, cap_);
        if (!bufs_[size_t(i)]) bufs_[size_t(i)].reset(new char[size_t(cap_)]);
        char* buf = bufs_[size_t(i)].get();
        lk.unlock();
        const int64_t got = f.readAt(buf, n, off);
        lk.lock();
        if (got != n) throw smb::Error(smb::Kind::other, "short read");
        ready_[seq] = {i, n};
        cv_.notify_all();
      }
    } catch (...) {
      if (!lk.owns_lock()) lk.lock();
      if (!err_) err_ = std::current_exception();
      stop_ = true;
    }
    readers_--;
    cv_.notify_all();
  }

  std::unique_ptr<char[]> bufs_[kAhead];  // each used only by whoever took its index
  std::mutex mu_;                         // guards the members below
  std::condition_variable cv_;
  int64_t next_, left_, cap_, step_;      // the span not yet claimed, the next block's size
  int64_t claimed_ = 0, want_ = 0;        // blocks claimed by readers; the next one to write
  int64_t sent_ = 0;
  Reopen reopen_;
  std::vector<int> free_;
  std::map<int64_t, std::pair<int, int64_t>> ready_;  // block number: buffer, length
  int cur_ = -1;                                      // the buffer the writer holds
  int readers_ = 0;
  bool stop_ = false;
  std::exception_ptr err_;
  std::thread first_, second_;
};

// Serves the open network file with standard range serving.
void serveOpen(http::ResponseWriter& w, http::Request& r, smb::File& f, const smb::Info& info,
               const std::string& name, const Reopen& reopen) {
  http::serveContent(w, r, name, info.mtime, info.size, "", [&](http::ResponseWriter& out, int64_t off, int64_t len) {
    if (len <= 0) return;
    if (len <= kFirstRead) {
      std::string buf(size_t(len), '\0');
      if (f.readAt(buf.data(), len, off) != len) throw smb::Error(smb::Kind::other, "short read");
      return out.write(buf);
    }
    ReadAhead ahead(f, off, len, reopen);
    for (std::string_view b; !(b = ahead.next()).empty();) out.write(b);
  });
}

// Opens the network file for one answer (its own context of the pool until it is closed), and
// says how to open one more handle of it on a context of the pool that is free at the time.
std::unique_ptr<smb::File> openForServing(const smbRef& ref, smb::Info& info, Reopen* reopen) {
  std::unique_ptr<smb::File> file;
  smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) {
    file.reset();
    *reopen = [t, path = ref.real()] { return t.srv->openIfFree(t.share, path, smb::Open::read, kSmbSpareContexts); };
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
  Reopen reopen;
  auto file = openForServing(ref, info, &reopen);
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", "private, max-age=3600");
  if (download) w.header().set("Content-Disposition", attachmentHeader(name));
  serveOpen(w, r, *file, info, name, reopen);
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
  Reopen reopen;
  std::unique_ptr<smb::File> file;
  try {
    file = openForServing(*ref, info, &reopen);
  } catch (const std::exception& e) {
    return http::error(w, e.what(), 502);
  }
  w.header().set("Content-Type", "application/octet-stream");
  serveOpen(w, r, *file, info, ref->name(), reopen);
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
