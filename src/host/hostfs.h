#pragma once
#include <sys/types.h>

#include <string>

// File helpers of the host that other subsystems use to hand files to the right account
// and to place program files.
namespace th {

// The numeric owner and group of a path (links followed); false, and both 0, when they
// cannot be read.
bool ownerOf(const std::string& path, uid_t& uid, gid_t& gid);

// Gives `path` and everything below it to uid and gid: folders get mode 0775, regular files
// 0664, other kinds keep theirs. The folder holding `path` is opened as it stands; from
// `path` itself on no link is followed (a link gets the owner itself, its target is left
// alone). Entries that cannot be read are skipped and every failure is ignored.
void chownTree(const std::string& path, uid_t uid, gid_t gid);

// Copies an executable through "<destination>.tmp" and gives it mode 0755, creating the
// destination's folder (0755) when needed. Throws std::system_error; no ".tmp" stays behind.
void copyExe(const std::string& source, const std::string& destination);

}  // namespace th
