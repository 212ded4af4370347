#include "household/backup.h"

#include "files/bkdirs.h"
#include "files/indexer.h"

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
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/bufpool.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/pwrite.h"
#include "base/text.h"
#include "household/space.h"
#include "media/albsync.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/lang.h"
#include "server/state.h"
#include "server/timescale.h"

namespace th {
namespace {

constexpr int64_t kMaxTotal = 20LL << 30;
constexpr int64_t kMaxChunk = 16 << 20;
constexpr int64_t kSlotBuffer = 1 << 20;  // a chunk passes through its slot's buffer in pieces
constexpr int64_t kMaxChunks = 1 << 20;
constexpr size_t kMaxName = 200;
constexpr int kVariants = 999;
constexpr int64_t kSweepAge = 86400;
// The chunk map starts with this many bytes naming the upload (total, chunk size, count).
constexpr size_t kMapHead = 48;

[[noreturn]] void sysFail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + errnoText(errno));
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

std::atomic<int> idleLimitMs{int(scaled(std::chrono::seconds(60)).count())};
// A slot taken after a wait must show a new byte within this time: bytes that arrived
// while it waited are no sign that the phone is still sending.
constexpr int64_t kWaitedGraceMs = 500;

struct SlotState {
  std::atomic<int64_t> lastByte{0};  // steady milliseconds
  std::atomic<bool> held{true};
  std::function<void()> abort;  // ends the stalled body read; guarded by slotsMu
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
    std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(idleLimitMs.load() / 8, 20, 100)));
    std::lock_guard lk(slotsMu);
    const int64_t t = steadyMs();
    for (auto& s : slots)
      if (s->held && t - s->lastByte > idleLimitMs) {
        giveBack(*s);
        if (s->abort) s->abort();  // the stalled request is answered and its connection ends
      }
  }
}

// Chunk buffers belong to the slots, not to the connections' threads; a chunk goes through
// one in pieces on its way to the part file. One per slot, and one more for a slot taken
// back while its request still unwinds.
BufferPool& chunkBuffers() {
  static BufferPool* b = new BufferPool(size_t(kSlotBuffer), 5);
  return *b;
}

// One of the shared upload slots, held while the body keeps arriving, with its buffer.
class UploadSlot {
 public:
  UploadSlot(http::Request& r, int64_t arrived) : st_(std::make_shared<SlotState>()) {
    static std::once_flag started;
    std::call_once(started, [] { std::thread(slotWatch).detach(); });
    chans().uploadSlots.acquire();
    const int64_t t = steadyMs();
    st_->lastByte = t - arrived > kWaitedGraceMs ? std::max(arrived, t - idleLimitMs + kWaitedGraceMs) : t;
    waitedBytes_ = t - arrived > kWaitedGraceMs ? int64_t(r.body->buffered()) : 0;
    buf_ = chunkBuffers().take();
    std::lock_guard lk(slotsMu);
    http::BodyReader* body = r.body.get();
    st_->abort = [body] { body->abort(); };
    slots.push_back(st_);
  }
  ~UploadSlot() {
    {
      std::lock_guard lk(slotsMu);
      st_->abort = nullptr;
      giveBack(*st_);
      slots.remove(st_);
    }
    chunkBuffers().give(buf_);
  }
  // `got` bytes of the body are read: progress once past what had arrived during the wait.
  void progress(int64_t got) {
    if (got > waitedBytes_) st_->lastByte = steadyMs();
  }
  bool held() const { return st_->held; }
  char* buffer() const { return buf_; }

 private:
  std::shared_ptr<SlotState> st_;
  int64_t waitedBytes_ = 0;
  char* buf_ = nullptr;
};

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

void writeAt(int fd, const char* p, size_t n, int64_t off, const std::string& path) {
  if (!th::pwriteAll(fd, std::string_view(p, n), off)) sysFail("write", path);
}

// Reads exactly n body bytes through the slot's buffer into `fd` at `off`; a short, broken
// or stalled body is uploadGap.
void readChunkInto(http::Request& r, int64_t n, UploadSlot& slot, int fd, int64_t off, const std::string& path) {
  char* buf = slot.buffer();
  int64_t got = 0;
  while (got < n) {
    size_t k = 0;
    try {
      k = r.body->read(buf, size_t(std::min<int64_t>(n - got, kSlotBuffer)));
    } catch (const std::exception&) {
      throw E("uploadGap");
    }
    if (k == 0 || !slot.held()) break;
    writeAt(fd, buf, k, off + got, path);
    got += int64_t(k);
    slot.progress(got);
  }
  if (got < n || !slot.held()) throw E("uploadGap");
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
  writeAt(f.fd, "\1", 1, int64_t(kMapHead) + idx, mapPath);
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
  writeAt(f.fd, head.data(), head.size(), 0, mapPath);
}

constexpr std::string_view kCopyPrefix = ".upload-", kCopySuffix = ".tmp";

// A copy of `src` inside `dir` (for a part file on another file system). The copy is
// removed on every failure; one left by a killed process is swept at the next start.
std::string copyInto(const std::string& src, const std::string& dir) {
  std::string tmp = joinPath(dir, std::string(kCopyPrefix) + newSecret(6) + std::string(kCopySuffix));
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) sysFail("open", src);
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) sysFail("open", tmp);
  try {
    std::string buf(1 << 20, '\0');
    int64_t off = 0;
    for (;;) {
      ssize_t k = ::read(in.fd, buf.data(), buf.size());
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) sysFail("read", src);
      if (k == 0) break;
      writeAt(out.fd, buf.data(), size_t(k), off, tmp);
      off += k;
    }
    if (::fsync(out.fd) != 0) sysFail("sync", tmp);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) sysFail("close", tmp);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  return tmp;
}

bool isCopyName(std::string_view n) {
  return n.size() == kCopyPrefix.size() + 8 + kCopySuffix.size() && hasPrefix(n, kCopyPrefix) &&
         hasSuffix(n, kCopySuffix);
}

// Removes copies left by a killed finish in `dir` and its sub-folders (month and album folders).
void sweepCopies(const std::string& dir, int depth) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> sub;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = joinPath(dir, n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) && isCopyName(n)) ::unlink(p.c_str());
    else if (S_ISDIR(st.st_mode) && depth > 0 && n[0] != '.') sub.push_back(p);
  }
  ::closedir(d);
  for (auto& p : sub) sweepCopies(p, depth - 1);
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

void appBackupStartSweep() {
  std::set<std::string> roots;
  if (std::string o = ownerRoot(); !o.empty()) roots.insert(o);
  {
    auto st = LoadState();
    for (auto& u : st->Users)
      if (!u.Folder.empty()) roots.insert(u.Folder);
    for (auto& d : st->Devices)
      if (!d.Folder.empty()) roots.insert(d.Folder);
  }
  for (auto& root : roots) {
    if (!isDirPath(root)) continue;
    sweepCopies(phoneBackupDir(root, "iphone"), 1);
    sweepCopies(phoneBackupDir(root, "android"), 1);
    sweepCopies(sharedAlbumDir(root), 1);
  }
}

Json bkFinish(const std::string& part, const std::string& dest, const std::string& name, int64_t total,
              const std::string& root, int64_t captureTime) {
  mkdirAll(dest, 0755);
  if (!isDirPath(dest)) sysFail("mkdir", dest);
  // On another file system the part is copied next to its final name first; the part stays
  // until the final name holds the file.
  std::string src = part;
  struct stat ps {}, ds {};
  const bool otherDisk = ::stat(part.c_str(), &ps) == 0 && ::stat(dest.c_str(), &ds) == 0 && ps.st_dev != ds.st_dev;
  // One finisher at a time per destination name: two phones sending the same photo store it once.
  Held destLock{bkLock("dest:" + joinPath(dest, name))};
  if (bkExists(dest, name, total)) {
    ::unlink(part.c_str());
    return Json{{"done", true}, {"skipped", true}};
  }
  if (otherDisk) src = copyInto(part, dest);
  // The move never replaces a file: a name taken meanwhile sends it on to the next variant,
  // past the last variant to a few names with a random tag, and then it fails.
  std::string target;
  for (int j = 1; target.empty(); ++j) {
    if (j > kVariants + 8) {
      if (otherDisk) ::unlink(src.c_str());
      throw std::runtime_error("backup: no free name for " + joinPath(dest, name));
    }
    std::string cand = joinPath(dest, j == 1 ? name : variantName(name, j <= kVariants ? std::to_string(j) : newSecret(6)));
    if (j <= kVariants && pathExists(cand)) continue;
    try {
      if (moveNoReplace(src, cand)) target = cand;
    } catch (...) {
      if (otherDisk) ::unlink(src.c_str());
      throw;
    }
  }
  ::unlink(part.c_str());
  ::chmod(target.c_str(), 0644);
  struct timespec ts[2] = {{captureTime, 0}, {captureTime, 0}};
  ::utimensat(AT_FDCWD, target.c_str(), ts, 0);
  if (dockerMode()) chownDown(root, {dirOf(dirOf(dest)), dirOf(dest), dest, target});
  idxWake();  // the photo is found without waiting for the next pass
  chans().mirrorKick.wake();
  return Json{{"done", true}, {"path", target}};
}

namespace {

// Where a backup request's file goes: the month folder (YYYY-MM of t) of the platform's
// phone-backup folder, or with "dest" = "shared" the folder of the shared album.
std::string backupDest(const http::Request& r, const std::string& root, int64_t t) {
  return r.query("dest") == "shared" ? joinPath(sharedAlbumDir(root), albumFolder(r.query("album"), root))
                                     : joinPath(phoneBackupDir(root, phonePlat(r)), bkMonth(t));
}

Json backupRequest(http::Request& r, const Device& d) {
  const int64_t arrived = steadyMs();
  if (!d.CanUpload) throw E("noUpload");
  auto total = parseInt64(r.query("total"));
  if (!total || *total < 0 || *total > kMaxTotal) throw E("badAction");
  const std::string rawName = r.query("name"), album = r.query("album");
  if (hasControlChar(rawName) || hasControlChar(album)) throw E("badName");
  const std::string name = bkBaseName(rawName);
  if (name.empty() || name == "." || name[0] == '.' || name.size() > kMaxName) throw E("badName");
  int64_t t = parseInt64(r.query("time")).value_or(0);
  if (t <= 0) t = now();
  const std::string root = userRoot(d);
  if (root.empty() || !isDirPath(root)) throw E("noFolder");
  const std::string dest = backupDest(r, root, t);
  if (r.query("check") == "1") return Json{{"exists", bkExists(dest, name, *total)}};

  const std::string id = r.query("id");
  if (!RE2::FullMatch(id, pat().backupUploadID)) throw E("badAction");
  const std::string upDir = joinPath(settings().dataDir, "appup");
  if (!isDirPath(upDir) && ::mkdir(upDir.c_str(), 0700) != 0 && errno != EEXIST) sysFail("mkdir", upDir);
  const std::string part = joinPath(upDir, partKey(d) + "-" + id + ".part");
  const std::string skipped = R"({"done":true,"skipped":true})";

  if (!r.query("idx").empty()) {
    auto idx = parseInt64(r.query("idx")), n = parseInt64(r.query("n")), cs = parseInt64(r.query("cs"));
    if (!idx || !n || !cs || *cs < 1 || *cs > kMaxChunk || *n < 1 || *n > kMaxChunks || *idx < 0 || *idx >= *n)
      throw E("badAction");
    const int64_t want = *total == 0 ? 1 : (*total + *cs - 1) / *cs;
    if (*n != want) throw E("badAction");
    const int64_t len = *idx == *n - 1 ? *total - *cs * (*n - 1) : *cs;
    if (r.contentLength != len) throw E("badAction");
    UploadSlot slot(r, arrived);
    const std::string mapPath = part + ".got";
    const std::string head = mapHead(*total, *cs, *n);
    // The part is claimed first; the chunk then goes into its own region of it as it
    // arrives, through the slot's buffer, and the part is checked again before the chunk
    // is marked (a new upload under this id may have started it over meanwhile).
    Fd f(-1);
    struct stat claimed {};
    {
      Held lock{bkLock(part)};
      if (bkExists(dest, name, *total)) {
        ::unlink(part.c_str());
        ::unlink(mapPath.c_str());
        return parseJson(skipped);
      }
      appBackupSweep(upDir);
      claimMap(part, mapPath, head);
      f.fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (f.fd < 0 || ::fstat(f.fd, &claimed) != 0) sysFail("open", part);
    }
    readChunkInto(r, len, slot, f.fd, *idx * *cs, part);
    Held lock{bkLock(part)};
    struct stat cur {};
    if (::stat(part.c_str(), &cur) != 0 || cur.st_ino != claimed.st_ino || cur.st_dev != claimed.st_dev)
      throw E("uploadGap");
    if (!markChunk(mapPath, *idx, *n, head)) return Json{{"ok", true}};
    if (sizeOr(part, -1) != *total) {
      ::unlink(part.c_str());
      ::unlink(mapPath.c_str());
      throw E("uploadGap");
    }
    // The map stays with the part until the file is in place: a retried chunk after a
    // failed finish finds every chunk received and finishes again.
    Json done = bkFinish(part, dest, name, *total, root, t);
    ::unlink(mapPath.c_str());
    return done;
  }

  auto offset = parseInt64(r.query("offset"));
  if (!offset) throw E("badAction");
  const int64_t cl = r.contentLength;
  if (cl < 0 || cl > kMaxChunk || *offset < 0 || *offset + cl > *total) throw E("badAction");
  // The per-file lock guards the part's length against a second request of the same
  // upload (a phone that retried): it is held while the length is checked and while each
  // received buffer is written, never while waiting for bytes, so a silent connection
  // cannot block the phone's resume.
  {
    Held lock{bkLock(part)};
    if (*offset == 0 && bkExists(dest, name, *total)) return parseJson(skipped);
    if (*offset > 0) {
      int64_t have = sizeOr(part, -1);
      if (have != *offset) return Json{{"error", "E:uploadGap:"}, {"have", have}, {"_status", 409}};
    } else {
      ::unlink(part.c_str());
      appBackupSweep(upDir);
      Fd f(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      if (f.fd < 0) sysFail("open", part);
    }
  }
  std::string buf(size_t(std::min<int64_t>(cl, 1 << 20) + 1), '\0');
  int64_t done = 0;
  while (done < cl) {
    size_t k = 0;
    try {
      k = r.body->read(buf.data(), size_t(std::min<int64_t>(cl - done, int64_t(buf.size()))));
    } catch (const std::exception&) {
      throw E("uploadGap");  // what was written so far stays for the resume
    }
    if (k == 0) break;
    Held lock{bkLock(part)};
    // Another request of this upload moved the part on meanwhile: it carries on, not us.
    if (sizeOr(part, -1) != *offset + done) throw E("uploadGap");
    Fd f(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
    if (f.fd < 0) sysFail("open", part);
    writeAt(f.fd, buf.data(), k, *offset + done, part);
    done += int64_t(k);
  }
  if (done < cl) throw E("uploadGap");
  if (*offset + cl < *total) return Json{{"ok", true}};
  Held lock{bkLock(part)};
  if (sizeOr(part, -1) != *total) {
    // A retried request finished the file first.
    if (bkExists(dest, name, *total)) return parseJson(skipped);
    throw E("uploadGap");
  }
  return bkFinish(part, dest, name, *total, root, t);
}

}  // namespace

Json appBackup(http::Request& r, const Device& d) {
  Json reply = backupRequest(r, d);
  // A request that names the phone's asset records where that asset's backup lies.
  const std::string aid = r.query("aid");
  if (!aid.empty() && (r.query("check") == "1" || !r.query("idx").empty() || !r.query("offset").empty())) {
    int64_t t = parseInt64(r.query("time")).value_or(0);
    if (t <= 0) t = now();
    const std::string root = userRoot(d);
    const std::string found = bkFind(backupDest(r, root, t), bkBaseName(r.query("name")),
                                     parseInt64(r.query("total")).value_or(0));
    if (!found.empty()) albumNoteBackup(d, aid, r.query("ak"), found);
  }
  return reply;
}

}  // namespace th
