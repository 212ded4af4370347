#pragma once
#include <cstdint>
#include <map>
#include <string>

// The player's drop folder in container mode: what the companion player's quick transfer
// leaves in the drop folder (TARNHOLD_QV_DROP, else "/qvdrop") moves into the owner's home
// once it has stopped changing, and root-owned items it put straight into the home are
// handed to the home's owner. A background pass every 5 s on the replaceable clock.
namespace th {

// Name → size of the items a pass saw and left waiting.
using QVTable = std::map<std::string, int64_t>;

// In container mode starts the drop-folder task; otherwise nothing.
void startQVDrop();
// The owner's NAS home (the state's "ownerNas" account), or "" when there is none.
std::string qvDropDest();
// The drop folder of this pass: TARNHOLD_QV_DROP, else "/qvdrop".
std::string qvDropDir();

// One pass of the task: nothing without a destination; else the drop folder (when it is a
// folder) and then the home folder, each against its own table.
void qvDropPass(QVTable& drop, QVTable& home);

// One pass over the drop folder: every stable item whose name does not begin with "." moves
// under a free name into `dest` and is given dest's owner. Returns the items still waiting
// (a failed move stays remembered and is tried again); `last` itself when the folder cannot
// be read.
QVTable qvDropScan(const std::string& drop, const std::string& dest, const QVTable& last);
// One pass over the home folder: stable root-owned items (names beginning with ".", "@" or
// "#" aside) are given the home's owner. Nothing when that owner is root or unknown.
QVTable qvFixOwner(const std::string& home, const QVTable& last);

struct TreeStat {
  int64_t size = -1;   // every entry's own size, folders included; -1 when one could not be read
  int64_t newest = 0;  // the newest modification time, Unix nanoseconds
};
// Measures path and everything below it without following links (links count nothing).
TreeStat treeStat(const std::string& path);

// Moves a file or tree to `dst`, which must not exist: a rename, else a copy (folders 0775,
// regular files 0664, other kinds skipped) after which the source is removed. A failed copy
// is removed again and the source stays. Throws std::system_error.
void moveTree(const std::string& src, const std::string& dst);
// Copies one regular file to a new file (exclusive, mode 0664); the close's error counts.
// Throws std::system_error.
void copyPlain(const std::string& src, const std::string& dst);

}  // namespace th
