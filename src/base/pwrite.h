#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace th {

// Writes all of `b` at `off` (pwrite, EINTR repeated); false with errno set on a failure.
inline bool pwriteAll(int fd, std::string_view b, int64_t off) {
  while (!b.empty()) {
    ssize_t n = ::pwrite(fd, b.data(), b.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    b.remove_prefix(size_t(n));
    off += n;
  }
  return true;
}

}  // namespace th
