/*
 * Derives the cache name of a source file from its path, time and size, and provides the thumbnail
 * subfolders.
 */
#include "media/cachekey.h"

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "server/config.h"

namespace th {

std::string fileKey(const std::string& path, const struct stat& st) {
  // Seconds are widened to 64 bits before multiplying, since nanosecond values need them.
  int64_t ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  std::string in = toLowerSimple(path) + "|" + std::to_string(ns) + "|" + std::to_string(int64_t(st.st_size));
  return hexEncode(sha1(in).substr(0, 12));
}

std::string thumbDir(const std::string& sub) {
  std::string dir = joinPath(joinPath(settings().dataDir, "thumbs"), sub);
  mkdirAll(dir, 0755);
  return dir;
}

}  // namespace th
