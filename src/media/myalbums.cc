/*
 * Keeps person-made albums in their maker's album database and answers the requests that edit,
 * share, list and show them. The functions reach a database through albLoadLocked while albumMu()
 * is held, change it in memory and then write it with albSaveLocked. Pointers into it end with the
 * lock, so what later steps need is copied out first. Items are matched by albKey of their path,
 * and a device and inode number recorded with an item tie it to one particular file. When files
 * move or vanish on disk, the last two functions bring the stored items back in line.
 */
#include "media/myalbums.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/notify.h"
#include "server/state.h"

namespace th {
namespace {

// Bounds the file checks for one cover, since myAlbPub runs under the album lock. Missing files
// count too.
constexpr size_t kCoverLook = 40;

// The pointer leads into db.Own: it holds only under the album lock and until an album is added or
// erased.
MyAlbum* findOwn(AlbumDB& db, const std::string& id) {
  for (auto& a : db.Own)
    if (a.ID == id) return &a;
  return nullptr;
}

// Null means the person has no share. Callers test for the owner first, as myAlbumShare never
// lists the owner among the shares.
const AlbShare* shareOf(const MyAlbum& a, const std::string& person) {
  for (auto& s : a.Shares)
    if (s.To == person) return &s;
  return nullptr;
}

// Reads only the ID and Title of the album, so callers may pass a copy with just these two filled
// in.
void notice(const std::string& to, const char* kind, const Device& d, const std::string& owner, const MyAlbum& a,
            const std::string& perm) {
  Notice n;
  n.Kind = kind;
  n.From = albActor(d);
  n.Name = a.Title;
  n.Path = albumLink(owner, "~", a.ID);
  n.Perm = perm;
  notifyAdd(to, n);
}

struct StatInfo {
  bool ok = false, dir = false, reg = false;
  int64_t mtime = 0, dev = 0, ino = 0;
};
// Follows symbolic links, so the identity is that of the target file. Every failure looks the same
// to callers: ok false and all numbers 0.
StatInfo statOf(const std::string& p) {
  struct stat st {};
  StatInfo i;
  if (::stat(p.c_str(), &st) != 0) return i;
  i.ok = true;
  i.dir = S_ISDIR(st.st_mode);
  i.reg = S_ISREG(st.st_mode);
  i.mtime = st.st_mtime;
  i.dev = int64_t(st.st_dev);
  i.ino = int64_t(st.st_ino);
  return i;
}

}  // namespace

std::string myAlbTitle(const std::string& title) {
  std::string t = title;
  std::replace(t.begin(), t.end(), '\n', ' ');
  std::replace(t.begin(), t.end(), '\r', ' ');
  // Trimmed after the replacement, so a title of nothing but line breaks ends up empty and is
  // refused.
  t = trimSpace(t);
  if (t.empty()) throw E("albumNoTitle");
  if (runeCount(t) > kMyAlbTitle) t = cutRunes(t, kMyAlbTitle);
  return t;
}

bool albCanContribute(const Device& d, const std::string& path) {
  const std::string k = kindOf(path);
  if (k != "image" && k != "video") return false;
  // The slashes on both sides make this match a whole folder name, at any depth of the path.
  if (path.find("/.tarnhold-trash/") != std::string::npos) return false;
  if (d.isAdmin()) {
    // A hook that is not set or a root that is empty grants nothing.
    const std::string base = albumHooks().baseDir ? albumHooks().baseDir() : "", root = personRoot("@owner");
    if (!((!base.empty() && within(base, path)) || (!root.empty() && within(root, path)))) return false;
    // A family folder may lie below the base, so being within the base is not enough.
    if (albumHooks().familyFolders)
      for (auto& f : albumHooks().familyFolders())
        if (!f.empty() && within(f, path)) return false;
    return true;
  }
  return !d.Folder.empty() && within(d.Folder, path);
}

// The title is checked before anything is stored. The album is saved first, and its items then go
// through albumAdd, which takes the lock itself and applies the same checks as a later addition.
Json albumCreate(const Device& d, const std::string& title, const std::vector<std::string>& paths) {
  const std::string person = albPerson(d);
  const std::string t = myAlbTitle(title);
  MyAlbum a;
  a.ID = newSecret(6);
  a.Title = t;
  a.Created = now();
  {
    std::lock_guard lock(albumMu());
    AlbumDB& db = albLoadLocked(person);
    // Tested under the same lock as the insertion, so two requests at once cannot both take the
    // last place.
    if (db.Own.size() >= kMyAlbMax) throw E("albumTooMany");
    db.Own.push_back(a);
    albSaveLocked(person);
  }
  logf("相簿：%s 建立「%s」", albActor(d), t);
  Json out = {{"ok", true}, {"id", a.ID}, {"owner", person}, {"title", t}};
  if (!paths.empty()) {
    Json r = albumAdd(d, person, a.ID, paths);
    out["added"] = r["added"];
    out["skipped"] = r["skipped"];
  }
  return out;
}

// Looks only among the caller's own albums: a person who merely has a share gets albumGone.
Json albumRename(const Device& d, const std::string& id, const std::string& title) {
  const std::string person = albPerson(d);
  const std::string t = myAlbTitle(title);
  std::lock_guard lock(albumMu());
  MyAlbum* a = findOwn(albLoadLocked(person), id);
  if (!a) throw E("albumGone");
  a->Title = t;
  albSaveLocked(person);
  return Json{{"ok", true}, {"title", t}};
}

Json albumDelete(const Device& d, const std::string& id) {
  const std::string person = albPerson(d);
  std::string title;
  size_t n = 0;
  {
    std::lock_guard lock(albumMu());
    AlbumDB& db = albLoadLocked(person);
    auto it = std::find_if(db.Own.begin(), db.Own.end(), [&](const MyAlbum& a) { return a.ID == id; });
    if (it == db.Own.end()) throw E("albumGone");
    // Copied before the erase, which destroys the album; the log line is written after the lock is
    // released.
    title = it->Title;
    n = it->Items.size();
    db.Own.erase(it);
    albSaveLocked(person);
  }
  logf("相簿：%s 刪除「%s」（%d 張，照片沒動）", albActor(d), title, n);
  return Json{{"ok", true}};
}

// Works in two phases: paths are resolved and checked on disk without the lock, then the survivors
// are merged into the album under it. An empty owner means the caller's own album. Duplicates
// count neither as added nor as skipped: of three paths, one missing, one already in the album and
// one new, the answer is added 1, skipped 1.
Json albumAdd(const Device& d, const std::string& owner, const std::string& id, const std::vector<std::string>& paths) {
  const std::string person = albPerson(d);
  if (paths.size() > kMyAlbPaths) throw E("badAction");
  int skipped = 0, added = 0;
  std::vector<std::string> kept;
  std::vector<StatInfo> keptStat;
  for (auto& p : paths) {
    std::string c;
    try {
      // A path that does not resolve is counted and passed over, so one bad path does not fail the
      // whole request.
      c = resolveFor(d, p);
    } catch (const std::exception&) {
      skipped++;
      continue;
    }
    StatInfo st = statOf(c);
    if (!albCanContribute(d, c) || !st.ok || st.dir) {
      skipped++;
      continue;
    }
    // kept and keptStat grow together: the merge below pairs them by index.
    kept.push_back(std::move(c));
    keptStat.push_back(st);
  }
  const std::string target = owner.empty() ? person : owner;
  if (!albKnownPerson(target)) throw E("albumGone");
  MyAlbum copy;
  {
    std::lock_guard lock(albumMu());
    MyAlbum* a = findOwn(albLoadLocked(target), id);
    if (!a) throw E("albumGone");
    // Seeing the album is not enough here: a person other than the owner needs a share with Add
    // set.
    if (target != person) {
      const AlbShare* s = shareOf(*a, person);
      if (!s || !s->Add) throw E("albumNoAdd");
    }
    // Starts with the items already present and takes in each new one, so the insert below catches
    // repeats within the request as well.
    std::set<std::string> keys;
    for (auto& it : a->Items) keys.insert(albKey(it.Path));
    const int64_t t = now();
    for (size_t i = 0; i < kept.size(); i++) {
      const std::string& c = kept[i];
      if (!keys.insert(albKey(c)).second) continue;
      // Checked after the duplicate test, so a repeated path is not reported as skipped. With
      // 49999 items and three new paths, one is added and two are skipped.
      if (a->Items.size() >= kMyAlbItems) {
        skipped++;
        continue;
      }
      // Storing who added the item is what later lets albumRemove and the item view give that
      // person the right to take it out.
      a->Items.push_back(MyItem{c, person, t, keptStat[i].dev, keptStat[i].ino});
      added++;
    }
    if (added > 0) {
      copy.ID = a->ID;
      copy.Title = a->Title;
      albSaveLocked(target);
    }
  }
  if (added > 0 && target != person) notice(target, "albumAdd", d, target, copy, "");
  return Json{{"ok", true}, {"added", added}, {"skipped", skipped}};
}

// The given paths are neither resolved nor looked up on disk, so items whose file is gone can
// still be taken out. The owner may remove any item, others only those they added; the rest of the
// matches are counted as denied and stay.
Json albumRemove(const Device& d, const std::string& owner, const std::string& id,
                 const std::vector<std::string>& paths) {
  const std::string person = albPerson(d);
  std::set<std::string> keys;
  for (auto& p : paths) keys.insert(albKey(p));
  const std::string target = owner.empty() ? person : owner;
  if (!albKnownPerson(target)) throw E("albumGone");
  int removed = 0, denied = 0;
  std::lock_guard lock(albumMu());
  MyAlbum* a = findOwn(albLoadLocked(target), id);
  if (!a) throw E("albumGone");
  // Any share will do, even one without Add: a person can still take back own items after losing
  // the right to add.
  if (target != person && !shareOf(*a, person)) throw E("albumGone");
  std::vector<MyItem> rest;
  rest.reserve(a->Items.size());
  for (auto& it : a->Items) {
    if (!keys.count(albKey(it.Path))) {
      rest.push_back(std::move(it));
    } else if (target == person || it.By == person) {
      removed++;
    } else {
      denied++;
      rest.push_back(std::move(it));
    }
  }
  // Needed even when nothing was removed, because the loop has moved the kept items out of the old
  // list. Their order is unchanged.
  a->Items = std::move(rest);
  if (removed > 0) albSaveLocked(target);
  return Json{{"ok", true}, {"removed", removed}, {"denied", denied}};
}

// Replaces the whole list of shares: whoever is not in `to` loses access. Names in `add` count
// only if they are in `to` as well. With `to` A, A, B and `add` B, all allowed, A may view and B
// may also add.
Json myAlbumShare(const Device& d, const std::string& person, const std::string& id, const std::vector<std::string>& to,
                  const std::vector<std::string>& add) {
  std::set<std::string> allowed;
  if (albumHooks().shareTargets)
    for (auto& t : albumHooks().shareTargets(d)) allowed.insert(jstr(t, "id"));
  std::vector<AlbShare> next;
  std::set<std::string> taken;
  for (auto& k : to) {
    // Drops persons the device may not share with, the owner, and repeats.
    if (!allowed.count(k) || k == person || !taken.insert(k).second) continue;
    next.push_back(AlbShare{k, std::find(add.begin(), add.end(), k) != add.end()});
  }
  std::set<std::string> old;
  MyAlbum copy;
  {
    std::lock_guard lock(albumMu());
    MyAlbum* a = findOwn(albLoadLocked(person), id);
    if (!a) throw E("albumGone");
    // Remembered before the list is replaced, so that only newly added persons get a notice. A
    // mere change between viewing and adding sends none.
    for (auto& s : a->Shares) old.insert(s.To);
    a->Shares = next;
    copy.ID = a->ID;
    copy.Title = a->Title;
    albSaveLocked(person);
  }
  Json shares = Json::array();
  for (auto& s : next) {
    if (!old.count(s.To)) notice(s.To, "album", d, person, copy, s.Add ? "rw" : "ro");
    shares.push_back(toJson(s));
  }
  // An empty list is sent as null, as myAlbumItems does too.
  return Json{{"ok", true}, {"shares", next.empty() ? Json() : shares}};
}

albPub myAlbPub(const std::string& viewer, const std::string& owner, const MyAlbum& a) {
  albPub p;
  p.Owner = owner;
  p.Src = "~";
  p.ID = a.ID;
  p.Title = a.Title;
  p.Kind = "own";
  p.Count = int(a.Items.size());
  std::string video;
  size_t looked = 0;
  // New items are appended, so going backwards tries the latest additions first. The first
  // existing image wins; the latest video found on the way is kept and serves only if the window
  // holds no image.
  for (auto it = a.Items.rbegin(); it != a.Items.rend() && looked < kCoverLook; ++it, ++looked) {
    if (!isFile(it->Path)) continue;
    if (kindOf(it->Path) == "image") {
      p.Cover = it->Path;
      break;
    }
    if (video.empty()) video = it->Path;
  }
  if (p.Cover.empty() && !video.empty()) {
    p.Cover = video;
    p.CoverV = true;
  }
  // Only the owner learns with whom the album is shared; another viewer sees just its own right to
  // add.
  if (viewer == owner)
    for (auto& s : a.Shares) p.Shared.push_back(s.To);
  if (viewer == owner) p.CanAdd = true;
  else if (const AlbShare* s = shareOf(a, viewer)) p.CanAdd = s->Add;
  return p;
}

// Takes the lock anew for each person instead of across the whole walk, so other requests can get
// in between. Shared albums stay grouped by owner, in the order of albPeople().
std::pair<std::vector<albPub>, std::vector<albPub>> myAlbumsFor(const std::string& person) {
  std::vector<albPub> own, shared;
  {
    std::lock_guard lock(albumMu());
    for (auto& a : albLoadLocked(person).Own) own.push_back(myAlbPub(person, person, a));
  }
  std::stable_sort(own.begin(), own.end(), [](const albPub& x, const albPub& y) { return x.Title < y.Title; });
  for (auto& other : albPeople()) {
    if (other == person) continue;
    // Marks where this owner's albums begin, so the name is looked up once, outside the lock, and
    // only if something was shared.
    size_t from = shared.size();
    {
      std::lock_guard lock(albumMu());
      for (auto& a : albLoadLocked(other).Own)
        if (shareOf(a, person)) shared.push_back(myAlbPub(person, other, a));
    }
    if (shared.size() == from) continue;
    const std::string name = albPersonName(other);
    for (size_t i = from; i < shared.size(); i++) shared[i].OwnerN = name;
  }
  return {std::move(own), std::move(shared)};
}

Json myAlbumItems(const std::string& viewer, const std::string& owner, const std::string& id) {
  std::vector<MyItem> items;
  std::vector<AlbShare> shares;
  std::string title;
  bool canAdd = false;
  {
    std::lock_guard lock(albumMu());
    MyAlbum* a = findOwn(albLoadLocked(owner), id);
    if (!a) throw E("albumGone");
    if (viewer == owner) {
      canAdd = true;
    } else {
      const AlbShare* s = shareOf(*a, viewer);
      // Without a share the answer is the same as for an album that does not exist.
      if (!s) throw E("albumGone");
      canAdd = s->Add;
    }
    // Copied so that checking every file on disk, up to 50000 of them, happens without the lock.
    items = a->Items;
    shares = a->Shares;
    title = a->Title;
  }
  struct Entry {
    int64_t time;
    Json j;
  };
  std::vector<Entry> entries;
  std::map<std::string, std::string> names;
  int gone = 0;
  for (auto& it : items) {
    StatInfo st = statOf(it.Path);
    // Only counted: the item stays in the album and shows again if its file comes back.
    if (!st.ok || st.dir) {
      gone++;
      continue;
    }
    // "rm" follows the rule of albumRemove: the owner may remove everything, others what they
    // added.
    Json e = {{"path", it.Path}, {"name", baseName(it.Path)}, {"v", kindOf(it.Path) == "video"}, {"time", st.mtime},
              {"mine", it.By == viewer}, {"rm", viewer == owner || it.By == viewer}};
    if (!it.By.empty() && it.By != owner) {
      // Keeps each contributor's name after the first lookup, as one person may have added
      // thousands of items.
      auto n = names.find(it.By);
      if (n == names.end()) n = names.emplace(it.By, albPersonName(it.By)).first;
      e["byName"] = n->second;
    }
    entries.push_back({st.mtime, std::move(e)});
  }
  // Oldest modification time first; equal times keep the order of the album.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.time < y.time; });
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e.j));
  Json out = {{"title", title}, {"kind", "own"}, {"items", list}, {"missing", 0}, {"gone", gone},
              {"mine", viewer == owner}, {"canAdd", canAdd}};
  if (viewer == owner) {
    Json s = Json::array();
    for (auto& x : shares) s.push_back(toJson(x));
    out["shares"] = shares.empty() ? Json() : s;
  } else {
    out["ownerName"] = albPersonName(owner);
  }
  return out;
}

// The caller holds the album lock. The maker counts as a viewer of its own albums.
void myAlbIndexLocked(const std::string& person, std::map<std::string, std::set<std::string>>& index,
                      std::map<std::string, std::vector<AlbumMem::SharedFile>>& files) {
  for (auto& a : albLoadLocked(person).Own) {
    std::vector<std::string> viewers{person};
    for (auto& s : a.Shares) viewers.push_back(s.To);
    for (auto& it : a.Items) {
      if (it.Dev == 0 && it.Ino == 0) {
        index[albKey(it.Path)].insert(viewers.begin(), viewers.end());
        continue;
      }
      auto& list = files[albKey(it.Path)];
      // Albums that recorded the same file share one entry and pool their viewers. If the path was
      // recorded with inode 10 in one album and 11 in another, two entries arise, each with its
      // own persons.
      auto f = std::find_if(list.begin(), list.end(), [&](auto& x) { return x.dev == it.Dev && x.ino == it.Ino; });
      if (f == list.end()) f = list.insert(list.end(), AlbumMem::SharedFile{it.Dev, it.Ino, {}});
      f->persons.insert(viewers.begin(), viewers.end());
    }
  }
}

// Person roots are looked up before the lock is taken. The items use full path keys, the asset
// maps paths relative to the root, so each needs its own comparison.
void albumsDeleted(const std::string& path) {
  const std::vector<std::string> people = albPeople();
  const std::string gone = albKey(path);
  std::vector<std::pair<std::string, std::string>> roots;
  for (auto& person : people) roots.emplace_back(person, personRoot(person));
  std::lock_guard lock(albumMu());
  for (auto& [person, root] : roots) {
    AlbumDB& db = albLoadLocked(person);
    size_t before = 0, after = 0;
    for (auto& a : db.Own) {
      before += a.Items.size();
      std::erase_if(a.Items, [&](const MyItem& it) { return within(gone, albKey(it.Path)); });
      after += a.Items.size();
    }
    bool changed = before != after;
    // Asset-map paths are kept relative to the person's root.
    const std::string r = root.empty() ? "" : albKey(root);
    if (!r.empty() && within(r, gone)) {
      // With the root /data/ann and /data/ann/2020 deleted, rel is "2020". The root "/" already
      // ends in its slash, so only one character is cut there. An empty rel means the root itself
      // is gone, and every asset entry goes with it.
      const std::string rel = gone.size() == r.size() ? "" : gone.substr(r == "/" ? 1 : r.size() + 1);
      for (auto& [dev, src] : db.Sources)
        changed |= std::erase_if(src.Assets, [&](const auto& e) {
                     const std::string& p = e.second;
                     // The slash test keeps neighbours with the same beginning: "2020" removes
                     // "2020/a.jpg" but not "2020b/a.jpg".
                     return rel.empty() || p == rel || (p.size() > rel.size() && p.compare(0, rel.size(), rel) == 0 &&
                                                        p[rel.size()] == '/');
                   }) > 0;
    }
    if (!changed) continue;
    // A failed save is logged and the loop goes on, so one person's error does not keep the others
    // from being updated.
    try {
      albSaveLocked(person);
    } catch (const std::exception& e) {
      logf("相簿：更新刪除後的相簿失敗：%v", e.what());
    }
  }
}

// Call it after the move on disk, because the new path is looked up to renew the file identity.
void albumsMoved(const std::string& oldPath, const std::string& newPath) {
  const std::vector<std::string> people = albPeople();
  const std::string from = albKey(oldPath), to = albKey(newPath);
  std::lock_guard lock(albumMu());
  for (auto& person : people) {
    bool changed = false;
    for (auto& a : albLoadLocked(person).Own)
      for (auto& it : a.Items) {
        const std::string k = albKey(it.Path);
        if (!within(from, k)) continue;
        // The part below the moved folder: from /a/old, the item /a/old/x/1.jpg gives "x/1.jpg",
        // which is then joined to the new place. It is empty when the item itself was moved.
        std::string rel = k.size() == from.size() ? "" : k.substr(from == "/" ? 1 : from.size() + 1);
        it.Path = rel.empty() ? to : joinPath(to, rel);
        // A move to another disk makes a new file of the same content: it stays the item.
        if (it.Dev != 0 || it.Ino != 0) {
          StatInfo st = statOf(it.Path);
          // If the new path cannot be read, the item keeps its earlier identity.
          if (st.ok) {
            it.Dev = st.dev;
            it.Ino = st.ino;
          }
        }
        changed = true;
      }
    if (!changed) continue;
    try {
      albSaveLocked(person);
    } catch (const std::exception& e) {
      logf("相簿：更新搬移後的位置失敗：%v", e.what());
    }
  }
}

}  // namespace th
