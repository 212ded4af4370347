#include "files/ops.h"

#include <sys/stat.h>

#include <cstdio>

#include "base/fs.h"
#include "base/text.h"
#include "files/paths.h"
#include "files/trash.h"
#include "household/join.h"
#include "household/share.h"
#include "household/space.h"
#include "media/myalbums.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"

namespace th {
namespace {

using W = http::ResponseWriter;
using R = http::Request;

// An element of the path begins ".tarnhold-": the trash, the vault, upload part files.
bool programOwn(std::string_view p) {
  return hasPrefix(baseName(p), ".tarnhold-") || p.find("/.tarnhold-") != std::string_view::npos;
}

// On a case-blind disk (FAT, exFAT) a change of letter case finds the item itself at the
// new name: the same inode, or (FUSE drivers number inodes per name) names equal but for
// case while the folder holds no entry of exactly the new name.
bool caseOnly(const std::string& p, const std::string& np, const struct stat& old) {
  struct stat found;
  if (::lstat(np.c_str(), &found) != 0) return false;
  if (found.st_dev == old.st_dev && found.st_ino == old.st_ino) return true;
  const std::string n = baseName(np);
  if (found.st_dev != old.st_dev || !sameName(baseName(p), n)) return false;
  for (auto& e : dirNamesSorted(dirOf(p)))
    if (e == n) return false;
  return true;
}

void movedAlong(const std::string& from, const std::string& to) {
  sharesMoved(from, to);
  albumsMoved(from, to);
}

void mkdirRoute(W& w, R& r, const Device& d) {
  Json b = readBody(r);
  writeJSON(w, Json{{"ok", true}, {"path", fsMkdir(d, jstr(b, "path"), jstr(b, "name"))}});
}
void renameRoute(W& w, R& r, const Device& d) {
  Json b = readBody(r);
  writeJSON(w, Json{{"ok", true}, {"path", fsRename(d, jstr(b, "path"), jstr(b, "name"))}});
}
void moveRoute(W& w, R& r, const Device& d) {
  Json b = readBody(r);
  writeJSON(w, Json{{"ok", true}, {"path", fsMove(d, jstr(b, "path"), jstr(b, "dest"))}});
}
void deleteRoute(W& w, R& r, const Device& d) {
  fsDelete(d, jstr(readBody(r), "path"));
  writeJSON(w, Json{{"ok", true}});
}

}  // namespace

bool fsProtected(const Device& d, const std::string& p) {
  return programOwn(p) || protectedPath(p) || (!d.isAdmin() && isShareRoot(d, p));
}

std::string fsMkdir(const Device& d, const std::string& parent, const std::string& name) {
  std::string dir = parent;
  if (dir.empty()) dir = userRoot(d);
  if (dir.empty()) throw E("noRootYet");
  return makeFolder(writableFor(d, dir), name);
}

std::string fsRename(const Device& d, const std::string& path, const std::string& name) {
  const std::string p = writableFor(d, path);
  if (fsProtected(d, p)) throw E("protected");
  const std::string n = validName(name);
  struct stat old;
  if (::lstat(p.c_str(), &old) != 0) throw E("noFile");
  const std::string np = joinPath(dirOf(p), n);
  if (np == p) return p;
  if (caseOnly(p, np, old)) {
    if (::rename(p.c_str(), np.c_str()) != 0) throw E("noAccess");
  } else {
    try {
      if (!moveNoReplace(p, np)) throw E("exists");
    } catch (const std::system_error&) {
      throw E("noAccess");
    }
  }
  logf("更名：%s → %s", p, n);
  movedAlong(p, np);
  return np;
}

std::string fsMove(const Device& d, const std::string& path, const std::string& dest) {
  const std::string p = writableFor(d, path);
  const std::string to = writableFor(d, dest);
  if (fsProtected(d, p) || programOwn(to)) throw E("protected");
  if (!isDir(to)) throw E("noFolder");
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) throw E("noFile");
  if (within(p, to)) throw E("moveInto");
  if (noDownload(d, p) && !noDownload(d, to)) throw E("noDownload");
  if (samePath(dirOf(p), to)) return p;
  auto np = moveToUnique(p, to, baseName(p));
  if (!np) throw E("moveFail");
  logf("移動：%s → %s", p, *np);
  movedAlong(p, *np);
  return *np;
}

void fsDelete(const Device& d, const std::string& path) {
  const std::string p = writableFor(d, path);
  if (fsProtected(d, p)) throw E("protected");
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) throw E("noFile");
  moveToTrash(d, p);
  sharesDeleted(p);
  albumsDeleted(p);
}

void registerOpsRoutes() {
  apiRoute("/rapi/fs/mkdir", mkdirRoute);
  apiRoute("/rapi/fs/rename", renameRoute);
  apiRoute("/rapi/fs/move", moveRoute);
  apiRoute("/rapi/fs/delete", deleteRoute);
}

}  // namespace th
