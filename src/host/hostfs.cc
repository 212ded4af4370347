/*
 * Reads a path's owner, hands a file tree to another account and puts program files in place with
 * plain POSIX calls. chownTree opens the parent folder and handOver walks down from there, naming
 * each entry relative to an open folder descriptor. That walk drops its errors, while copyExe
 * turns each failed step into an exception through fail and swaps the finished copy in by rename.
 */
#include "host/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fs.h"

namespace th {

bool ownerOf(const std::string& path, uid_t& uid, gid_t& gid) {
  struct stat st{};
  uid = 0;
  gid = 0;
  if (::stat(path.c_str(), &st) != 0) return false;
  uid = st.st_uid;
  gid = st.st_gid;
  return true;
}

namespace {

// Deep enough for any real tree, small enough that a crafted one cannot exhaust the stack.
constexpr int kMaxDepth = 256;

template <class F>
void retry(F&& f) {
  // Only EINTR repeats the call; any other error ends the loop and stays in errno.
  while (f() != 0 && errno == EINTR) {
  }
}

// The entry `name` of the folder `dir` and, for a folder, everything below it.
void handOver(int dir, const char* name, uid_t uid, gid_t gid, int depth) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  retry([&] { return ::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW); });
  if (S_ISREG(st.st_mode)) {
    // O_NONBLOCK keeps the open from waiting if the name has become a FIFO since fstatat looked at
    // it.
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat again {};
    // The mode goes to the open descriptor, and only if it is still the regular file examined
    // above.
    if (::fstat(fd, &again) == 0 && again.st_ino == st.st_ino && S_ISREG(again.st_mode))
      retry([&] { return ::fchmod(fd, 0664); });
    ::close(fd);
    return;
  }
  // The start path has depth 0, so a folder at depth 256 is still listed; a folder at 257 gets the
  // owner but is not opened.
  if (!S_ISDIR(st.st_mode) || depth > kMaxDepth) return;
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  retry([&] { return ::fchmod(fd, 0775); });
  // From here the stream owns fd and closedir closes it; only a failed fdopendir leaves that to
  // this function.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    handOver(::dirfd(d), e->d_name, uid, gid, depth + 1);
  }
  ::closedir(d);
}

[[noreturn]] void fail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}
}  // namespace

void chownTree(const std::string& path, uid_t uid, gid_t gid) {
  if (path.empty()) return;
  const std::string folder = dirOf(path), name = path.substr(path.find_last_of('/') + 1);
  // A path ending in "/" has no last name, so "/srv/a/" changes nothing.
  if (name.empty()) return;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  handOver(dir, name.c_str(), uid, gid, 0);
  ::close(dir);
}

void copyExe(const std::string& source, const std::string& destination) {
  std::string dir = dirOf(destination);
  mkdirAll(dir, 0755);
  if (!isDirPath(dir)) fail("mkdir " + dir, errno ? errno : ENOENT);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open " + source, errno);
  // The temporary file sits beside the destination, so the rename stays within one filesystem and
  // readers see either the old file or the whole new one.
  std::string tmp = destination + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    int e = errno;
    ::close(in);
    fail("create " + tmp, e);
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !writeAll(out, std::string_view(buf, size_t(n)))) {
      // Saved first, because the clean-up calls may overwrite errno.
      int e = errno;
      ::close(out);
      ::close(in);
      ::unlink(tmp.c_str());
      fail("copy " + source, e);
    }
  }
  ::close(in);
  // close can report a late write error, so it is checked before the copy replaces anything.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail("close " + tmp, e);
  }
  ::chmod(tmp.c_str(), 0755);
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    fail("rename " + tmp, e);
  }
}

}  // namespace th
