/*
 * Answers a device's album requests: the list, one album's items, sharing, the download switch,
 * and whether a path may be opened through a share. Handlers turn the device into a person, then
 * read or change that person's AlbumDB with albumMu held; in it each source holds Albums that list
 * asset ids, and Assets, which maps those ids to paths under the person's root. For items and
 * sharing, the source ID "~" is handed to the myalbums functions instead. albumAllowed answers
 * from an index in albumMem that buildSharedLocked fills when first needed. registerAlbumRoutes
 * connects the handlers to their routes and hooks albumAllowed into the path rules.
 */
#include "media/albview.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "files/paths.h"
#include "media/albsync.h"
#include "media/myalbums.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/notify.h"
#include "server/reply.h"

namespace th {
namespace {

// Bounds the file checks made for one album summary while the album lock is held. In an album of
// 5000 mapped videos, 60 are looked at and the first one found on disk becomes the cover.
constexpr int kCoverLook = 60;
constexpr size_t kWhyExamples = 3;
// The full-width colon takes three bytes in UTF-8, so text after it must be cut by the length of
// this string, not by 1.
constexpr const char* kColon = "：";

// Searches from the back, so the later album wins when a source lists an ID twice. The result
// points into s.Albums and is valid only while that list stays unchanged.
const Album* lastAlbum(const AlbumSource& s, const std::string& id) {
  for (auto it = s.Albums.rbegin(); it != s.Albums.rend(); ++it)
    if (it->ID == id) return &*it;
  return nullptr;
}

// The caller's own phone album: its source and the last album of that ID. Throws albumGone.
std::pair<AlbumSource*, const Album*> ownPhoneAlbumLocked(const std::string& person, const std::string& srcID,
                                                          const std::string& id) {
  // Both returned pointers lead into this loaded database, so the caller must keep the album lock
  // for as long as it uses them.
  AlbumDB& db = albLoadLocked(person);
  auto s = db.Sources.find(srcID);
  if (s == db.Sources.end()) throw E("albumGone");
  const Album* a = lastAlbum(s->second, id);
  if (!a) throw E("albumGone");
  return {&s->second, a};
}

bool names(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Shares is keyed by album ID alone, so albums with the same ID in one source have one recipient
// list between them.
bool sharedWith(const AlbumSource& s, const std::string& albumID, const std::string& person) {
  auto it = s.Shares.find(albumID);
  return it != s.Shares.end() && names(it->second, person);
}

Json pubs(const std::vector<albPub>& v) {
  Json a = Json::array();
  for (auto& p : v) a.push_back(toJson(p));
  return a;
}

// The recipients of a share request: household persons the device may share to, not the
// caller's own person, each once.
std::vector<std::string> cleanRecipients(const Device& d, const std::string& person, const std::vector<std::string>& to) {
  // Without a shareTargets hook this set stays empty and every requested recipient is dropped.
  std::set<std::string> allowed, taken;
  if (albumHooks().shareTargets)
    for (auto& t : albumHooks().shareTargets(d)) allowed.insert(jstr(t, "id"));
  std::vector<std::string> out;
  // Keeps the order of the request. With b and c allowed and a as the caller, the request [c, a,
  // c, x, b] gives [c, b].
  for (auto& k : to)
    if (allowed.count(k) && k != person && taken.insert(k).second) out.push_back(k);
  return out;
}

// Builds the household-wide index from file key to the persons who may open it. It loads the
// database of every person albPeople names, and the caller must hold the album lock.
void buildSharedLocked() {
  auto& mem = albumMem();
  std::map<std::string, std::set<std::string>> idx;
  std::map<std::string, std::vector<AlbumMem::SharedFile>> files;
  for (const std::string& p : albPeople()) {
    // Runs before the root check, so a person without a root folder is still passed to it; only
    // the phone assets below need the root to form a path.
    myAlbIndexLocked(p, idx, files);
    const std::string root = personRoot(p);
    if (root.empty()) continue;
    for (auto& [dev, src] : albLoadLocked(p).Sources)
      for (auto& [albumID, to] : src.Shares) {
        if (to.empty()) continue;
        for (auto& a : src.Albums) {
          if (a.ID != albumID) continue;
          for (std::string_view asset : a.Items) {
            auto m = src.Assets.find(asset);
            if (m == src.Assets.end()) continue;
            // Recipients are merged per file: if one album shares it with b and another with c,
            // the set becomes {b, c}.
            auto& set = idx[albKey(joinPath(root, m->second))];
            set.insert(to.begin(), to.end());
          }
        }
      }
  }
  // The maps are filled locally and moved in at the end, so an exception on the way leaves the
  // previous index and its sharedBuilt flag as they were.
  mem.shared = std::move(idx);
  mem.sharedFiles = std::move(files);
  mem.sharedBuilt = true;
}

template <class T> T decodeAlbumBody(http::Request& r) {
  T out;
  try {
    fromJson(jsonDecode(*r.body), out);
  } catch (const http::ClientGone&) {
    // Passed on unchanged, so a client that went away is not reported as badAction like a body
    // that fails to parse.
    throw;
  } catch (const std::exception&) {
    throw E("badAction");
  }
  return out;
}

// Serves create, rename, delete, add and remove; each of those routes reads just the fields it
// needs.
struct EditBody {
  std::string Owner, ID, Title;
  std::vector<std::string> Paths;
  template <class V> void visit(V& v) { v("owner", Owner); v("id", ID); v("title", Title); v("paths", Paths); }
};
struct ShareBody {
  std::string Src, ID;
  std::vector<std::string> To, Add;
  template <class V> void visit(V& v) { v("src", Src); v("id", ID); v("to", To); v("add", Add); }
};
struct DlBody {
  std::string Src, ID;
  bool On = false;
  template <class V> void visit(V& v) { v("src", Src); v("id", ID); v("on", On); }
};

}  // namespace

albPub albPubOf(const std::string& owner, const std::string& devID, const AlbumSource& src, const Album& a,
                const std::string& root) {
  albPub p;
  p.Owner = owner;
  p.Src = devID;
  p.SrcName = src.Name;
  p.ID = a.ID;
  p.Title = a.Title;
  p.Folder = a.Folder;
  p.Kind = a.Kind;
  // Counts all items, including those that Missing counts below.
  p.Count = int(a.Items.size());
  std::string video;
  int looked = 0;
  bool photo = false;
  for (std::string_view asset : a.Items) {
    auto m = src.Assets.find(asset);
    if (m == src.Assets.end()) {
      p.Missing++;
      continue;
    }
    // Goes on instead of leaving the loop, because the remaining items must still be checked for
    // Missing after the cover is settled.
    if (photo || root.empty() || looked >= kCoverLook) continue;
    looked++;
    const std::string path = joinPath(root, m->second);
    const std::string k = kindOf(path);
    // The kind is tested first, so files of other kinds cost no disk check, though they do use up
    // one of the kCoverLook tries.
    if ((k != "image" && k != "video") || !isFile(path)) continue;
    if (k == "image") {
      p.Cover = path;
      photo = true;
    } else if (video.empty()) {
      // Only remembered: a photo further on takes precedence. Items [v1, v2, p1] give p1 as cover,
      // while [v1, v2] give v1 with CoverV set.
      video = path;
    }
  }
  if (!photo && !video.empty()) {
    p.Cover = video;
    p.CoverV = true;
  }
  if (auto s = src.Shares.find(a.ID); s != src.Shares.end()) p.Shared = s->second;
  p.NoDl = a.Kind == "shared" && src.noDl(a.ID);
  return p;
}

Json albumsList(const Device& d) {
  const std::string person = albPerson(d);
  const std::string root = personRoot(person);
  std::vector<albPub> mine, toMe;
  int64_t synced = 0;
  {
    // Held for the caller's own sources only, then taken anew for each other person, so the lock
    // is free between persons and while myAlbumsFor runs.
    std::lock_guard lock(albumMu());
    for (auto& [dev, src] : albLoadLocked(person).Sources) {
      // The newest sync time over the caller's sources, or 0 when there are none.
      synced = std::max(synced, src.Synced);
      for (auto& a : src.Albums) mine.push_back(albPubOf(person, dev, src, a, root));
    }
  }
  for (const std::string& other : albPeople()) {
    if (other == person) continue;
    const std::string oroot = personRoot(other), oname = albPersonName(other);
    std::lock_guard lock(albumMu());
    for (auto& [dev, src] : albLoadLocked(other).Sources)
      for (auto& a : src.Albums) {
        if (!sharedWith(src, a.ID, person)) continue;
        albPub p = albPubOf(other, dev, src, a, oroot);
        p.OwnerN = oname;
        // A recipient is not told who else the album is shared with.
        p.Shared.clear();
        toMe.push_back(std::move(p));
      }
  }
  auto [own, sharedOwn] = myAlbumsFor(person);
  for (auto& p : sharedOwn) toMe.push_back(std::move(p));
  // Stable, so albums of equal title keep the order in which persons and sources were visited.
  std::stable_sort(toMe.begin(), toMe.end(), [](const albPub& x, const albPub& y) { return x.Title < y.Title; });
  Json people = albumHooks().shareTargets ? albumHooks().shareTargets(d) : Json::array();
  return Json{{"mine", pubs(mine)}, {"own", pubs(own)}, {"toMe", pubs(toMe)}, {"synced", synced}, {"people", people}};
}

Json albumItems(const Device& d, const std::string& owner, const std::string& srcID, const std::string& id) {
  const std::string person = albPerson(d);
  const std::string target = owner.empty() ? person : owner;
  // A key no person has opens no database: nothing is cached for it.
  if (!albKnownPerson(target)) throw E("albumGone");
  if (srcID == "~") return myAlbumItems(person, target, id);
  const std::string root = personRoot(target);
  std::lock_guard lock(albumMu());
  AlbumDB& db = albLoadLocked(target);
  auto s = db.Sources.find(srcID);
  if (s == db.Sources.end()) throw E("albumGone");
  const AlbumSource& src = s->second;
  const Album* a = lastAlbum(src, id);
  if (!a) throw E("albumGone");
  const bool isOwner = target == person;
  // Gives the same error as an album that does not exist, so the answer does not reveal that it
  // does.
  if (!isOwner && !sharedWith(src, id, person)) throw E("albumGone");

  // Indexing creates an empty entry for a target that has none, which is another reason why
  // unknown persons are turned away above.
  auto& miss = albumMem().miss[target];
  Json items = Json::array(), other = Json::object();
  std::map<std::string, int> why;
  std::vector<std::string> examples;
  int unmatched = 0, moved = 0;
  for (std::string_view asset : a->Items) {
    auto m = src.Assets.find(asset);
    if (m != src.Assets.end() && !root.empty()) {
      const std::string path = joinPath(root, m->second);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) {
        // Mapped, but the file is not at its path. It is counted apart from unmatched items and
        // gets no entry in why.
        moved++;
        continue;
      }
      const std::string k = kindOf(path);
      if (k == "image" || k == "video") {
        items.push_back({{"path", path}, {"name", baseName(path)}, {"v", k == "video"}, {"time", int64_t(st.st_mtime)}});
      } else {
        const std::string e = fileExt(path);
        other[e] = other.value(e, 0) + 1;
      }
      continue;
    }
    // Reached by items without a mapping, and by all items when the person has no root folder.
    unmatched++;
    std::string reason;
    // A recorded reason comes first; without one, the code tells an asset that was asked for but
    // not sent from one never asked for.
    if (auto r = miss.find(std::string(asset)); r != miss.end()) reason = r->second;
    else reason = albAskedLocked(target, asset) ? "notSent" : "notAsked";
    size_t c = reason.find(kColon);
    std::string code = reason;
    // Splits a reason into code and detail. For "io：disk full" c is 2, so albMissCode gets "io"
    // and the example is the text from byte 5, "disk full". A reason without a colon, or starting
    // with one, is its own code.
    if (c != std::string::npos && c > 0) {
      code = albMissCode(std::string_view(reason).substr(0, c));
      if (examples.size() < kWhyExamples) examples.push_back(reason.substr(c + std::string_view(kColon).size()));
    }
    why[code]++;
  }
  // With 3 unmatched and 2 moved items, missing is 5 and moved is 2; the counts in why add up to
  // the 3.
  Json out = {{"title", a->Title},
              {"kind", a->Kind},
              {"folder", a->Folder.empty() ? Json() : Json(a->Folder)},
              {"items", items},
              {"missing", unmatched + moved},
              {"moved", moved},
              {"other", other},
              {"mine", isOwner},
              {"srcName", src.Name}};
  if (a->Kind == "shared") out["noDl"] = src.noDl(id);
  // Failure reasons and the recipient list go to the owner only; others get the owner's name
  // instead.
  if (isOwner) {
    if (unmatched > 0) {
      Json w = Json::object();
      for (auto& [k, n] : why) w[k] = n;
      out["why"] = w;
      out["whyEx"] = examples;
    }
    auto sh = src.Shares.find(id);
    out["shared"] = sh == src.Shares.end() ? Json() : Json(sh->second);
  } else {
    out["ownerName"] = albPersonName(target);
  }
  return out;
}

Json albumShare(const Device& d, const std::string& srcID, const std::string& id, const std::vector<std::string>& to,
                const std::vector<std::string>& add) {
  const std::string person = albPerson(d);
  if (srcID == "~") return myAlbumShare(d, person, id, to, add);
  // The list replaces the old one rather than adding to it. It is worked out before locking, so
  // the shareTargets hook runs without the album lock.
  const std::vector<std::string> next = cleanRecipients(d, person, to);
  std::vector<std::string> old;
  std::string title;
  {
    std::lock_guard lock(albumMu());
    auto [src, a] = ownPhoneAlbumLocked(person, srcID, id);
    title = a->Title;
    auto& shares = src->Shares;
    // Copied before it is overwritten, because the notices below go only to persons who are new:
    // old [b] and next [b, c] notify c alone.
    if (auto it = shares.find(id); it != shares.end()) old = it->second;
    if (next.empty()) shares.erase(id);
    else shares[id] = next;
    albSaveLocked(person);
  }
  // Notices are sent after the lock is released and the change is saved.
  for (auto& k : next) {
    if (names(old, k)) continue;
    Notice n;
    n.Kind = "album";
    n.From = albActor(d);
    n.Name = title;
    n.Path = albumLink(person, srcID, id);
    notifyAdd(k, n);
  }
  return Json{{"ok", true}, {"shared", next.empty() ? Json() : Json(next)}};
}

Json albumSharedDl(const Device& d, const std::string& srcID, const std::string& id, bool on) {
  const std::string person = albPerson(d);
  std::string title;
  {
    std::lock_guard lock(albumMu());
    auto [src, a] = ownPhoneAlbumLocked(person, srcID, id);
    // Tests the album's own kind, which has nothing to do with whether the caller shares it
    // through Shares.
    if (a->Kind != "shared") throw E("albumGone");
    title = a->Title;
    auto& no = src->NoDl;
    // NoDl lists the albums switched off. Erasing first keeps an ID in it at most once, however
    // often the switch is set.
    std::erase(no, id);
    if (!on) no.push_back(id);
    albSaveLocked(person);
  }
  logf("相簿：共享相簿「%s」%s", title, on ? "改成要下載" : "改成不下載");
  return Json{{"ok", true}, {"on", on}};
}

bool albumAllowed(const Device& d, const std::string& path) {
  const std::string person = d.personKey();
  if (person.empty()) return false;
  std::lock_guard lock(albumMu());
  if (!albumMem().sharedBuilt) buildSharedLocked();
  const std::string key = albKey(path);
  auto& idx = albumMem().shared;
  auto it = idx.find(key);
  // A match here needs the path only; entries in sharedFiles must also match the file's device and
  // inode.
  if (it != idx.end() && it->second.count(person) > 0) return true;
  // An item of known identity opens only the file that was added, not one written at its
  // path since.
  auto f = albumMem().sharedFiles.find(key);
  if (f == albumMem().sharedFiles.end()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // If the file was added with inode 41 and another with inode 57 now stands at its path, no entry
  // matches and access is refused.
  for (auto& x : f->second)
    if (x.dev == int64_t(st.st_dev) && x.ino == int64_t(st.st_ino) && x.persons.count(person)) return true;
  return false;
}

int albumCount(const Device& d) {
  const std::string person = d.personKey();
  if (person.empty()) return 0;
  const std::vector<std::string> people = albPeople();
  std::lock_guard lock(albumMu());
  AlbumDB& db = albLoadLocked(person);
  int n = int(db.Own.size());
  for (auto& [dev, src] : db.Sources) n += int(src.Albums.size());
  // Albums shared by others count only when the person has none: 2 own and 5 shared give 2, while
  // 0 own and 5 shared give 5.
  if (n > 0) return n;
  for (auto& other : people) {
    if (other == person) continue;
    AlbumDB& o = albLoadLocked(other);
    for (auto& a : o.Own)
      for (auto& s : a.Shares)
        if (s.To == person) {
          // Leaves the share list after the first match, so an album counts once even if it names
          // the person twice.
          n++;
          break;
        }
    for (auto& [dev, src] : o.Sources)
      for (auto& [albumID, to] : src.Shares)
        if (names(to, person)) n++;
  }
  return n;
}

void registerAlbumRoutes() {
  pathRights().albumAllowed = albumAllowed;
  using W = http::ResponseWriter;
  using R = http::Request;
  apiRoute("/rapi/albums", [](W& w, R& r, const Device& d) { writeJSONz(w, r, albumsList(d)); });
  apiRoute("/rapi/albums/items", [](W& w, R& r, const Device& d) {
    writeJSONz(w, r, albumItems(d, r.query("owner"), r.query("src"), r.query("id")));
  });
  apiRoute("/rapi/albums/share", [](W& w, R& r, const Device& d) {
    // Decoding throws before the handler starts, so a malformed body changes nothing.
    auto b = decodeAlbumBody<ShareBody>(r);
    writeJSON(w, albumShare(d, b.Src, b.ID, b.To, b.Add));
  });
  apiRoute("/rapi/albums/shareddl", [](W& w, R& r, const Device& d) {
    auto b = decodeAlbumBody<DlBody>(r);
    writeJSON(w, albumSharedDl(d, b.Src, b.ID, b.On));
  });
  apiRoute("/rapi/albums/create", [](W& w, R& r, const Device& d) {
    auto b = decodeAlbumBody<EditBody>(r);
    writeJSON(w, albumCreate(d, b.Title, b.Paths));
  });
  apiRoute("/rapi/albums/rename", [](W& w, R& r, const Device& d) {
    auto b = decodeAlbumBody<EditBody>(r);
    writeJSON(w, albumRename(d, b.ID, b.Title));
  });
  apiRoute("/rapi/albums/delete", [](W& w, R& r, const Device& d) {
    auto b = decodeAlbumBody<EditBody>(r);
    writeJSON(w, albumDelete(d, b.ID));
  });
  apiRoute("/rapi/albums/add", [](W& w, R& r, const Device& d) {
    auto b = decodeAlbumBody<EditBody>(r);
    writeJSON(w, albumAdd(d, b.Owner, b.ID, b.Paths));
  });
  apiRoute("/rapi/albums/remove", [](W& w, R& r, const Device& d) {
    auto b = decodeAlbumBody<EditBody>(r);
    writeJSON(w, albumRemove(d, b.Owner, b.ID, b.Paths));
  });
}

}  // namespace th
