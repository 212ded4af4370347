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
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace th
