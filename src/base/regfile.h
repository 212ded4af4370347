#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/fs.h"

// Reading files that must be regular files: photos and other household files whose name
// says nothing about what they are.
namespace th {

// Opens a regular file for reading without ever blocking on the open (a FIFO or device under
// a file name is refused with ENOENT, as a missing file). The descriptor, blocking again and
// close-on-exec, with *st filled when given; -1 with errno set on failure.
int openRegularFile(const std::string& path, struct stat* st = nullptr);
// A FIFO, device or socket: neither a file nor a folder, and an open of it may wait for good.
inline bool isSpecialFile(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }
// readFile of a regular file only (as openRegularFile); EFBIG when it holds more than maxBytes.
ReadResult readRegularFile(const std::string& path, uint64_t maxBytes);

}  // namespace th
