#pragma once
#include <string>
#include <string_view>

// Writing the library's state files (the peer store, the forward registry, the identity).
namespace velda {

// Writes all of `bytes` to `fd`, flushes and closes it. Throws Error("<op> <path>: <reason>")
// with `fd` closed; the caller removes the file.
void finishStateFile(int fd, const std::string& path, std::string_view bytes);

// Replaces `path` with `bytes` crash-safely, readable by the owner alone: a temp file
// "<tmpPrefix><16 hex digits>.tmp" made fresh beside it with mode 0600, written, flushed,
// renamed over `path`, and the folder flushed. The old file stays whole until the rename.
// Throws Error("<op> <file>: <reason>") and leaves no temp file behind. Callers serialise
// their writes of one path.
void replaceStateFile(const std::string& path, const std::string& tmpPrefix, std::string_view bytes);

}  // namespace velda
