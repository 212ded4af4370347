/*
 * Reads, writes, moves and deletes files through POSIX calls, retrying reads and writes that a
 * signal interrupts. Writers and movers throw std::system_error, readFile hands back the errno in
 * its result, and the queries answer with a flag or an empty optional. A process-wide hold can
 * name one folder below which writeFileSync and writeFileDirect quietly do nothing, except in a
 * thread that has a WriteHoldPass alive. The functions ending in At work from a directory
 * descriptor and do not consult the hold.
 */
#include "base/fs.h"
#include "base/writehold.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

namespace th {

ReadResult readFile(const std::string& path) {
  ReadResult r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  struct stat st{};
  // Opening a folder for reading succeeds on Linux, so it is recognised here before any read.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    r.err = EISDIR;
    return r;
  }
  // The size only saves reallocations. The loop reads until end of file, because files under /proc
  // report 0 and a file can grow meanwhile.
  if (st.st_size > 0) r.data.reserve((size_t)st.st_size);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      // A failed read gives up what was already collected, so data is never a partial file.
      r.data.clear();
      break;
    }
    if (n == 0) break;
    r.data.append(buf, (size_t)n);
  }
  ::close(fd);
  return r;
}

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

}  // namespace

// A write may take fewer bytes than offered, so the view shrinks by what was accepted and the rest
// is tried again. On false, errno is still that of the failed write, and callers read it straight
// away.
bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    b.remove_prefix((size_t)n);
  }
  return true;
}

namespace {

// The atomic flag spares the usual case, no hold, from taking the mutex; holdDir itself is touched
// only under holdMu.
std::atomic<bool> holdOn{false};
std::mutex holdMu;
std::string holdDir;  // ends with "/"
thread_local int holdPasses = 0;

}  // namespace

void holdWritesBelow(const std::string& dir) {
  std::lock_guard l(holdMu);
  // The closing slash keeps a hold on "/a/b" from also matching "/a/bc". The folder's own path
  // without a slash does not match either, and an empty dir lifts the hold.
  holdDir = dir.empty() ? "" : (dir.back() == '/' ? dir : dir + "/");
  holdOn = !holdDir.empty();
}

bool writesHeld(const std::string& path) {
  if (!holdOn.load() || holdPasses > 0) return false;
  std::lock_guard l(holdMu);
  // The folder is tested again under the lock, since the hold may have been lifted after the flag
  // was read. The match is on plain text: links and ".." are not resolved.
  return !holdDir.empty() && path.compare(0, holdDir.size(), holdDir) == 0;
}

// A per-thread count and not a flag, so passes can nest. Each has to be destroyed in the thread
// that made it.
WriteHoldPass::WriteHoldPass() { holdPasses++; }
WriteHoldPass::~WriteHoldPass() { holdPasses--; }

void writeFileSync(const std::string& path, std::string_view bytes, mode_t mode) {
  // A held write returns like a successful one; a caller that must know asks writesHeld.
  if (writesHeld(path)) return;
  // The temporary file lies next to the target, so the rename stays within one folder and readers
  // see either the old content or the new.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "open " + tmp);
  int err = 0;
  if (!writeAll(fd, bytes)) err = errno;
  // The data must reach the disk before the rename, or a power cut could leave the final name on
  // an incomplete file.
  if (!err && ::fsync(fd) != 0) err = errno;
  // Close can report a late write error too, but the first error is the one kept.
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    fail(err, "write " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    fail(err, "rename " + tmp);
  }
  // The rename is a change to the folder, so the folder is synced as well for it to survive a
  // crash.
  fsyncDir(dirOf(path));
}

// Truncates and writes in place without syncing: a reader or a crash can meet a partial file, and
// after an error the file stays as far as it got.
void writeFileDirect(const std::string& path, std::string_view bytes, mode_t mode) {
  if (writesHeld(path)) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "open " + path);
  int err = 0;
  if (!writeAll(fd, bytes)) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) fail(err, "write " + path);
}

void fsyncDir(const std::string& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool pathExists(const std::string& p) {
  struct stat st{};
  // Does not follow links, so a dangling link counts as existing. The size and type queries below
  // do follow them.
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<int64_t> fileSize(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return (int64_t)st.st_size;
}

bool isDirPath(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularPath(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each prefix in turn: "/a/b" gives an empty prefix, which is skipped, then "/a", then
// "/a/b". Results are ignored because existing folders fail too, so the caller has to check
// whether the path is there.
void mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return;
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) ::mkdir(cur.c_str(), mode);
    i = j + 1;
  }
}

bool emptyFolder(const std::string& dir) {
  DIR* dp = ::opendir(dir.c_str());
  // A folder that cannot be opened is reported as not empty.
  if (!dp) return false;
  bool empty = true;
  while (dirent* de = ::readdir(dp)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dp);
  return empty;
}

// Examples: "a" gives ".", "/a" gives "/", "/a/b" gives "/a", and "a/b/" gives "a/b".
std::string dirOf(const std::string& p) {
  size_t k = p.rfind('/');
  if (k == std::string::npos) return ".";
  if (k == 0) return "/";
  return p.substr(0, k);
}

std::string joinPath(std::string_view a, std::string_view b) {
  // With an empty a, b comes back unchanged, leading slash included; otherwise joining "/a/" and
  // "/b" gives "/a/b".
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = (char)std::tolower((unsigned char)s[0]);
  return s;
}

// False means the target exists, and from is then left alone; other failures throw.
bool moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // EINVAL is the answer of a filesystem without RENAME_NOREPLACE and ENOSYS that of a kernel
  // without the call. Both go on to the hard link.
  if (errno != EINVAL && errno != ENOSYS) throw std::system_error(errno, std::generic_category(), "rename " + to);
  // Creating a link fails if the name is taken, which gives the same guarantee as the flag. Both
  // names exist until the unlink below. Folders cannot be hard linked and get EPERM, so they take
  // the rename path.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP)
      throw std::system_error(errno, std::generic_category(), "link " + to);
    // No hard links either (FAT): test, then rename; the narrowest window left.
    if (pathExists(to)) return false;
    if (::rename(from.c_str(), to.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "rename " + to);
    return true;
  }
  ::unlink(from.c_str());
  return true;
}

std::optional<int64_t> freeSpace(const std::string& path) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return std::nullopt;
  // Counts the blocks open to ordinary users, not those reserved for root. Both factors are
  // widened first so that the product is computed in 64 bits.
  return int64_t(st.f_bavail) * int64_t(st.f_bsize);
}

// Takes the same steps as moveNoReplace, but resolves each name from an open folder, so renaming
// that folder's path meanwhile does not redirect the move.
bool moveNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) throw std::system_error(errno, std::generic_category(), "rename " + to);
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP)
      throw std::system_error(errno, std::generic_category(), "link " + to);
    struct stat st;
    if (::fstatat(toDir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "rename " + to);
    return true;
  }
  ::unlinkat(fromDir, from.c_str(), 0);
  return true;
}

void writeFileSyncAt(int dir, const std::string& name, std::string_view bytes, mode_t mode) {
  const std::string tmp = name + ".tmp";
  // O_NOFOLLOW makes the open fail if the temporary name is a link, instead of writing to where it
  // points.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) fail(errno, "open " + tmp);
  int err = 0;
  if (!writeAll(fd, bytes)) err = errno;
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  // The rename runs only after a clean write, sync and close, and shares their error path, so the
  // temporary file is removed in each case.
  if (!err && ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    fail(err, "write " + name);
  }
  ::fsync(dir);
}

bool removeTreeAt(int dir, const std::string& name) {
  struct stat st;
  // A name that is already gone counts as removed.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  // Folders are entered one level at a time through their own descriptors and never
  // through a link, so a folder swapped for a link meanwhile leads nowhere; an explicit
  // stack bounds the depth by memory, not by the thread's stack.
  struct Level {
    std::string name;
    int fd;
    DIR* dp;
  };
  std::vector<Level> stack;
  auto enter = [&](int parent, const std::string& n) {
    int fd = ::openat(parent, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // After success the DIR owns fd and closedir closes it; a manual close is right only when
    // fdopendir failed. The stack keeps fd as a borrowed handle for the calls relative to it.
    DIR* dp = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dp) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    stack.push_back({n, fd, dp});
    return true;
  };
  if (!enter(dir, name)) return false;
  bool ok = true;
  while (!stack.empty()) {
    dirent* de = ::readdir(stack.back().dp);
    // A folder is removed once its entries are used up, so children go before parents: for a/b, b
    // is removed through a's descriptor, then a through dir.
    if (!de) {
      Level done = std::move(stack.back());
      stack.pop_back();
      ::closedir(done.dp);
      int parent = stack.empty() ? dir : stack.back().fd;
      if (::unlinkat(parent, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
      continue;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    const int cur = stack.back().fd;
    struct stat es;
    // An entry that vanished needs no work. If it is in fact still there, removing its folder
    // fails later and clears ok.
    if (::fstatat(cur, de->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(es.st_mode)) {
      if (::unlinkat(cur, de->d_name, 0) != 0 && errno != ENOENT) ok = false;
      continue;
    }
    // A failure does not stop the walk: whatever else can be removed still is, and the result
    // tells that something stayed behind.
    if (!enter(cur, de->d_name)) ok = false;
  }
  return ok;
}

std::string fdPath(int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the string takes its length from n.
  std::string p(buf, size_t(n));
  // Pipes and sockets have link texts such as "pipe:[123]", which are not paths; the leading slash
  // tells them apart.
  if (p.empty() || p[0] != '/') return "";
  return p;
}

}  // namespace th
