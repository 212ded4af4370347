#pragma once
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// Path rules and access rights. Every route that takes a path from a client and every job
// that walks the household's folders goes through these. Paths are absolute; comparisons
// are byte-exact after lexical cleaning and never follow symbolic links. Refusals are
// thrown as apiErr without a status of their own (writeErr picks it by code).
namespace th {

// The cleaned, allow-listed form of a client path, no rights involved. Throws noPath
// (empty), noNetwork ("//" or "\\" at the start), outside (relative, or /proc, /sys, /dev,
// /run, /private/var/vm or below).
std::string resolveAllowed(std::string_view path);
// resolveAllowed plus the device's read right. Throws outside, or noShare for a member
// device that has no folder of its own.
std::string resolveFor(const Device& d, std::string_view path);
// resolveFor plus the device's write right. Throws readOnlyShare, noBase,
// writeOutsideBase (parameter: the base folder) or noWritePerm.
std::string writableFor(const Device& d, std::string_view path);
bool canWrite(const Device& d, std::string_view path);

bool within(std::string_view parent, std::string_view p);  // p is parent or lies below it
bool samePath(std::string_view a, std::string_view b);
// The last element of p; p itself when that element would be ".", "/" or empty.
std::string baseName(std::string_view p);
// The parent folder of p as a JSON string, or null for the root folder.
Json parentOf(std::string_view p);
// A new file or folder name, trimmed. Throws badName.
std::string validName(std::string_view name);
// p may not be renamed, moved or deleted: a trash folder or anything in one, the base
// folder, the owner's root, a person's folder, or a file-system root. Reads the state.
bool protectedPath(std::string_view p);
// The first free path for name in dir ("photo.jpg", "photo (1).jpg", ...). Creates
// nothing. Throws noAccess when the folder cannot be searched.
std::string uniquePath(std::string_view dir, std::string_view name);

// Renames `from` to uniquePath(dir, name), taking the next free name when another request
// took the chosen one meanwhile: nothing is ever replaced. nullopt when the rename fails
// (another file system, no right).
std::optional<std::string> moveToUnique(const std::string& from, const std::string& dir, const std::string& name);

bool isDir(const std::string& p);   // stat (links followed): a folder
bool isFile(const std::string& p);  // stat (links followed): a regular file
// The extension of the last path element from its last dot, lower-cased ("" when none).
std::string fileExt(std::string_view name);
// "video", "audio", "image", "pdf", "doc", "zip" or "file", by extension.
std::string kindOf(std::string_view name);
bool isDocName(std::string_view name);

struct DirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... as lstat reports it (links not followed)
  bool statOk = false;  // the entry's own information was read (type, size, mtime)
  int64_t size = 0, mtime = 0;  // bytes and Unix seconds, from the same lstat
  int32_t mtimeNsec = 0;        // nanoseconds within mtime
  bool isDir() const;
  bool isLink() const;
};
// The entries of dir in byte order of their names, without hidden names and NAS system
// folders. Throws noFolder (missing) or noAccess (any other read error).
std::vector<DirEntry> readDirVisible(const std::string& dir);

enum class WalkStep { Go, SkipDir, Stop };
// Called for root and every entry below it. `err` is 0, or the errno of a failed lstat
// (entry is null then) or of a folder that could not be read (called a second time for
// that folder). SkipDir on a folder skips it, on anything else the rest of its folder.
using WalkFn = std::function<WalkStep(const std::string& path, const DirEntry* entry, int err)>;
// Walks the tree below root in name order without following links below it. When root is
// a symbolic link its target is walked, and every path reported keeps root's own form.
void walkDirRoot(const std::string& root, const WalkFn& visit);

// Rules of the household and the album store that the rights consult. Each owner installs
// its own when it registers its routes; an empty one allows nothing and keeps nothing
// private.
struct PathRights {
  // Admin devices: path inside a person's folder that the owner may not see.
  std::function<bool(const Device&, const std::string&)> privateFor;
  // Admin devices: path inside a person's folder not shared with "@owner".
  std::function<bool(const Device&, const std::string&)> familyPrivate;
  // The share to the caller's person that covers path, an "rw" one first.
  std::function<std::optional<Share>(const Device&, const std::string&)> shareFor;
  // A file that is an item of an album shared with the caller's person.
  std::function<bool(const Device&, const std::string&)> albumAllowed;
};
PathRights& pathRights();

}  // namespace th
