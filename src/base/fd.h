#pragma once
#include <unistd.h>

namespace th {

// Owns a file descriptor (-1 for none) and closes it at the end of the scope.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace th
