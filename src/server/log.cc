#include "server/log.h"
#include "server/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>

#include "base/clock.h"
#include "host/diag.h"

namespace th {
namespace {

std::mutex pathMu;  // guards logPath only
std::mutex fileMu;  // each append to the file and the rotation check; never held with pathMu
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

// Control characters (a newline in a file name, say) as \n, \r, \t or \xHH, so that no
// value a line quotes can start a line of its own.
std::string logQuoted(std::string_view s) {
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (std::none_of(s.begin(), s.end(), [&](char c) { return control(static_cast<unsigned char>(c)); }))
    return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!control(c)) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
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

std::unique_lock<std::mutex> logFileLock() { return std::unique_lock(fileMu); }

void logLine(std::string_view message) {
  time_t t = (time_t)now();
  struct tm lt{};
  localtime_r(&t, &lt);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d ", lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min,
           lt.tm_sec);
  std::string line = stamp;
  line += logQuoted(message);
  line += '\n';
  writeAll(1, line);
  std::string path = logFilePath();
  if (path.empty()) return;
  std::lock_guard l(fileMu);
  if (calls.fetch_add(1) % 500 == 0) logRotateMaybe(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

}  // namespace th
