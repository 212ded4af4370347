/*
 * Keeps the storage layout of the household: a base folder, the owner root under it and the
 * persons' folders, which must not overlap when they are assigned. A request resolves its path
 * first, then checkSpaceLocked judges the folder inside mutate, and the folder is made on disk
 * once the record has changed. Devices hold copies of their person's folder and upload right, so a
 * changed person has to be followed by syncUserDevicesLocked. getPlan does not throw for folders
 * that have stopped fitting, but reports them as problems.
 */
#include "household/space.h"

#include <dirent.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/roots.h"
#include "host/nas.h"
#include "host/service.h"
#include "household/accounts.h"
#include "household/share.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/lang.h"
#include "server/log.h"
#include "server/notify.h"
#include "server/reply.h"
#include "storage/mounts.h"

namespace th {

// Splits at slashes and keeps a stack of elements that ".." pops: "/a/./b/../c/" pushes a and b,
// pops b, pushes c and gives "/a/c".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    size_t j = i;
    while (j < p.size() && p[j] != '/') j++;
    std::string_view seg = p.substr(i, j - i);
    i = j;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." that has nothing to pop is dropped under the root ("/../a" gives "/a") but kept in
      // a relative path. The test for a ".." on top keeps "../../a" whole, as the second one must
      // not cancel the first.
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  // A relative path can cancel itself out, as "a/.." does; the result is then "." and not an empty
  // string.
  return out.empty() ? "." : out;
}

// Looks at what follows each slash, so the first bad element ends the scan.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() > 1 && p.back() == '/') return false;
  for (size_t i = 0; (i = p.find('/', i)) != std::string_view::npos; ++i) {
    std::string_view rest = p.substr(i + 1);
    // A trailing slash was refused above, so nothing follows the slash only when the path is "/"
    // itself.
    if (rest.empty()) break;
    if (rest[0] == '/') return false;
    // Refuses "." and ".." as whole elements only: "/a/.." fails, while "/.git" and "/..x" pass
    // because another character follows the dots.
    if (rest[0] == '.' && (rest.size() == 1 || rest[1] == '/' || (rest[1] == '.' && (rest.size() == 2 || rest[2] == '/'))))
      return false;
  }
  return true;
}

bool overlaps(std::string_view a, std::string_view b) { return within(a, b) || within(b, a); }
bool strictlyInside(std::string_view root, std::string_view p) { return within(root, p) && !samePath(root, p); }

namespace {

// Folds one code point to one code point, so "ß" does not equal "ss". Bytes that are not valid
// UTF-8 become U+FFFD, which means two names that differ only in such bytes compare equal.
std::u32string folded(std::string_view s) {
  std::u32string out;
  int32_t i = 0, n = (int32_t)s.size();
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    out.push_back((char32_t)(c < 0 ? 0xFFFD : u_foldCase(c, U_FOLD_CASE_DEFAULT)));
  }
  return out;
}

// The display-name rule: trimmed, the fallback when nothing is left, cut to 30 code points.
std::string cleanPersonName(std::string_view name, std::string_view fallback) {
  std::string n = trimSpace(name);
  if (hasControlChar(n)) throw E("badName");  // white space at the ends is only trimmed
  if (n.empty()) n = fallback;
  return cutRunes(n, 30);
}

// Touches the disk, so the callers run it after mutate has returned and not under the state lock.
void makePersonFolder(const std::string& folder) {
  mkdirAll(folder, 0755);
  ensureUserFolders(folder);
}

// An unset variable and a blank one both give "", so callers need a single test.
std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? trimSpace(v) : "";
}

}  // namespace

std::vector<std::string> dirNamesSorted(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool sameName(std::string_view a, std::string_view b) {
  return folded(trimSpace(a)) == folded(trimSpace(b));
}

// A base whose folder is absent counts as unset here, although State.Base keeps its value and
// checkSpaceLocked goes on using it.
std::string baseDir() {
  auto s = LoadState();
  return !s->Base.empty() && isDirPath(s->Base) ? s->Base : "";
}

std::string ownerRoot() {
  auto s = LoadState();
  if (!s->Own || s->Own->Root.empty() || !isDirPath(s->Own->Root)) return "";
  return s->Own->Root;
}

std::string userRoot(const Device& d) { return d.isAdmin() ? ownerRoot() : d.Folder; }

const User* findUser(const State& s, std::string_view id) {
  for (auto& u : s.Users)
    if (u.ID == id) return &u;
  return nullptr;
}

// The pointer leads into s.Users: adding or erasing persons makes it invalid. Casting const away
// is sound because s itself is not const here.
User* findUser(State& s, std::string_view id) {
  return const_cast<User*>(findUser(static_cast<const State&>(s), id));
}

// Compares the folder with the records and does not ask whether it exists. With base /nas and a
// person at /nas/Ann, /nas fails as isBase and /nas/Ann/x as overlapUser. Callers pass the person
// being changed as exceptID, since its own old folder would otherwise block a move into a
// subfolder of it.
void checkSpaceLocked(const State& s, std::string_view folder, std::string_view exceptID, bool forOwner) {
  if (s.Base.empty()) throw E("noBase");
  if (!within(s.Base, folder)) throw E("outsideBase", s.Base);
  if (samePath(s.Base, folder)) throw E("isBase");
  if (!forOwner && s.Own && !s.Own->Root.empty() && overlaps(s.Own->Root, folder)) throw E("overlapOwner");
  for (auto& u : s.Users)
    if (u.ID != exceptID && !u.Folder.empty() && overlaps(u.Folder, folder)) throw E("overlapUser", u.Name);
}

// " ..A/B.. " is worked in order: the slash becomes "_", blanks are trimmed to "..A_B..", then the
// outer dots go and "A_B" is left. Dots inside the name stay.
std::string safeFolderName(std::string_view name) {
  std::string s;
  for (char c : name) {
    // The cast matters where char is signed: without it the bytes of a multi-byte UTF-8 character
    // would be below 0x20 and turn into "_".
    bool bad = (unsigned char)c < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    s += bad ? '_' : c;
  }
  s = trimSpace(s);
  size_t a = s.find_first_not_of(". "), b = s.find_last_not_of(". ");
  s = a == std::string::npos ? "" : s.substr(a, b - a + 1);
  if (s.empty()) return "user";
  return cutRunes(s, 60);
}

// Takes any apiErr as a reason to try the next number, noBase included, so callers must make sure
// that s.Base is set. A folder that already exists on disk but belongs to no record is a valid
// choice, and its person then takes it over.
std::string chooseFolderLocked(const State& s, std::string_view name, std::string_view exceptID, bool forOwner) {
  std::string safe = safeFolderName(name);
  for (int i = 1; i <= 99; i++) {
    std::string cand = joinPath(s.Base, i == 1 ? safe : safe + " (" + std::to_string(i) + ")");
    try {
      checkSpaceLocked(s, cand, exceptID, forOwner);
      return cand;
    } catch (const apiErr&) {
    }
  }
  // Reached when all 99 names are refused; the random suffix makes a clash unlikely, and this path
  // is not checked again.
  return joinPath(s.Base, safe + "-" + newSecret(3));
}

// The stored account name comes first outside Docker, but in Docker the TARNHOLD_OWNER variable
// goes before it. Environment names are the next resort, then a word in the state's language, so
// the result is not empty.
std::string ownerFolderName() {
  auto s = LoadState();
  if (!dockerMode() && !s->OwnerNAS.empty()) return s->OwnerNAS;
  if (dockerMode()) {
    std::string o = envTrim("TARNHOLD_OWNER");
    if (!o.empty() && o != "YOUR_NAS_ACCOUNT") return o;
    if (!s->OwnerNAS.empty()) return s->OwnerNAS;
  }
  // root and SYSTEM are passed over because they name system accounts and not a person.
  for (const char* var : {"TARNHOLD_OWNER", "USER", "USERNAME", "LOGNAME"}) {
    std::string v = envTrim(var);
    if (!v.empty() && v != "root" && v != "SYSTEM" && v != "YOUR_NAS_ACCOUNT") return v;
  }
  return std::string(byLang(stateLang(*s), "本人", "Me", "本人"));
}

// In Docker the choice falls from /nas/homes to the homes folder found on a recognised NAS, then
// to /nas. Elsewhere it depends on the user's home and is "" when there is none.
std::string suggestBase() {
  if (dockerMode()) {
    if (isDirPath("/nas/homes")) return "/nas/homes";
    if (!nativeNAS().empty())
      if (std::string h = findHomes(); !h.empty()) return h;
    return "/nas";
  }
  std::string home = userHome();
  return home.empty() ? "" : joinPath(home, "Tarnhold");
}

void givePerson(Device& d, const User& u) {
  d.User = u.ID;
  d.Folder = u.Folder;
  d.CanUpload = u.CanUpload;
}

void syncUserDevicesLocked(State& s, const User& u, bool moved) {
  for (auto& d : s.Devices) {
    if (d.User != u.ID) continue;
    // Has to be compared before d.Folder is overwritten below, while it still holds the old
    // folder. Favourites are dropped because they were chosen for that folder.
    if (moved && !samePath(d.Folder, u.Folder)) {
      d.FavSet = false;
      d.Favs.clear();
    }
    d.Folder = u.Folder;
    d.CanUpload = u.CanUpload;
  }
}

// Gives a person to guest devices that have a folder but no person. Two such devices on /nas/kid
// end up with one person: the first creates it from its own name and upload right, the second
// finds it by folder. Returns whether the state changed.
bool migrateUsersLocked(State& s) {
  bool changed = false;
  for (auto& d : s.Devices) {
    if (d.Role != "guest" || !d.User.empty() || d.Folder.empty()) continue;
    const User* owner = nullptr;
    for (auto& u : s.Users)
      if (samePath(u.Folder, d.Folder)) owner = &u;
    if (!owner) {
      s.Users.push_back(User{.ID = newSecret(6), .Name = d.Name, .Folder = d.Folder, .CanUpload = d.CanUpload,
                             .Created = d.Created});
      // Taken after push_back, which may move the persons and leave earlier pointers dangling.
      owner = &s.Users.back();
    }
    d.User = owner->ID;
    changed = true;
  }
  return changed;
}

void setBase(const std::string& path) {
  std::string base = resolveAllowed(path);
  mkdirAll(base, 0755);
  if (!isDirPath(base)) throw E("noAccess");
  // Fetched before mutate because ownerFolderName reads the state itself.
  std::string name = ownerFolderName();
  std::string root;
  mutate([&](State& s) {
    // A base inside a person's folder would leave that person outside the base. A base equal to
    // the folder passes this test.
    for (auto& u : s.Users)
      if (!u.Folder.empty() && strictlyInside(u.Folder, base)) throw E("baseInUser", u.Name);
    // Must be stored before the checks below, which measure the owner root against s.Base.
    s.Base = base;
    Owner& o = s.owner();
    bool keep = false;
    // Going from base /nas/homes to /nas keeps the root /nas/homes/Me unless it overlaps a person;
    // going to /vol does not, and a new root is chosen under /vol. Persons' folders are left where
    // they are, and getPlan then marks those outside as outsideBase.
    if (!o.Root.empty() && strictlyInside(base, o.Root)) {
      try {
        checkSpaceLocked(s, o.Root, "", true);
        keep = true;
      } catch (const apiErr&) {
      }
    }
    if (!keep) {
      o.Root = chooseFolderLocked(s, name, "", true);
      // The favourites belonged to the old root.
      o.FavSet = false;
      o.Favs.clear();
    }
    root = o.Root;
  });
  makePersonFolder(root);
  logf("Tarnhold 根目錄：%s（本人：%s）", base, root);
}

User addUser(std::string_view rawName, std::string_view rawFolder, bool canUpload) {
  std::string name = cleanPersonName(rawName, "");
  if (name.empty()) throw E("needName");
  // Resolved before the state is locked; inside, only the rules against other records remain.
  std::string folder = rawFolder.empty() ? "" : resolveAllowed(rawFolder);
  User added;
  mutate([&](State& s) {
    // Tested in the same mutate that adds the person, so two requests at once cannot both add the
    // name.
    for (auto& u : s.Users)
      if (sameName(u.Name, name)) throw E("userExists", u.Name);
    std::string f = folder;
    if (!f.empty()) {
      checkSpaceLocked(s, f, "", false);
    } else {
      // chooseFolderLocked would swallow this error and return a path without a base.
      if (s.Base.empty()) throw E("noBase");
      f = chooseFolderLocked(s, name, "", false);
    }
    added = User{.ID = newSecret(6), .Name = name, .Folder = f, .CanUpload = canUpload, .Created = now()};
    s.Users.push_back(added);
  });
  makePersonFolder(added.Folder);
  logf("新增使用者：%s（%s）", added.Name, added.Folder);
  return added;
}

// Fields that are absent or of the wrong type keep their values, and a blank name is ignored.
void setUser(std::string_view id, const Json& changes) {
  std::string folder = jstr(changes, "folder");
  if (!folder.empty()) folder = resolveAllowed(folder);
  mutate([&](State& s) {
    User* u = findUser(s, id);
    if (!u) throw E("noUser");
    bool moved = false;
    // Naming the current folder again is not a move: favourites stay and no check runs, but the
    // folder is still made at the end, which restores one missing from disk.
    if (!folder.empty() && !samePath(folder, u->Folder)) {
      checkSpaceLocked(s, folder, id, false);
      u->Folder = folder;
      moved = true;
    }
    if (auto it = changes.find("canUpload"); it != changes.end() && it->is_boolean()) u->CanUpload = it->get<bool>();
    if (auto it = changes.find("name"); it != changes.end() && it->is_string()) {
      std::string n = it->get<std::string>();
      if (!trimSpace(n).empty()) u->Name = cleanPersonName(n, u->Name);
    }
    // Comes last so that the devices copy the final folder and upload right.
    syncUserDevicesLocked(s, *u, moved);
  });
  if (!folder.empty()) makePersonFolder(folder);
}

// id is still read after the person is erased, so it must not point into the state's own strings.
void removeUser(std::string_view id) {
  mutate([&](State& s) {
    if (!findUser(s, id)) throw E("noUser");
    std::erase_if(s.Users, [&](const User& u) { return u.ID == id; });
    std::erase_if(s.Devices, [&](const Device& d) { return d.User == id; });
    std::erase_if(s.Invites, [&](const Invite& i) { return i.User == id; });
    sharesOfUserRemovedLocked(s, id);
    mountsOfUserRemovedLocked(s, std::string(id));
  });
}

// The two names are worked out first because they read the state themselves; the rest comes from
// one snapshot.
Json getPlan() {
  std::string ownerName = ownerFolderName();
  std::string suggest = suggestBase();
  auto sp = LoadState();
  const State& s = *sp;
  std::string root = s.Own ? s.Own->Root : "";
  std::string ownerProblem;
  if (!s.Base.empty()) {
    if (root.empty()) ownerProblem = "missing";
    else if (!strictlyInside(s.Base, root)) ownerProblem = "outsideBase";
  }
  Json users = Json::array();
  for (size_t i = 0; i < s.Users.size(); i++) {
    const User& u = s.Users[i];
    int64_t devices = std::count_if(s.Devices.begin(), s.Devices.end(), [&](auto& d) { return d.User == u.ID; });
    int64_t invites = std::count_if(s.Invites.begin(), s.Invites.end(),
                                    [&](auto& v) { return v.User == u.ID && v.Expires > now(); });
    // One problem is reported per person, the first that applies: missing on disk, then outside
    // the base, then overlapping the owner or another person.
    std::string problem;
    if (!isDirPath(u.Folder)) {
      problem = "missing";
    } else if (s.Base.empty() || !strictlyInside(s.Base, u.Folder)) {
      problem = "outsideBase";
    } else {
      bool overlap = !root.empty() && overlaps(root, u.Folder);
      for (size_t j = 0; j < s.Users.size() && !overlap; j++)
        overlap = j != i && !s.Users[j].Folder.empty() && overlaps(s.Users[j].Folder, u.Folder);
      if (overlap) problem = "overlap";
    }
    Json row = {{"id", u.ID}, {"name", u.Name}, {"folder", u.Folder}, {"canUpload", u.CanUpload},
                {"devices", devices}, {"invites", invites}};
    if (!problem.empty()) row["problem"] = problem;
    users.push_back(row);
  }
  Json nas = Json::array();
  if (dockerMode() && !s.Base.empty()) {
    // Offers subfolders of the base that could become persons. Names starting with ".", "@" or "#"
    // are skipped, as are the owner root and folders whose path or name a person already has.
    for (auto& n : dirNamesSorted(s.Base)) {
      std::string p = joinPath(s.Base, n);
      if (n[0] == '.' || n[0] == '@' || n[0] == '#' || !isDirPath(p)) continue;
      if (!root.empty() && samePath(p, root)) continue;
      bool claimed = false;
      for (auto& u : s.Users) claimed = claimed || samePath(p, u.Folder) || sameName(n, u.Name);
      if (!claimed) nas.push_back(n);
    }
  }
  return {{"base", s.Base}, {"suggest", suggest}, {"owner", root}, {"ownerProblem", ownerProblem},
          {"ownerName", ownerName}, {"users", users}, {"nasUsers", nas}};
}

namespace {

void registerSpaceRoutes() {
  apiRoute("/rapi/admin/base", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    setBase(jstr(readBody(r), "path"));
    writeJSON(w, {{"ok", true}, {"root", ownerRoot()}, {"plan", getPlan()}});
  });
  apiRoute("/rapi/admin/plan", [](http::ResponseWriter& w, http::Request&, const Device&) { writeJSON(w, getPlan()); });
  apiRoute("/rapi/admin/users/add", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    Json b = readBody(r);
    User u = addUser(jstr(b, "name"), jstr(b, "folder"), jbool(b, "canUpload"));
    writeJSON(w, {{"ok", true}, {"user", toJson(u)}});
  });
  apiRoute("/rapi/admin/users/set", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    Json b = readBody(r);
    // The whole body is handed on so that setUser can tell an absent field from a false one.
    setUser(jstr(b, "id"), b);
    writeJSON(w, {{"ok", true}});
  });
  apiRoute("/rapi/admin/users/remove", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    removeUser(jstr(readBody(r), "id"));
    writeJSON(w, {{"ok", true}});
  });
}

}  // namespace

void registerHouseholdRoutes() {
  registerSpaceRoutes();
  registerAccountRoutes();
  registerLangRoutes();
  registerNotifyRoutes();
}

}  // namespace th
