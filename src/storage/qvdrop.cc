/*
 * Moves finished items from a drop folder into the owner's home and hands root-owned items already
 * in that home to its owner. The background task keeps two tables of waiting items. A pass
 * compares what it measures with the table of the pass before, then replaces that table with the
 * items still waiting, so an item is acted on in its second pass at the earliest. A move tries a
 * rename first and falls back to a copy, and the source is removed only after the whole copy has
 * succeeded.
 */
#include "storage/qvdrop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/fs.h"
#include "files/paths.h"
#include "host/hostfs.h"
#include "host/nas.h"
#include "server/config.h"
#include "server/log.h"
#include "server/seamnote.h"
#include "server/state.h"

namespace th {
namespace {

constexpr std::chrono::seconds kPass{5};
constexpr int64_t kQuietNanos = 8'000'000'000;
// Deep enough for any real tree, small enough that a crafted one cannot exhaust the stack.
constexpr int kMaxDepth = 256;

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}

int64_t mtimeNanos(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec; }

// The entry names of a folder in byte order, "." and ".." left out; false when unreadable.
bool listNames(const std::string& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared here and read before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  const bool ok = errno == 0;
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return ok;
}

bool measure(const std::string& path, TreeStat& t, int depth) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return true;
  t.size += st.st_size;
  t.newest = std::max(t.newest, mtimeNanos(st));
  if (!S_ISDIR(st.st_mode)) return true;
  // The measured path itself is depth 0, so folders down to depth 256 are read. A folder at 257
  // fails the whole measurement, and the passes then leave the item alone.
  if (depth > kMaxDepth) return false;
  std::vector<std::string> names;
  if (!listNames(path, names)) return false;
  for (const std::string& n : names)
    if (!measure(path + "/" + n, t, depth + 1)) return false;
  return true;
}

// Example: an item last written at second 0 and recorded by the pass at 5 is ready at 10 if its
// size is the same, being 10 s old. Written at second 4 instead, it would be 6 s old at 10 and
// wait for the pass at 15. A modification time ahead of the clock gives a negative age and waits
// too.
bool stable(const QVTable& last, const std::string& name, const TreeStat& t) {
  auto it = last.find(name);
  return it != last.end() && it->second == t.size && clock().nowNanos() - t.newest >= kQuietNanos;
}

void removeAll(const std::string& path) {
  const std::string folder = dirOf(path), name = path.substr(path.find_last_of('/') + 1);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("remove " + path, errno);
  const bool ok = removeTreeAt(dir, name);
  // Saved before close can overwrite it.
  const int e = errno;
  ::close(dir);
  if (!ok) fail("remove " + path, e ? e : EIO);
}

void copyWalk(const std::string& src, const std::string& dst, int depth) {
  struct stat st {};
  if (::lstat(src.c_str(), &st) != 0) fail("lstat " + src, errno);
  if (S_ISREG(st.st_mode)) return copyPlain(src, dst);
  if (!S_ISDIR(st.st_mode)) return;  // links, devices, pipes and sockets are not copied
  if (depth > kMaxDepth) fail("copy " + src, ELOOP);
  // The chmod below sets the full 0775, because mkdir's mode is cut by the umask (022 would leave
  // 0755).
  mkdirAll(dst, 0775);
  if (!isDirPath(dst)) fail("mkdir " + dst, errno ? errno : ENOENT);
  ::chmod(dst.c_str(), 0775);
  std::vector<std::string> names;
  if (!listNames(src, names)) fail("read " + src, errno ? errno : EIO);
  for (const std::string& n : names) copyWalk(src + "/" + n, dst + "/" + n, depth + 1);
}

}  // namespace

void qvDropPass(QVTable& drop, QVTable& home) {
  const std::string dest = qvDropDest();
  if (dest.empty()) return;
  const std::string dir = qvDropDir();
  if (isDir(dir)) drop = qvDropScan(dir, dest, drop);
  home = qvFixOwner(dest, home);
}

std::string qvDropDir() {
  const char* v = std::getenv("TARNHOLD_QV_DROP");
  return v && *v ? v : "/qvdrop";
}

std::string qvDropDest() {
  const std::string acct = LoadState()->OwnerNAS;
  return acct.empty() ? "" : nasHome(acct);
}

void startQVDrop() {
  seamNote("startQVDrop");  // the start-order check sees it run in its place
  if (!dockerMode()) return;
  goTask("qv-drop", [] {
    // The tables live as long as the task, so after a restart each item has to be seen afresh. An
    // exception ends just the current pass, and a table whose scan threw keeps its earlier
    // content.
    QVTable drop, home;
    for (;;) {
      sleepFor(kPass);
      try {
        qvDropPass(drop, home);
      } catch (const std::exception& e) {
        logf("Tarnlume 檔案快傳：%v", e.what());
      }
    }
  });
}

TreeStat treeStat(const std::string& path) {
  TreeStat t;
  t.size = 0;
  if (!measure(path, t, 0)) t.size = -1;
  return t;
}

QVTable qvDropScan(const std::string& drop, const std::string& dest, const QVTable& last) {
  std::vector<std::string> names;
  if (!listNames(drop, names)) return last;
  uid_t uid;
  gid_t gid;
  // When dest's owner cannot be read, items still move but keep the owner they have.
  const bool owned = ownerOf(dest, uid, gid);
  QVTable next;
  for (const std::string& name : names) {
    if (name[0] == '.') continue;
    const std::string src = drop + "/" + name;
    const TreeStat t = treeStat(src);
    // An item that cannot be measured is not carried into next, so it later starts over as newly
    // seen.
    if (t.size < 0) continue;
    if (!stable(last, name, t)) {
      next[name] = t.size;
      continue;
    }
    std::string target;
    try {
      target = uniquePath(dest, name);
      moveTree(src, target);
    } catch (const std::exception& e) {
      logf("Tarnlume 檔案快傳：搬移 %s 失敗：%v", name, e.what());
      // With its size remembered, an unchanged item still counts as stable and is tried again in
      // the next pass.
      next[name] = t.size;
      continue;
    }
    if (owned) chownTree(target, uid, gid);
    logf("Tarnlume 檔案快傳：收到 %s", target.substr(target.find_last_of('/') + 1));
  }
  return next;
}

QVTable qvFixOwner(const std::string& home, const QVTable& last) {
  uid_t uid;
  gid_t gid;
  if (!ownerOf(home, uid, gid) || uid == 0) return last;
  std::vector<std::string> names;
  if (!listNames(home, names)) return last;
  QVTable next;
  for (const std::string& name : names) {
    if (name[0] == '.' || name[0] == '@' || name[0] == '#') continue;
    const std::string path = home + "/" + name;
    uid_t u;
    gid_t g;
    // Once handed over, an item is no longer root's and is passed by here, so it is neither
    // measured nor logged again.
    if (!ownerOf(path, u, g) || u != 0) continue;
    const TreeStat t = treeStat(path);
    if (t.size < 0) continue;
    if (!stable(last, name, t)) {
      next[name] = t.size;
      continue;
    }
    chownTree(path, uid, gid);
    logf("Tarnlume 檔案快傳：收到 %s", name);
  }
  return next;
}

void moveTree(const std::string& src, const std::string& dst) {
  try {
    // The EEXIST raised below lands in this function's own catch and is passed on. Another system
    // error, such as EXDEV between two file systems, falls through to the copy.
    if (moveNoReplace(src, dst)) return;
    fail("move " + src, EEXIST);
  } catch (const std::system_error& e) {
    if (e.code().value() == EEXIST) throw;
  }
  if (pathExists(dst)) fail("move " + src, EEXIST);  // what stands there is not ours to remove
  try {
    copyWalk(src, dst, 0);
  } catch (...) {
    // The check above found dst free, so what stands there now is taken as this copy's partial
    // result. A failure to remove it is swallowed so that the copy's own error reaches the caller.
    if (pathExists(dst)) {
      try {
        removeAll(dst);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
  removeAll(src);
}

void copyPlain(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) fail("open " + src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    fail("create " + dst, e);
  }
  ::fchmod(out, 0664);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !writeAll(out, std::string_view(buf.data(), size_t(n)))) {
      const int e = errno;
      ::close(out);
      ::close(in);
      fail("copy " + src, e ? e : EIO);
    }
  }
  // close can report a write that failed late. Ignoring it would let moveTree remove the source
  // although the copy is incomplete.
  if (::close(out) != 0) {
    const int e = errno;
    ::close(in);
    fail("close " + dst, e);
  }
  ::close(in);
}

}  // namespace th
