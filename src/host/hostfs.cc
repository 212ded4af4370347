#include "host/hostfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
[[noreturn]] void fail(const std::string& what, int err) {
  throw std::system_error(err, std::generic_category(), what);
}
}  // namespace

void copyExe(const std::string& source, const std::string& destination) {
  std::string dir = dirOf(destination);
  mkdirAll(dir, 0755);
  if (!isDirPath(dir)) fail("mkdir " + dir, errno ? errno : ENOENT);
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail("open " + source, errno);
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
      int e = errno;
      ::close(out);
      ::close(in);
      ::unlink(tmp.c_str());
      fail("copy " + source, e);
    }
  }
  ::close(in);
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
