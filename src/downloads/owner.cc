#include "downloads/owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "host/hostfs.h"
#include "server/config.h"

namespace th {
namespace {

// Deep enough for any real tree, small enough that a crafted one cannot exhaust the stack.
constexpr int kMaxDepth = 256;

template <class F>
void retry(F&& f) {
  while (f() != 0 && errno == EINTR) {
  }
}

// The entry `name` of the folder `dir` and, for a folder, everything below it.
void handOver(int dir, const char* name, uid_t uid, gid_t gid, int depth) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  retry([&] { return ::fchownat(dir, name, uid, gid, AT_SYMLINK_NOFOLLOW); });
  if (S_ISREG(st.st_mode)) {
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat again {};
    if (::fstat(fd, &again) == 0 && again.st_ino == st.st_ino && S_ISREG(again.st_mode))
      retry([&] { return ::fchmod(fd, 0664); });
    ::close(fd);
    return;
  }
  if (!S_ISDIR(st.st_mode) || depth > kMaxDepth) return;
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  retry([&] { return ::fchmod(fd, 0775); });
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

}  // namespace

void fixDownloadOwner(const std::string& parent, const std::string& path) {
  if (!dockerMode() || path.empty()) return;
  uid_t uid;
  gid_t gid;
  if (!ownerOf(parent, uid, gid) || uid == 0) return;
  // The path's own folder is opened as it stands (it may be reached through a link the
  // person set up); from the entry itself on nothing is followed.
  const std::string folder = dirOf(path), name = path.substr(path.find_last_of('/') + 1);
  if (name.empty()) return;
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  handOver(dir, name.c_str(), uid, gid, 0);
  ::close(dir);
}

}  // namespace th
