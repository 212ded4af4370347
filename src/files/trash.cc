/*
 * Moves deleted items into a trash folder at the top of the root that holds them, lists them per
 * caller, restores or purges them, and removes expired ones. An entry's name carries the deletion
 * time and the item's name; a JSON record under ".meta" adds the former path and who deleted it.
 * Restore and purge pick their items from the same listing the caller sees, so an id outside it
 * has no effect. Entries are moved and removed through held folder descriptors, and a record is
 * dropped only once its entry has gone. The sweep goes by entry names alone and needs no records.
 */
#include "files/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/codec.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "files/indexer.h"
#include "files/paths.h"
#include "household/pin.h"
#include "household/share.h"
#include "household/space.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

using W = http::ResponseWriter;
using R = http::Request;

// Serialises restore, purge and each sweep.
std::mutex& trashMu() {
  static std::mutex m;
  return m;
}

std::string trashIn(const std::string& root) { return joinPath(root, kTrashName); }
// A record bears its entry's full name plus ".json", so the two are paired by name alone.
std::string metaPath(const std::string& trash, const std::string& entry) {
  return joinPath(joinPath(trash, ".meta"), entry + ".json");
}

// Stored in each record as By and compared in trashItems, so a change of format would hide older
// entries from those who deleted them. Admins share one key, as do the devices of one person; the
// prefixes keep a device ID from matching a person.
std::string callerKey(const Device& d) {
  if (d.isAdmin()) return "admin";
  return d.User.empty() ? "d:" + d.ID : "u:" + d.User;
}

bool isAbs(const std::string& p) { return !p.empty() && p[0] == '/'; }

// The trash folder `trash` (a ".tarnhold-trash" directly in its root) held open, reached
// through its root but never through a link at the trash itself or at its ".meta"; made
// when `create` is set. Not open when it is missing or is not a real folder.
struct TrashDirs {
  HeldDir trash;
  // -1 when ".meta" is missing or is no real folder. Callers then go on without touching records.
  int meta = -1;
  ~TrashDirs() {
    if (meta >= 0) ::close(meta);
  }
};

// True means that the trash itself is open; `out.meta` may still be -1.
bool openTrash(const std::string& trash, bool create, TrashDirs& out) {
  const std::string root = dirOf(trash);
  int rfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) return false;
  // The result is ignored, as the folder usually exists already. The openat below decides whether
  // a real folder is there.
  if (create) ::mkdirat(rfd, std::string(kTrashName).c_str(), 0755);
  int tfd = ::openat(rfd, std::string(kTrashName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ::close(rfd);
  if (tfd < 0) return false;
  // tfd is not closed here: it passes to the HeldDir.
  out.trash = HeldDir(tfd, trash, fdPath(tfd));
  if (create) ::mkdirat(tfd, ".meta", 0755);
  out.meta = ::openat(tfd, ".meta", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return true;
}

// A trash folder that is a real folder (a link in its place leads nowhere).
bool realTrash(const std::string& trash) {
  struct stat st;
  return ::lstat(trash.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing, unreadable or malformed record gives nullopt. trashItems then shows the entry only to
// the owner of that trash.
std::optional<TrashMeta> readMeta(const std::string& trash, const std::string& entry) {
  ReadResult r = readFile(metaPath(trash, entry));
  if (!r.ok()) return std::nullopt;
  try {
    TrashMeta m;
    fromJson(parseJson(r.data), m);
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where the record's former folder lies below root: "" for root itself, "?" when unknown.
std::string relDir(const std::string& root, const std::optional<TrashMeta>& m) {
  if (!m || !isAbs(m->Orig)) return "?";
  Json parent = parentOf(m->Orig);
  if (!parent.is_string()) return "?";
  std::string dir = parent.get<std::string>();
  if (samePath(dir, root)) return "";
  if (!within(root, dir)) return "?";
  std::string r = cleanPath(root);
  // Cuts the root and the slash after it: "/srv/home" has 9 characters, so "/srv/home/pics" is cut
  // at 10 and leaves "pics". The root "/" is itself the slash, so only 1 goes.
  return dir.substr(r == "/" ? 1 : r.size() + 1);
}

// The top folder of the file system that holds `dir` (a real path): the highest folder
// above it on the same device. "" when `dir` cannot be read.
std::string mountTopOf(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return "";
  std::string cur = dir;
  // With a disk mounted at /srv/home/usb, a start at /srv/home/usb/pics climbs to usb and stops
  // there, because /srv/home is on another device.
  for (;;) {
    Json up = parentOf(cur);
    struct stat ust;
    if (!up.is_string() || ::stat(up.get<std::string>().c_str(), &ust) != 0 || ust.st_dev != st.st_dev) return cur;
    cur = up.get<std::string>();
  }
}

// The mount points of the file systems mounted inside the household's roots: a disk there
// keeps its deleted items in a trash of its own, at its top.
std::vector<std::string> diskTops() {
  StatePtr s = LoadState();
  std::vector<std::string> roots;
  if (!s->Base.empty()) roots.push_back(s->Base);
  if (s->Own && !s->Own->Root.empty()) roots.push_back(s->Own->Root);
  for (auto& u : s->Users)
    if (!u.Folder.empty()) roots.push_back(u.Folder);
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // The fifth field of a mountinfo line is the mount point.
    auto f = splitString(line, " ");
    if (f.size() < 5) continue;
    std::string mp;  // octal escapes of blanks and backslashes undone
    for (size_t i = 0; i < f[4].size(); i++) {
      // A blank is written as \040: 0*64 + 4*8 + 0 = 32. The length test makes sure that all three
      // digits are there.
      if (f[4][i] == '\\' && i + 3 < f[4].size()) {
        mp += char((f[4][i + 1] - '0') * 64 + (f[4][i + 2] - '0') * 8 + (f[4][i + 3] - '0'));
        i += 3;
      } else {
        mp += f[4][i];
      }
    }
    for (auto& root : roots) {
      const std::string real = realForm(root);
      // A mount at the root itself is left out, since its top trash is the root's own. The search
      // in `out` drops repeats, which nested roots would otherwise cause.
      if (within(real, mp) && !samePath(real, mp) &&
          std::find(out.begin(), out.end(), mp) == out.end())
        out.push_back(mp);
    }
  }
  return out;
}

// Reads the mount table on each call, so a disk mounted or removed in the meantime is taken into
// account.
bool isDiskTrash(const std::string& trash) {
  auto tops = diskTops();
  return std::any_of(tops.begin(), tops.end(), [&](auto& t) { return samePath(trashIn(t), trash); });
}

void listRoute(W& w, R&, const Device& d) {
  writeJSON(w, Json{{"items", toJson(trashItems(d), kEmptyArray)}, {"days", kTrashDays}});
}

// A body without an "ids" array gives an empty list, and elements that are not strings are
// skipped.
std::vector<std::string> idsOf(const Json& body) {
  std::vector<std::string> ids;
  if (auto it = body.find("ids"); it != body.end() && it->is_array())
    for (auto& v : *it)
      if (v.is_string()) ids.push_back(v.get<std::string>());
  return ids;
}

void restoreRoute(W& w, R& r, const Device& d) {
  writeJSON(w, Json{{"n", trashRestore(d, idsOf(readBody(r)))}});
}

void purgeRoute(W& w, R& r, const Device& d) {
  Json body = readBody(r);
  writeJSON(w, Json{{"n", trashPurge(d, idsOf(body), jbool(body, "all"))}});
}

}  // namespace

// Splits time, four characters and name: in "1700000000_Ab3x_a_b.txt" the underscores at 10 and 15
// are the separators and the name is "a_b.txt". Since ".meta" has no underscore it fails here,
// which keeps the listing and the sweep away from the records. On false the outputs are untouched.
bool parseTrashEntry(std::string_view entry, int64_t* at, std::string* name) {
  size_t u = entry.find('_');
  if (u == std::string_view::npos || u == 0 || entry.size() <= u + 6 || entry[u + 5] != '_') return false;
  int64_t t = 0;
  for (char c : entry.substr(0, u)) {
    // The bound leaves room for one more digit, so t * 10 + 9 still fits.
    if (c < '0' || c > '9' || t > (INT64_MAX - 9) / 10) return false;
    t = t * 10 + (c - '0');
  }
  if (at) *at = t;
  if (name) *name = std::string(entry.substr(u + 6));
  return true;
}

// Gives eight hex digits that stand for the folder in an item's ID, so the ID does not hold the
// folder's path.
std::string trashID(std::string_view trashDir) {
  return hexEncode(sha1(toLowerAscii(cleanPath(trashDir))).substr(0, 4));
}

std::string trashFor(const Device& d, std::string_view) {
  if (!d.isAdmin() && !d.Folder.empty()) return trashIn(d.Folder);
  return trashIn(baseDir());
}

// The longest matching folder wins, so an item in a person's folder nested in another's goes to
// the inner one. The base is returned without a test that it holds `path`; callers must check that
// themselves, as moveToTrash does.
std::string ownerRootFor(std::string_view path) {
  StatePtr s = LoadState();
  std::string best;
  for (auto& u : s->Users)
    if (!u.Folder.empty() && within(u.Folder, path) && u.Folder.size() > best.size()) best = u.Folder;
  if (!best.empty()) return best;
  return !s->Base.empty() && isDirPath(s->Base) ? s->Base : "";
}

// Chooses the trash, renames the item into it and then writes the record. The data is not copied,
// so a folder of any size moves in one step.
void moveToTrash(const Device& d, const HeldDir& parent, const std::string& path) {
  const std::string name = baseName(path);
  // The trash is that of the root that really holds the item, in whichever form that root
  // is configured; nothing lands in another root's trash.
  std::vector<std::string> forms = realForms(d, joinPath(parent.real(), name));
  // The path as requested is tried last, after the real forms.
  forms.push_back(path);
  std::string trash;
  for (auto& f : forms) {
    std::string root = ownerRootFor(f);
    if (!root.empty() && within(root, f)) {
      trash = trashIn(root);
      break;
    }
  }
  if (trash.empty()) {
    std::string other = trashFor(d, path);
    if (isAbs(other))
      for (auto& f : forms)
        if (within(dirOf(other), f)) trash = other;
  }
  if (trash.empty() && !isAbs(trashFor(d, path))) throw E("noBase");
  if (trash.empty()) throw E("noAccess");
  // An item that is the trash or contains it, such as the root itself, cannot be moved into it.
  for (auto& f : forms)
    if (within(f, trash)) throw E("protected");
  // The random part keeps apart items of one name deleted in the same second. It has to be four
  // characters long, because parseTrashEntry looks for the second underscore at that distance.
  const std::string entry = std::to_string(now()) + "_" + newSecret(3) + "_" + name;
  TrashDirs t;
  if (!openTrash(trash, true, t)) throw E("noAccess");
  bool otherDisk = false;
  try {
    if (!moveNoReplaceAt(parent.fd(), name, t.trash.fd(), entry)) throw E("noAccess");
  } catch (const std::system_error& e) {
    // EXDEV means that the item lies on another file system than the trash, where a rename cannot
    // reach.
    if (e.code().value() != EXDEV) throw E("noAccess");
    otherDisk = true;
  }
  if (otherDisk) {
    // A disk mounted inside the root keeps a trash of its own at its top: nothing is ever
    // copied from one disk to another.
    const std::string top = mountTopOf(parent.real());
    TrashDirs dt;
    bool moved = false;
    if (!top.empty() && !within(joinPath(parent.real(), name), top) && openTrash(trashIn(top), true, dt)) {
      try {
        moved = moveNoReplaceAt(parent.fd(), name, dt.trash.fd(), entry);
      } catch (const std::system_error&) {
      }
    }
    if (!moved) throw E("noTrashDisk");
    trash = trashIn(top);
    // After the swap `t` holds the disk's trash, so the record is written beside the entry, and
    // `dt` closes the first trash's ".meta".
    std::swap(t.trash, dt.trash);
    std::swap(t.meta, dt.meta);
  }
  TrashMeta m;
  m.Orig = path;
  m.By = callerKey(d);
  m.ByName = nasNameOf(d);
  if (m.ByName.empty()) m.ByName = d.Name;
  m.At = now();
  // The item has already moved, so a failed record does not fail the deletion. Without one the
  // entry is restored to the top of its root.
  if (t.meta >= 0) {
    try {
      writeFileSyncAt(t.meta, entry + ".json", dumpJson(toJson(m)), 0644);
    } catch (const std::exception&) {
    }
  }
  logf("刪除（移到資源回收桶）：%s", path);
}

// The trashes of the base and the persons are listed even if they do not exist yet, so callers
// test each with realTrash.
std::vector<std::string> allTrashDirs() {
  StatePtr s = LoadState();
  std::vector<std::string> out;
  if (!s->Base.empty()) out.push_back(trashIn(s->Base));
  for (auto& u : s->Users)
    if (!u.Folder.empty()) out.push_back(trashIn(u.Folder));
  for (auto& top : diskTops())
    if (realTrash(trashIn(top))) out.push_back(trashIn(top));
  return out;
}

std::string ownTrashDir(const Device& d) {
  if (d.isAdmin()) {
    std::string base = LoadState()->Base;
    return base.empty() ? "" : trashIn(base);
  }
  return d.Folder.empty() ? "" : trashIn(d.Folder);
}

// In its own trash a device sees each well-formed entry; in the others only those whose record
// bears its key.
std::vector<TrashItem> trashItems(const Device& d) {
  const std::string key = callerKey(d), own = ownTrashDir(d);
  std::vector<std::string> dirs = allTrashDirs();
  // A device's folder need not belong to a listed person, so its trash is added when it is not
  // there yet.
  if (!own.empty() && std::none_of(dirs.begin(), dirs.end(), [&](auto& x) { return samePath(x, own); }))
    dirs.push_back(own);
  StatePtr s = LoadState();
  const int64_t t = now();
  std::vector<TrashItem> out;
  for (auto& trash : dirs) {
    if (!realTrash(trash)) continue;
    // A disk's own trash belongs to the root that holds the disk.
    const std::string root = dirOf(trash);
    const bool mine = !own.empty() && (samePath(trash, own) || (isDiskTrash(trash) &&
                                                                 samePath(ownerRootFor(root), dirOf(own))));
    std::string ownerName;
    if (!mine)
      for (auto& u : s->Users)
        if (!u.Folder.empty() && samePath(u.Folder, root)) ownerName = u.Name;
    for (auto& entry : dirNamesSorted(trash)) {
      TrashItem it;
      if (!parseTrashEntry(entry, &it.At, &it.Name)) continue;
      auto meta = readMeta(trash, entry);
      if (!mine && !(meta && meta->By == key)) continue;
      // The record's time may replace it.At below for display and sorting, but the days left must
      // follow the time in the name, which trashSweep uses.
      const int64_t nameTime = it.At;
      it.ID = trashID(trash) + "/" + entry;
      it.path = joinPath(trash, entry);
      it.trash = trash;
      it.entry = entry;
      it.hasMeta = meta.has_value();
      if (meta) {
        it.At = meta->At;
        it.orig = meta->Orig;
        if (meta->By != key) it.By = meta->ByName;
      }
      it.Dir = relDir(root, meta);
      if (!mine) it.Owner = ownerName;
      struct stat st;
      if (::lstat(it.path.c_str(), &st) == 0) {
        it.Kind = S_ISDIR(st.st_mode) ? "folder" : kindOf(it.Name);
        it.Size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
      }
      // Only full days count: an entry 216000 s old has used 2 days, not 2.5. One past its term
      // but not yet swept shows 0.
      int64_t left = kTrashDays - (t - nameTime) / 86400;
      it.Left = left < 0 ? 0 : left;
      out.push_back(std::move(it));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.At > b.At; });
  return out;
}

// Filtering the caller's own listing makes an unknown or foreign id match nothing, and an id given
// twice yields its item once.
std::vector<TrashItem> trashFind(const Device& d, const std::vector<std::string>& ids) {
  std::vector<TrashItem> out;
  for (auto& it : trashItems(d))
    if (std::find(ids.begin(), ids.end(), it.ID) != ids.end()) out.push_back(std::move(it));
  return out;
}

// Restores what it can and returns the count. The first error is thrown only if nothing was
// restored; ids that match nothing give 0 without an error.
int trashRestore(const Device& d, const std::vector<std::string>& ids) {
  std::lock_guard lock(trashMu());
  int n = 0;
  std::optional<apiErr> firstErr;
  auto note = [&](apiErr e) {
    if (!firstErr) firstErr = std::move(e);
  };
  for (auto& it : trashFind(d, ids)) {
    const std::string root = dirOf(it.trash);
    const std::string rootReal = realForm(root);
    // An entry without a usable record goes back to the root.
    std::string wanted = root;
    if (it.hasMeta && isAbs(it.orig))
      if (Json p = parentOf(it.orig); p.is_string()) wanted = p.get<std::string>();
    HeldDir folder;
    try {
      // The former folder, made again when gone, when it really lies in the root.
      if (within(rootReal, realForm(wanted)) && rootReal != realForm(wanted)) {
        std::string up = wanted;
        std::vector<std::string> missing;
        // Climbs to the nearest folder that exists, noting the missing names deepest first. For
        // /r/a/b/c with only /r/a there, `missing` is c, b, and the reversed loop below makes b
        // and then c.
        while (within(rootReal, realForm(up)) && !isDir(up)) {
          missing.push_back(baseName(up));
          up = dirOf(up);
        }
        if (within(rootReal, realForm(up)) && canWrite(d, up)) {
          HeldDir h = holdWritableDir(d, up);
          for (auto m = missing.rbegin(); m != missing.rend(); ++m) h = holdSubDir(d, h, *m, true);
          folder = std::move(h);
        }
      }
    } catch (const apiErr&) {
      // A refusal here is not final: with no folder open, the root is tried next.
      folder = HeldDir();
    }
    if (!folder.open()) {
      try {
        if (!canWrite(d, root)) throw E("noWritePerm");
        folder = holdWritableDir(d, root);
      } catch (const apiErr&) {
        note(E("noWritePerm"));
        continue;
      }
    }
    TrashDirs t;
    std::optional<std::string> target;
    // `target` holds the name the item really got, which the log and the indexer need.
    if (openTrash(it.trash, false, t)) target = moveToUniqueAt(t.trash.fd(), it.entry, folder.fd(), it.Name);
    if (!target) {
      note(E("noAccess"));
      continue;
    }
    // The record goes only after the move, since a failed restore still needs the former path in
    // it.
    if (t.meta >= 0) ::unlinkat(t.meta, (it.entry + ".json").c_str(), 0);
    logf("從資源回收桶還原：%s", joinPath(folder.path(), *target));
    idxArrived(joinPath(folder.path(), *target));
    n++;
  }
  if (n == 0 && firstErr) throw *firstErr;
  return n;
}

// With `all` the ids are ignored and the caller's whole listing goes, including what it deleted
// into other trashes.
int trashPurge(const Device& d, const std::vector<std::string>& ids, bool all) {
  std::lock_guard lock(trashMu());
  std::vector<TrashItem> items = all ? trashItems(d) : trashFind(d, ids);
  int n = 0;
  for (auto& it : items) {
    TrashDirs t;
    // An entry that cannot be removed keeps its record and is not counted.
    if (!openTrash(it.trash, false, t) || !removeTreeAt(t.trash.fd(), it.entry)) continue;
    if (t.meta >= 0) ::unlinkat(t.meta, (it.entry + ".json").c_str(), 0);
    n++;
  }
  if (n > 0) logf("永久刪除資源回收桶裡的 %d 個項目", n);
  return n;
}

void trashSweep() {
  const int64_t cutoff = now() - int64_t(kTrashDays) * 86400;
  std::lock_guard lock(trashMu());
  for (auto& trash : allTrashDirs()) {
    TrashDirs t;
    if (!realTrash(trash) || !openTrash(trash, false, t)) continue;
    for (auto& entry : dirNamesSorted(trash)) {
      int64_t at = 0;
      // An entry exactly at the cutoff stays until a later sweep, and names that do not parse are
      // left alone.
      if (!parseTrashEntry(entry, &at, nullptr) || at >= cutoff) continue;
      if (removeTreeAt(t.trash.fd(), entry) && t.meta >= 0) ::unlinkat(t.meta, (entry + ".json").c_str(), 0);
    }
  }
}

// Does not return in normal running, so it needs a thread of its own. The first sweep comes at
// once, before the first wait.
void trashSweeper() {
  for (;;) {
    trashSweep();
    sleepFor(scaled(std::chrono::hours(24)));
  }
}

void registerTrashRoutes() {
  apiRoute("/rapi/trash/list", listRoute);
  apiRoute("/rapi/trash/restore", restoreRoute);
  apiRoute("/rapi/trash/purge", purgeRoute);
}

}  // namespace th
