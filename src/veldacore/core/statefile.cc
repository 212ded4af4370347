/*
 * Replaces a state file as a whole: the bytes go to a temporary file in the same directory, are
 * synced and closed, and a rename puts it over the old one, so a failure before the rename leaves
 * the old content.
 */
#include "veldacore/core/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/writehold.h"
#include "veldacore/core/errors.h"

namespace velda {
namespace {

[[noreturn]] void fail(const char* op, const std::string& path, int err) {
  throw Error(std::string(op) + " " + path + ": " + th::errnoText(err));
}

}  // namespace

// Takes over fd and closes it on success and failure alike. The first error is the one reported,
// so a close error shows only after a good write and sync.
void finishStateFile(int fd, const std::string& path, std::string_view bytes) {
  int err = 0;
  const char* op = nullptr;
  if (!th::writeAll(fd, bytes)) op = "write", err = errno;
  else if (::fsync(fd) != 0) op = "sync", err = errno;
  if (::close(fd) != 0 && !op) op = "close", err = errno;
  if (op) fail(op, path, err);
}

void replaceStateFile(const std::string& path, const std::string& tmpPrefix, std::string_view bytes) {
  if (th::writesHeld(path)) return;
  std::string dir = th::dirOf(path), tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; tries++) {
    tmp = th::joinPath(dir, tmpPrefix + th::hexEncode(th::randomBytes(8)) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // A taken name is retried with new random bytes; the tenth collision in a row fails.
    if (fd < 0 && (errno != EEXIST || tries > 8)) fail("open", tmp, errno);
  }
  try {
    // The umask may have taken bits off; the file is the owner's whatever it says.
    if (::fchmod(fd, 0600) != 0) {
      int err = errno;
      ::close(fd);
      fail("chmod", tmp, err);
    }
    finishStateFile(fd, tmp, bytes);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("rename", tmp, errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  th::fsyncDir(dir);
}

}  // namespace velda
