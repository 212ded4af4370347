#include "server/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "host/seams.h"

namespace th {
namespace {

std::mutex pathMu;  // guards logPath only; the writes themselves take no lock
std::string logPath;
std::atomic<uint64_t> calls{0};

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= (size_t)n;
  }
}

}  // namespace

void logSetFile(const std::string& path) {
  std::lock_guard l(pathMu);
  logPath = path;
}

std::string logFilePath() {
  std::lock_guard l(pathMu);
  return logPath;
}

void logLine(std::string_view message) {
  time_t t = (time_t)now();
  struct tm lt{};
  localtime_r(&t, &lt);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d ", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
           lt.tm_sec);
  std::string line = stamp;
  line += message;
  line += '\n';
  writeAll(1, line);
  std::string path = logFilePath();
  if (path.empty()) return;
  if (calls.fetch_add(1) % 500 == 0) logRotateMaybe(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace th
