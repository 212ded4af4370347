/*
 * Builds what a device's file browser shows, its starting points, favourites and folder contents,
 * and serves them as JSON routes. Favourites live in the shared state, on the owner record for an
 * admin device and on the device's own record otherwise; while FavSet is false the stored list is
 * ignored and defaults are worked out from the folders on disk. Edits go through setUserFavs,
 * which stores the whole list and sets that flag. getListing checks no device's rights, so
 * listRoute resolves the path for the device first and filters the result afterwards.
 */
#include "files/roots.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "host/nas.h"
#include "host/service.h"
#include "host/automount.h"
#include "household/privacy.h"
#include "household/share.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/reply.h"
#include "server/state.h"
#include "storage/smbapi.h"

namespace th {
namespace {

using W = http::ResponseWriter;
using R = http::Request;

struct HomeDefault {
  std::string_view key, folder;
};
// Both video folders may exist, and then each becomes a favourite. Table order is the order of the
// result.
constexpr std::array<HomeDefault, 4> kHomeDefaults = {
    HomeDefault{"photo", "Pictures"}, {"video", "Videos"}, {"video", "Movies"}, {"doc", "Documents"}};


// Lowers each name once instead of at every comparison. The sort is stable, so names that differ
// only in case keep their incoming order.
void sortCaseBlind(std::vector<Item>& items) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) keys.emplace_back(toLowerText(items[i].Name), i);
  std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<Item> out;
  out.reserve(items.size());
  for (auto& k : keys) out.push_back(std::move(items[k.second]));
  items = std::move(out);
}

std::vector<Fav> existing(std::vector<Fav> favs) {
  std::erase_if(favs, [](const Fav& f) { return f.Path.empty() || !isDir(f.Path); });
  return favs;
}

// A missing folder that may only be away with its disk: its parent is missing too or is an
// empty folder (a mount point with nothing mounted), or it lies on a USB disk not mounted now.
// A folder missing from a folder that is there was removed.
bool onAwayDisk(const std::string& path) {
  if (mediaNotMounted(path)) return true;
  std::string parent = dirOf(path);
  // A folder directly under "/" has no parent that could be an empty mount point, so it counts as
  // removed.
  if (parent == path || parent == "/" || parent == ".") return false;
  // With /mnt/usb empty, /mnt/usb/photos counts as away; with other entries in /mnt/usb it counts
  // as removed.
  return !isDir(parent) || emptyFolder(parent);
}

// The stored favourites of the caller when its list was edited; nullopt while the
// defaults apply.
std::optional<std::vector<Fav>> storedFavs(const Device& d) {
  StatePtr s = LoadState();
  if (d.isAdmin()) {
    // An edited list that is now empty still comes back as a list, so removing the last favourite
    // does not bring the defaults back.
    if (s->Own && s->Own->FavSet) return s->Own->Favs;
    return std::nullopt;
  }
  for (auto& x : s->Devices)
    if (x.ID == d.ID && x.FavSet) return x.Favs;
  return std::nullopt;
}

// Not a pure read: with a root set, ensureUserFolders may create media folders on disk. An admin
// device without a root falls back to the home folder.
std::vector<Fav> defaultFavs(const Device& d) {
  std::string root = userRoot(d);
  if (!root.empty()) return ensureUserFolders(root);
  if (d.isAdmin()) return homeFavorites();
  return {};
}

Json jsonList(const auto& v) { return toJson(v, kEmptyArray); }

void listRoute(W& w, R& r, const Device& d) {
  std::string path = resolveFor(d, r.query("path"));
  Listing l = getListing(path);
  // A link the device may not follow stays listed as a plain entry that opens nothing.
  for (auto& it : l.Items) {
    if (!it.link) continue;
    try {
      resolveFor(d, it.Path);
    } catch (const apiErr&) {
      it.Kind = "file";
      it.Doc = false;
    }
  }
  // An empty checker means nothing is filtered. A private parent is hidden as well, or its path
  // would show in the reply.
  if (auto priv = privateChecker(d)) {
    std::erase_if(l.Items, [&](const Item& it) { return priv(it.Path); });
    if (l.Parent.is_string() && priv(l.Parent.get<std::string>())) l.Parent = nullptr;
  }
  // addFolderRights may overwrite "parent", so it runs once the listing is in `out`.
  Json out = toJson(l);
  addFolderRights(out, d, l.Path);
  writeJSON(w, std::move(out));
}

void adminFolders(W& w, R& r, const Device&) {
  Listing l = getListing(resolveAllowed(r.query("path")));
  std::erase_if(l.Items, [](const Item& it) { return it.Kind != "folder"; });
  writeJSON(w, toJson(l));
}

void rootsRoute(W& w, R&, const Device& d) {
  Json mounts = Json::array();
  for (const Mount& m : myMounts(d)) mounts.push_back(smbPublic(m));
  writeJSON(w, Json{{"items", jsonList(getRoots(d))}, {"mounts", mounts}});
}

void favAdd(W& w, R& r, const Device& d) {
  Json body = readBody(r);
  std::string path = resolveFor(d, jstr(body, "path"));
  if (!isDir(path)) throw E("noFolder");
  std::string name = trimSpace(jstr(body, "name"));
  if (name.empty()) name = baseName(path);
  name = cutRunes(name, 30);
  setUserFavs(d, [&](std::vector<Fav>& favs) {
    // A folder already listed keeps its entry and old name; the list is still stored and counts as
    // edited.
    for (auto& f : favs)
      if (samePath(f.Path, path)) return;
    Fav f;
    f.Name = name;
    f.Path = path;
    favs.push_back(std::move(f));
  });
  writeJSON(w, Json{{"ok", true}, {"name", name}});
}

void favRemove(W& w, R& r, const Device& d) {
  // The path is used as sent, without resolveFor: it only selects which entries to drop.
  std::string path = jstr(readBody(r), "path");
  setUserFavs(d, [&](std::vector<Fav>& favs) {
    std::erase_if(favs, [&](const Fav& f) { return samePath(f.Path, path); });
  });
  writeJSON(w, Json{{"ok", true}});
}

// Clears only the flag. The old list stays in the state unread until the next edit starts from the
// defaults and overwrites it.
void favReset(W& w, R&, const Device& d) {
  mutate([&](State& s) {
    if (d.isAdmin()) {
      if (s.Own) s.Own->FavSet = false;
      return;
    }
    for (auto& x : s.Devices)
      if (x.ID == d.ID) x.FavSet = false;
  });
  writeJSON(w, Json{{"ok", true}});
}

void adminOwner(W& w, R& r, const Device& d) {
  setOwnerRoot(jstr(readBody(r), "root"));
  writeJSON(w, Json{{"ok", true}, {"root", ownerRoot()}, {"favs", jsonList(userFavs(d))}});
}

}  // namespace

std::string localMinute(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm;
  if (!localtime_r(&tt, &tm)) return "";
  char buf[24];
  // strftime gives 0 when the text does not fit, and the contents of buf are then undefined.
  if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm) == 0) return "";
  return buf;
}

std::vector<Fav> ensureUserFolders(const std::string& root) {
  std::vector<Fav> out;
  if (root.empty() || !isDir(root)) return out;
  const std::string lang = getLang();
  for (auto& cat : mediaCategories()) {
    std::string found;
    // The first known name that exists wins, so the order of cat.known is a priority.
    for (auto name : cat.known)
      if (std::string p = joinPath(root, name); isDir(p)) {
        found = p;
        break;
      }
    if (found.empty()) {
      if (dockerMode()) continue;
      std::string p = joinPath(root, byLang(lang, cat.zh, cat.en, cat.ja));
      mkdirAll(p, 0755);
      // Looks for the folder itself, as the outcome of mkdirAll is not read; a category that could
      // not be made is left out.
      if (!isDir(p)) continue;
      found = p;
    }
    Fav f;
    f.Name = baseName(found);
    f.Path = found;
    f.Key = std::string(cat.kind);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Fav> homeFavorites() {
  std::vector<Fav> out;
  std::string home = userHome();
  if (home.empty()) return out;
  for (auto& h : kHomeDefaults) {
    std::string p = joinPath(home, h.folder);
    if (!isDir(p)) continue;
    Fav f;
    f.Name = std::string(h.folder);
    f.Path = p;
    f.Key = std::string(h.key);
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<Fav> userFavs(const Device& d) {
  if (auto stored = storedFavs(d)) return existing(std::move(*stored));
  return existing(defaultFavs(d));
}

void setUserFavs(const Device& d, const std::function<void(std::vector<Fav>&)>& edit) {
  // An edit drops favourites whose folder was removed, but keeps those whose folder is away
  // for now with its disk (an unplugged disk), so they come back with it.
  std::vector<Fav> favs;
  if (auto stored = storedFavs(d)) favs = std::move(*stored);
  else favs = existing(defaultFavs(d));
  std::erase_if(favs, [](const Fav& f) { return f.Path.empty() || (!isDir(f.Path) && !onAwayDisk(f.Path)); });
  // The edit works on a copy outside mutate; the result then replaces the stored list as a whole.
  edit(favs);
  mutate([&](State& s) {
    if (d.isAdmin()) {
      Owner& o = s.owner();
      o.Favs = favs;
      o.FavSet = true;
      return;
    }
    for (auto& x : s.Devices)
      if (x.ID == d.ID) {
        x.Favs = favs;
        x.FavSet = true;
      }
  });
}

void setOwnerRoot(const std::string& path) {
  std::string p = resolveAllowed(path);
  if (!isDir(p)) throw E("noFolder");
  mutate([&](State& s) {
    // Checked within mutate, against the same state that is about to change.
    checkSpaceLocked(s, p, "", true);
    Owner& o = s.owner();
    // Choosing the current root again keeps the edited favourites.
    if (!samePath(p, o.Root)) {
      o.Root = p;
      o.FavSet = false;
      o.Favs.clear();
    }
  });
  ensureUserFolders(p);
}

// The order is own root, favourites, shares, then what memberRoots gives.
std::vector<RootItem> getRoots(const Device& d) {
  std::vector<RootItem> out;
  if (std::string root = userRoot(d); !root.empty()) {
    RootItem it;
    it.Name = baseName(root);
    it.Path = root;
    it.Kind = d.isAdmin() ? "home" : "share";
    out.push_back(std::move(it));
  }
  for (auto& f : userFavs(d)) {
    RootItem it;
    it.Name = f.Name;
    it.Key = f.Key;
    it.Path = f.Path;
    it.Kind = "fav";
    out.push_back(std::move(it));
  }
  for (auto& sh : sharedWithMe(d)) {
    RootItem it;
    it.Name = sh.Name;
    it.Path = sh.Path;
    it.Kind = "shared";
    it.Perm = sh.Perm;
    it.From = sh.FromName;
    it.FKind = sh.Kind;
    it.NoDL = sh.NoDL;
    struct stat st;
    // Only a shared file gets a size; for a folder or a failed stat it stays 0 and is left out of
    // the JSON.
    if (::stat(sh.Path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) it.Size = st.st_size;
    out.push_back(std::move(it));
  }
  for (auto& m : memberRoots(d)) {
    RootItem it;
    fromJson(m, it);
    out.push_back(std::move(it));
  }
  return out;
}

void addFolderRights(Json& out, const Device& d, const std::string& path) {
  out["writable"] = canWrite(d, path);
  out["noDl"] = noDownload(d, path);
  // Both cases are the top of a tree the device was given, so no way up is offered; an admin
  // device keeps its parent.
  if (!d.isAdmin() && ((!d.Folder.empty() && samePath(d.Folder, path)) || isShareRoot(d, path)))
    out["parent"] = nullptr;
}

Listing getListing(const std::string& path) {
  std::string dir = resolveAllowed(path);
  if (!isDir(dir)) throw E("noFolder");
  std::vector<DirEntry> entries = readDirVisible(dir);
  Listing l;
  l.Path = dir;
  l.Name = baseName(dir);
  l.Parent = parentOf(dir);
  std::vector<Item> folders, files;
  // Avoids "//name" at the file-system root.
  const std::string prefix = dir == "/" ? "/" : dir + "/";
  for (auto& e : entries) {
    bool folder = e.isDir() || (e.isLink() && isDir(prefix + e.name));
    if (folder) {
      // Skips instead of stopping: with 1,500 folders collected, files further on must still be
      // taken.
      if (folders.size() >= kListMaxFolders) continue;
      Item it;
      it.Name = e.name;
      it.Path = prefix + e.name;
      it.Kind = "folder";
      it.link = e.isLink();
      if (e.statOk) it.MTime = localMinute(e.mtime);
      folders.push_back(std::move(it));
      continue;
    }
    if (!e.statOk || e.type != S_IFREG || files.size() >= kListMaxFiles) continue;
    Item it;
    it.Name = e.name;
    it.Path = prefix + e.name;
    it.Kind = kindOf(e.name);
    it.Size = e.size;
    it.MTime = localMinute(e.mtime);
    it.Doc = isDocName(e.name);
    files.push_back(std::move(it));
  }
  // Sorting comes after the limits, so the order of readDirVisible, not this one, decides which
  // entries are kept.
  sortCaseBlind(folders);
  sortCaseBlind(files);
  l.Items = std::move(folders);
  l.Items.reserve(l.Items.size() + files.size());
  std::move(files.begin(), files.end(), std::back_inserter(l.Items));
  return l;
}

void registerRootRoutes() {
  apiRoute("/rapi/roots", rootsRoute);
  apiRoute("/rapi/list", listRoute);
  apiRoute("/rapi/admin/folders", adminFolders);
  apiRoute("/rapi/admin/owner", adminOwner);
  apiRoute("/rapi/fav/add", favAdd);
  apiRoute("/rapi/fav/remove", favRemove);
  apiRoute("/rapi/fav/reset", favReset);
}

}  // namespace th
