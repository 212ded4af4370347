#include "household/backup.h"

#include "files/bkdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/text.h"
#include "household/space.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/lang.h"
#include "server/state.h"

namespace th {
namespace {

constexpr int64_t kMaxTotal = 20LL << 30;
constexpr int64_t kMaxChunk = 16 << 20;
constexpr int64_t kMaxChunks = 1 << 20;
constexpr size_t kMaxName = 200;
constexpr int kVariants = 999;
constexpr int64_t kSweepAge = 86400;
// The chunk map starts with this many bytes naming the upload (total, chunk size, count).
constexpr size_t kMapHead = 48;

[[noreturn]] void sysFail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + errnoText(errno));
}

std::optional<int64_t> decimal(const std::string& s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string bkBaseName(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

namespace {

std::string variantName(const std::string& name, const std::string& tag) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + "-" + tag + name.substr(dot);
}

}  // namespace

std::string bkMonth(int64_t t) {
  time_t tt = t;
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

namespace {

std::string albumFolder(const std::string& album, const std::string& root) {
  std::string out;
  for (char c : album) {
    if (c == '/' || c == '\\') out += "－";
    else if (c == ':') out += "：";
    else out += c;
  }
  out = trimSpace(out);
  if (out.empty() || out[0] == '.' || out.size() > kMaxName) out = sharedAlbumsFolder(langForPath(root));
  return out;
}

std::string partKey(const Device& d) {
  std::string k = d.personKey();
  for (char& c : k)
    if (c == '/' || c == '@' || c == '\\') c = '_';
  return k;
}

// ---- upload slots with an inactivity limit ----

std::atomic<int> idleLimitMs{60000};

struct SlotState {
  std::atomic<int64_t> lastByte{0};  // steady milliseconds
  std::atomic<bool> held{true};
};

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::mutex slotsMu;  // guards slots
std::list<std::shared_ptr<SlotState>> slots;

// Gives the slot back exactly once.
void giveBack(SlotState& s) {
  if (s.held.exchange(false)) chans().uploadSlots.release();
}

void slotWatch() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(idleLimitMs.load() / 4, 20, 1000)));
    std::lock_guard lk(slotsMu);
    const int64_t t = steadyMs();
    for (auto& s : slots)
      if (s->held && t - s->lastByte > idleLimitMs) giveBack(*s);
  }
}

// One of the shared upload slots, held while the body keeps arriving.
class UploadSlot {
 public:
  UploadSlot() : st_(std::make_shared<SlotState>()) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(slotWatch).detach(); });
    chans().uploadSlots.acquire();
    st_->lastByte = steadyMs();
    std::lock_guard lk(slotsMu);
    slots.push_back(st_);
  }
  ~UploadSlot() {
    std::lock_guard lk(slotsMu);
    giveBack(*st_);
    slots.remove(st_);
  }
  void touch() { st_->lastByte = steadyMs(); }
  bool held() const { return st_->held; }

 private:
  std::shared_ptr<SlotState> st_;
};

// Reads exactly n body bytes; a short, broken or stalled body is uploadGap.
std::string readChunk(http::Request& r, int64_t n, UploadSlot& slot) {
  std::string buf(size_t(n), '\0');
  size_t got = 0;
  try {
    while (got < buf.size()) {
      size_t k = r.body->read(buf.data() + got, buf.size() - got);
      if (k == 0 || !slot.held()) break;
      got += k;
      slot.touch();
    }
  } catch (const std::exception&) {
    throw E("uploadGap");
  }
  if (got < buf.size() || !slot.held()) throw E("uploadGap");
  return buf;
}

// ---- per-key locks ----

struct BkLockT {
  std::mutex mu;
  int refs = 0;
};
std::mutex bkTableMu;  // guards bkTable; never held while waiting for an entry
std::map<std::string, std::unique_ptr<BkLockT>> bkTable;

struct Held {
  std::function<void()> release;
  ~Held() { release(); }
};

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void pwriteAll(int fd, const char* p, size_t n, int64_t off, const std::string& path) {
  while (n > 0) {
    ssize_t k = ::pwrite(fd, p, n, off);
    if (k < 0) {
      if (errno == EINTR) continue;
      sysFail("write", path);
    }
    p += k;
    n -= size_t(k);
    off += k;
  }
}

int64_t sizeOr(const std::string& path, int64_t missing) { return fileSize(path).value_or(missing); }

std::string mapHead(int64_t total, int64_t cs, int64_t n) {
  std::string h = "chunks " + std::to_string(total) + " " + std::to_string(cs) + " " + std::to_string(n);
  h.resize(kMapHead - 1, ' ');
  return h + "\n";
}

// Marks chunk idx in the map; true when every chunk is marked. A map of another upload
// (other total, size or count under the same id) is started over together with its part.
bool markChunk(const std::string& mapPath, int64_t idx, int64_t n, const std::string& head) {
  Fd f(::open(mapPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (f.fd < 0) sysFail("open", mapPath);
  pwriteAll(f.fd, "\1", 1, int64_t(kMapHead) + idx, mapPath);
  std::string got(size_t(n), '\0');
  ssize_t k = ::pread(f.fd, got.data(), got.size(), kMapHead);
  if (k < n) return false;
  return std::find(got.begin(), got.end(), '\0') == got.end();
}

// The map belongs to this upload; when not, the part and map are removed and a new map
// with this head is written.
void claimMap(const std::string& part, const std::string& mapPath, const std::string& head) {
  std::string cur(kMapHead, '\0');
  {
    Fd f(::open(mapPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd >= 0 && ::pread(f.fd, cur.data(), kMapHead, 0) == ssize_t(kMapHead) && cur == head) return;
  }
  ::unlink(part.c_str());
  ::unlink(mapPath.c_str());
  Fd f(::open(mapPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.fd < 0) sysFail("open", mapPath);
  pwriteAll(f.fd, head.data(), head.size(), 0, mapPath);
}

// Moves `from` to `to` unless `to` exists. False when it exists.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) sysFail("rename", to);
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    sysFail("link", to);
  }
  ::unlink(from.c_str());
  return true;
}

// A copy of `src` inside `dir` (for a part file on another file system).
std::string copyInto(const std::string& src, const std::string& dir) {
  std::string tmp = joinPath(dir, ".upload-" + newSecret(6) + ".tmp");
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) sysFail("open", src);
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) sysFail("open", tmp);
  std::string buf(1 << 20, '\0');
  int64_t off = 0;
  for (;;) {
    ssize_t k = ::read(in.fd, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      ::unlink(tmp.c_str());
      sysFail("read", src);
    }
    if (k == 0) break;
    pwriteAll(out.fd, buf.data(), size_t(k), off, tmp);
    off += k;
  }
  ::fsync(out.fd);
  return tmp;
}

void chownDown(const std::string& root, const std::vector<std::string>& paths) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || st.st_uid == 0) return;
  for (auto& p : paths)
    while (::lchown(p.c_str(), st.st_uid, st.st_gid) != 0 && errno == EINTR) {
    }
}

}  // namespace

void setUploadIdleLimit(int millis) { idleLimitMs = millis; }

bool bkExists(const std::string& folder, const std::string& name, int64_t size) {
  auto sz = fileSize(joinPath(folder, name));
  if (!sz) return false;
  if (*sz == size) return true;
  for (int j = 2; j <= kVariants; ++j) {
    sz = fileSize(joinPath(folder, variantName(name, std::to_string(j))));
    if (!sz) return false;
    if (*sz == size) return true;
  }
  return false;
}

std::function<void()> bkLock(const std::string& key) {
  BkLockT* e;
  {
    std::lock_guard lk(bkTableMu);
    auto& slot = bkTable[key];
    if (!slot) slot = std::make_unique<BkLockT>();
    e = slot.get();
    e->refs++;
  }
  e->mu.lock();
  return [key, e] {
    e->mu.unlock();
    std::lock_guard lk(bkTableMu);
    if (--e->refs == 0) bkTable.erase(key);
  };
}

size_t bkLockCount() {
  std::lock_guard lk(bkTableMu);
  return bkTable.size();
}

void appBackupSweep(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const int64_t cutoff = now() - kSweepAge;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = joinPath(folder, n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && st.st_mtime < cutoff) ::unlink(p.c_str());
  }
  ::closedir(d);
}

Json bkFinish(const std::string& part, const std::string& dest, const std::string& name, int64_t total,
              const std::string& root, int64_t captureTime) {
  mkdirAll(dest, 0755);
  if (!isDirPath(dest)) sysFail("mkdir", dest);
  if (bkExists(dest, name, total)) {
    ::unlink(part.c_str());
    return Json{{"done", true}, {"skipped", true}};
  }
  // The move never replaces a file: a name taken meanwhile sends it on to the next variant,
  // and past the last variant to a name with a random tag.
  std::string src = part, target;
  struct stat ps {}, ds {};
  const bool otherDisk = ::stat(part.c_str(), &ps) == 0 && ::stat(dest.c_str(), &ds) == 0 && ps.st_dev != ds.st_dev;
  if (otherDisk) src = copyInto(part, dest);
  for (int j = 1; target.empty(); ++j) {
    std::string cand = joinPath(dest, j == 1 ? name : variantName(name, j <= kVariants ? std::to_string(j) : newSecret(6)));
    if (j <= kVariants && pathExists(cand)) continue;
    if (moveNoReplace(src, cand)) target = cand;
  }
  if (otherDisk) ::unlink(part.c_str());
  ::chmod(target.c_str(), 0644);
  struct timespec ts[2] = {{captureTime, 0}, {captureTime, 0}};
  ::utimensat(AT_FDCWD, target.c_str(), ts, 0);
  if (dockerMode()) chownDown(root, {dirOf(dirOf(dest)), dirOf(dest), dest, target});
  chans().mirrorKick.wake();
  return Json{{"done", true}, {"path", target}};
}

Json appBackup(http::Request& r, const Device& d) {
  if (!d.CanUpload) throw E("noUpload");
  auto total = decimal(r.query("total"));
  if (!total || *total < 0 || *total > kMaxTotal) throw E("badAction");
  const std::string name = bkBaseName(r.query("name"));
  if (name.empty() || name == "." || name[0] == '.' || name.size() > kMaxName) throw E("badName");
  int64_t t = decimal(r.query("time")).value_or(0);
  if (t <= 0) t = now();
  const std::string root = userRoot(d);
  if (root.empty() || !isDirPath(root)) throw E("noFolder");
  const std::string dest = r.query("dest") == "shared"
                               ? joinPath(sharedAlbumDir(root), albumFolder(r.query("album"), root))
                               : joinPath(phoneBackupDir(root, phonePlat(r)), bkMonth(t));
  if (r.query("check") == "1") return Json{{"exists", bkExists(dest, name, *total)}};

  const std::string id = r.query("id");
  if (!RE2::FullMatch(id, pat().backupUploadID)) throw E("badAction");
  const std::string upDir = joinPath(settings().dataDir, "appup");
  if (!isDirPath(upDir) && ::mkdir(upDir.c_str(), 0700) != 0 && errno != EEXIST) sysFail("mkdir", upDir);
  const std::string part = joinPath(upDir, partKey(d) + "-" + id + ".part");
  const std::string skipped = R"({"done":true,"skipped":true})";

  if (!r.query("idx").empty()) {
    auto idx = decimal(r.query("idx")), n = decimal(r.query("n")), cs = decimal(r.query("cs"));
    if (!idx || !n || !cs || *cs < 1 || *cs > kMaxChunk || *n < 1 || *n > kMaxChunks || *idx < 0 || *idx >= *n)
      throw E("badAction");
    const int64_t want = *total == 0 ? 1 : (*total + *cs - 1) / *cs;
    if (*n != want) throw E("badAction");
    const int64_t len = *idx == *n - 1 ? *total - *cs * (*n - 1) : *cs;
    if (r.contentLength != len) throw E("badAction");
    UploadSlot slot;
    std::string data = readChunk(r, len, slot);
    Held lock{bkLock(part)};
    const std::string mapPath = part + ".got";
    if (bkExists(dest, name, *total)) {
      ::unlink(part.c_str());
      ::unlink(mapPath.c_str());
      return parseJson(skipped);
    }
    appBackupSweep(upDir);
    const std::string head = mapHead(*total, *cs, *n);
    claimMap(part, mapPath, head);
    {
      Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (f.fd < 0) sysFail("open", part);
      pwriteAll(f.fd, data.data(), data.size(), *idx * *cs, part);
    }
    if (!markChunk(mapPath, *idx, *n, head)) return Json{{"ok", true}};
    ::unlink(mapPath.c_str());
    if (sizeOr(part, -1) == *total) return bkFinish(part, dest, name, *total, root, t);
    ::unlink(part.c_str());
    throw E("uploadGap");
  }

  auto offset = decimal(r.query("offset"));
  if (!offset) throw E("badAction");
  const int64_t cl = r.contentLength;
  if (cl < 0 || cl > kMaxChunk || *offset < 0 || *offset + cl > *total) throw E("badAction");
  // Pieces of one upload are written one at a time, under the same lock as chunks.
  Held lock{bkLock(part)};
  if (*offset == 0 && bkExists(dest, name, *total)) return parseJson(skipped);
  if (*offset > 0) {
    int64_t have = sizeOr(part, -1);
    if (have != *offset) return Json{{"error", "E:uploadGap:"}, {"have", have}, {"_status", 409}};
  } else {
    ::unlink(part.c_str());
    appBackupSweep(upDir);
  }
  {
    Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (f.fd < 0) sysFail("open", part);
    std::string buf(std::min<int64_t>(cl, 1 << 20) + 1, '\0');
    int64_t done = 0;
    try {
      while (done < cl) {
        size_t k = r.body->read(buf.data(), size_t(std::min<int64_t>(cl - done, int64_t(buf.size()))));
        if (k == 0) break;
        pwriteAll(f.fd, buf.data(), k, *offset + done, part);
        done += int64_t(k);
      }
    } catch (const apiErr&) {
      throw;
    } catch (const std::exception&) {
      throw E("uploadGap");
    }
    if (done < cl) throw E("uploadGap");
  }
  if (*offset + cl < *total) return Json{{"ok", true}};
  return bkFinish(part, dest, name, *total, root, t);
}

}  // namespace th
