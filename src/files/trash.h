#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "files/paths.h"
#include "household/records.h"

// One trash folder ".tarnhold-trash" per root (the base folder, each person's folder, a
// member device's own folder). A deleted item is moved there as "<unix>_<4 random>_<name>"
// with a record ".meta/<entry>.json" of where it came from and who deleted it; entries go
// after 30 days. Failures are apiErr.
namespace th {

constexpr std::string_view kTrashName = ".tarnhold-trash";
constexpr int kTrashDays = 30;

struct TrashMeta {
  std::string Orig, By, ByName;
  int64_t At = 0;
  template <class V> void visit(V& v) { v("orig", Orig); v("by", By); v("byName", ByName); v("at", At); }
};

// One entry as the client sees it, with what restore and purge need.
struct TrashItem {
  std::string ID, Name, Kind;
  int64_t Size = 0;
  std::string Dir, Owner, By;
  int64_t At = 0, Left = 0;
  std::string path, trash, entry, orig;  // not sent
  bool hasMeta = false;
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("kind", Kind); v("size", Size); v("dir", Dir); v("owner", Owner); v("by", By);
    v("at", At); v("left", Left);
  }
};

// The parts of a valid entry name; false when the name is not one.
bool parseTrashEntry(std::string_view entry, int64_t* at, std::string* name);
// The first 4 bytes of SHA-1 of the cleaned, lower-cased trash path, as hex.
std::string trashID(std::string_view trashDir);

// The device's fallback trash: its folder's for a member device with a folder, else the
// base folder's (a relative path when no base is set).
std::string trashFor(const Device& d, std::string_view path);
// The longest person folder holding path, else the base folder.
std::string ownerRootFor(std::string_view path);
// Moves the entry `path` (the form the device used) of the held folder `parent` into the
// trash of the root that really holds it and writes its record. Throws noBase (no
// absolute trash location), protected (the item holds that trash) or noAccess.
void moveToTrash(const Device& d, const HeldDir& parent, const std::string& path);
// The base folder's trash (when a base is set), then each person's, in list order.
std::vector<std::string> allTrashDirs();
// The trash of the device's own root; "" when that root is not set.
std::string ownTrashDir(const Device& d);
// The own trash and the device's own deletions elsewhere, newest first.
std::vector<TrashItem> trashItems(const Device& d);
std::vector<TrashItem> trashFind(const Device& d, const std::vector<std::string>& ids);
// Puts entries back into their former folder (made again when gone), else the trash's root;
// never over an existing name. Returns the number restored; throws the first error
// (noWritePerm, noAccess) when none could be.
int trashRestore(const Device& d, const std::vector<std::string>& ids);
// Removes entries for good; returns how many went.
int trashPurge(const Device& d, const std::vector<std::string>& ids, bool all);
// One sweep: removes every entry older than 30 days with its record.
void trashSweep();
// Task: a sweep at start, then every 24 hours.
void trashSweeper();

// /rapi/trash/list, /rapi/trash/restore, /rapi/trash/purge.
void registerTrashRoutes();

}  // namespace th
