#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// The starting points of each device's file browser (its own root, favourites, shares to
// it and, for the owner, the persons' folders), the owner root and the favourites, and the
// contents of one folder. Failures are apiErr.
namespace th {

// One starting point of the file browser.
struct RootItem {
  std::string Name, Key, Path, Kind, Perm, From, FKind;
  int64_t Size = 0;
  bool NoDL = false;
  template <class V> void visit(V& v) {
    v("name", Name); v("key", Key, kOmitEmpty); v("path", Path); v("kind", Kind); v("perm", Perm, kOmitEmpty);
    v("from", From, kOmitEmpty); v("fkind", FKind, kOmitEmpty); v("size", Size, kOmitEmpty);
    v("noDl", NoDL, kOmitEmpty);
  }
};

// "2024-05-01 09:07": Unix seconds in this machine's local time ("" when it cannot be written).
std::string localMinute(int64_t t);

// One folder entry. MTime is the local modification time "2024-05-01 09:07".
struct Item {
  std::string Name, Path, Kind;
  int64_t Size = 0;
  std::string MTime, Dir;
  bool Doc = false;
  bool link = false;  // a symbolic link to a folder (not sent)
  template <class V> void visit(V& v) {
    v("name", Name); v("path", Path); v("kind", Kind); v("size", Size, kOmitEmpty); v("mtime", MTime, kOmitEmpty);
    v("dir", Dir, kOmitEmpty); v("doc", Doc, kOmitEmpty);
  }
};

// One folder: all sub-folders first, then all files.
struct Listing {
  std::string Path, Name;
  Json Parent;  // the parent folder, or null at the file-system root
  std::vector<Item> Items;
  template <class V> void visit(V& v) {
    v("path", Path); v("name", Name); v("parent", Parent); v("items", Items, kEmptyArray);
  }
};

constexpr size_t kListMaxFolders = 1500, kListMaxFiles = 3000;

// The well-known photo, video and document folders of root (made outside container mode
// when missing, named in the household language) as favourites; none for a root that is
// not an existing folder.
std::vector<Fav> ensureUserFolders(const std::string& root);
// The existing home-folder defaults of the server's user (Pictures, Videos, Movies,
// Documents).
std::vector<Fav> homeFavorites();
// The caller's effective favourites: the stored list once it was edited, else the
// defaults; only those whose folder exists now, in stored order.
std::vector<Fav> userFavs(const Device& d);
// Applies `edit` to the effective favourites and stores the result (freezing the defaults
// at the first edit).
void setUserFavs(const Device& d, const std::function<void(std::vector<Fav>&)>& edit);
// Makes an existing folder the owner's root (the storage plan's rules apply: noBase,
// outsideBase, isBase, overlapUser; noFolder). A new root clears the stored favourites.
void setOwnerRoot(const std::string& path);

std::vector<RootItem> getRoots(const Device& d);
// Lists a folder without any rights check: at most 1,500 folders and 3,000 files, the
// first ones in byte order of their names, then sorted case-blind. A link to a folder is a
// folder; links to files, dangling links and special files are left out. Throws the errors
// of resolveAllowed and readDirVisible, and noFolder.
Listing getListing(const std::string& path);

// Adds what a folder reply tells the device about the folder: "writable", "noDl", and
// "parent" set to null for a person's device at its own folder or at a share's root.
void addFolderRights(Json& out, const Device& d, const std::string& path);

// /rapi/roots, /rapi/list, /rapi/admin/folders, /rapi/admin/owner, /rapi/fav/add,
// /rapi/fav/remove, /rapi/fav/reset.
void registerRootRoutes();

}  // namespace th
