#pragma once
#include <sys/stat.h>

#include <string>

// Names of derived files: every thumbnail, rendering and probe result is cached under the
// key of its source, so a changed file simply gets new entries.
namespace th {

// 24 lower-case hex digits: the first 12 bytes of SHA-1 over the path lower-cased by the
// simple Unicode mapping, "|", the modification time in nanoseconds, "|", the size.
std::string fileKey(const std::string& path, const struct stat& st);
// "<data folder>/thumbs/<sub>" (p, v, doc, tmp or smb), created with its parents on every
// call; a creation error is left for the caller's write to report.
std::string thumbDir(const std::string& sub);

}  // namespace th
