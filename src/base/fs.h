#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace th {

// Outcome of reading a whole file: `err` is 0 on success, else the errno
// (ENOENT for a missing file, so callers can tell absence from a broken disk).
struct ReadResult {
  int err = 0;
  std::string data;
  bool ok() const { return err == 0; }
  bool missing() const { return err == ENOENT; }
};
ReadResult readFile(const std::string& path);

// Crash-safe replacement: writes "<path>.tmp" (created with `mode`), flushes it, renames it
// over `path` and flushes the folder. Throws std::system_error; the old file stays intact
// until the rename. Callers serialise their own writes of one path.
void writeFileSync(const std::string& path, std::string_view bytes, mode_t mode);

// Plain write (create or truncate) for short-lived files. Throws std::system_error.
void writeFileDirect(const std::string& path, std::string_view bytes, mode_t mode);

// Writes all of `bytes` to `fd`, again after interruptions; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes);

void fsyncDir(const std::string& dir);                  // errors ignored
bool pathExists(const std::string& path);               // lstat succeeds
std::optional<int64_t> fileSize(const std::string& path);
bool isDirPath(const std::string& path);                // stat: a folder
bool isRegularPath(const std::string& path);            // stat: a regular file
bool emptyFolder(const std::string& dir);               // a readable folder holding nothing
void mkdirAll(const std::string& path, mode_t mode);    // errors ignored
std::string dirOf(const std::string& path);
std::string joinPath(std::string_view a, std::string_view b);
std::string errnoText(int err);                         // Go-like lower-case message

// Renames `from` to `to` unless something exists at `to` (renameat2 RENAME_NOREPLACE; where
// the file system lacks it, a hard link then unlink). False when `to` exists; throws
// std::system_error on any other failure (EXDEV for another file system).
bool moveNoReplace(const std::string& from, const std::string& to);
// Bytes available to this process on the file system holding `path`; nullopt when unknown.
std::optional<int64_t> freeSpace(const std::string& path);

// The same steps relative to open folders, never following a link at the named entry.
// moveNoReplaceAt renames dirfd `fromDir`'s entry `from` to `toDir`'s entry `to` unless
// something exists there (false); throws std::system_error on any other failure.
bool moveNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);
// Crash-safe replacement of `name` inside the folder `dir` (temp, flush, rename, flush).
// Throws std::system_error.
void writeFileSyncAt(int dir, const std::string& name, std::string_view bytes, mode_t mode);
// Removes the entry `name` of `dir` with everything below it, entering no link; false
// when something stayed.
bool removeTreeAt(int dir, const std::string& name);
// The path the kernel gives an open file or folder ("" when unknown).
std::string fdPath(int fd);

}  // namespace th
