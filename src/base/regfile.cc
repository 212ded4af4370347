/*
 * Opens and reads files while refusing anything that is not a regular file, with a size limit on
 * the read. readRegularFile() takes descriptor and size from openRegularFile(), but treats the
 * size as a first guess.
 */
#include "base/regfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace th {

int openRegularFile(const std::string& path, struct stat* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : ENOENT;
    ::close(fd);
    // close() may change errno, so it is set afterwards.
    errno = e;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (out) *out = st;
  return fd;
}

ReadResult readRegularFile(const std::string& path, uint64_t maxBytes) {
  ReadResult r;
  struct stat st {};
  int fd = openRegularFile(path, &st);
  if (fd < 0) {
    r.err = errno;
    return r;
  }
  if (uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    r.err = EFBIG;
    return r;
  }
  r.data.resize(size_t(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == r.data.size()) {
      if (got > maxBytes) break;
      // One byte of room past maxBytes is enough to notice a file that grew: with a limit of 100,
      // reading 101 bytes ends in EFBIG.
      r.data.resize(std::min<uint64_t>(maxBytes + 1, got + 65536));
    }
    ssize_t k = ::read(fd, r.data.data() + got, r.data.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) {
      r.err = errno;
      break;
    }
    if (k == 0) break;
    got += size_t(k);
  }
  ::close(fd);
  r.data.resize(got);
  if (r.err == 0 && got > maxBytes) r.err = EFBIG;
  if (r.err) r.data.clear();
  return r;
}

}  // namespace th
