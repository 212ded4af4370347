#pragma once
#include <sys/types.h>

#include <cstdint>

#include <functional>
#include <memory>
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
// writeOutsideBase (parameter: the base folder) or noWritePerm; protected for a path in or
// below a ".tarnhold-" folder. The rights of a device treat a trash or a vault folder and
// what is in it as not there (noFile); only their own routes reach them.
std::string writableFor(const Device& d, std::string_view path);
bool canWrite(const Device& d, std::string_view path);
// writableFor for the entries of one folder that a walk holds open: the household's folders
// are resolved once, not for every entry, and `real`, where the entry really is (reached
// without following a link), is taken as it stands. Built per folder: it does not see the
// household's folders change after it was made.
class WriteCheck {
 public:
  explicit WriteCheck(const Device& d);
  ~WriteCheck();
  WriteCheck(const WriteCheck&) = delete;
  WriteCheck& operator=(const WriteCheck&) = delete;
  std::string writable(std::string_view path, const std::string& real) const;

 private:
  struct Ctx;
  const Device& d_;
  std::unique_ptr<Ctx> ctx_;
};
// writableFor for a change of the entry itself (rename, move, delete): a link as the last
// element is the entry, so only the links of its folders are followed.
std::string writableEntryFor(const Device& d, std::string_view path);
// The read (or read and write) rules on a real path the caller got from an open
// descriptor. Throws like resolveFor and writableFor; noAccess for an empty path.
void checkReal(const Device& d, const std::string& real, bool write);
// A real path with the forms it has below configured folders that are links.
std::vector<std::string> realForms(const Device& d, const std::string& real);
// The real location of a cleaned absolute path: its longest existing part with every link
// resolved, the rest appended as it stands.
std::string realForm(std::string_view clean);
// realForm of the folder, joined with the last element as it stands.
std::string realEntry(std::string_view clean);

// A folder held open for changes: what is made, renamed or removed inside it goes through
// its descriptor, so swapping the folder (or one above it) for a link after the check
// gains nothing. Move-only; closes on destruction.
class HeldDir {
 public:
  HeldDir() = default;
  HeldDir(int fd, std::string path, std::string real) : fd_(fd), path_(std::move(path)), real_(std::move(real)) {}
  HeldDir(HeldDir&& o) noexcept;
  HeldDir& operator=(HeldDir&& o) noexcept;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;
  ~HeldDir();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }  // the form the device used
  const std::string& real() const { return real_; }  // where it really is
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_, real_;
};
// Opens the folder `path` (a checked path) and checks the write right on the folder it
// really opened. Throws the rights errors, or noFolder.
HeldDir holdWritableDir(const Device& d, const std::string& path);
// Opens the folder holding the entry `path` (a result of writableEntryFor) and checks the
// write right on the entry in that folder. Throws the rights errors, or noFile.
HeldDir holdEntryParent(const Device& d, const std::string& path);
// The sub-folder `name` of a held folder, never through a link, made (mode 0755) when
// missing and `create` is set; checked for writing. Throws noAccess, or the rights errors.
HeldDir holdSubDir(const Device& d, const HeldDir& parent, const std::string& name, bool create);
// uniquePath inside a held folder: the first free name.
std::string uniqueNameAt(int dirfd, const std::string& name);
// Renames the entry `from` of `fromDir` to the first free form of `name` inside `toDir`,
// never replacing anything; the name taken, or nullopt when the rename fails.
std::optional<std::string> moveToUniqueAt(int fromDir, const std::string& from, int toDir, const std::string& name);

bool within(std::string_view parent, std::string_view p);  // p is parent or lies below it
bool samePath(std::string_view a, std::string_view b);
// The last element of p; p itself when that element would be ".", "/" or empty.
std::string baseName(std::string_view p);
// The parent folder of p as a JSON string, or null for the root folder.
Json parentOf(std::string_view p);
// A new file or folder name, trimmed. Throws badName.
std::string validName(std::string_view name);
// p may not be renamed, moved or deleted: a trash folder or anything in one, the base
// folder, the owner's root, a person's folder, a member device's folder or a folder holding
// any of these, or a file-system root. Reads the state.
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
