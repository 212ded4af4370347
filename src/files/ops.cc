#include "files/ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cstdio>

#include "base/fs.h"
#include "base/text.h"
#include "files/index.h"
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

std::vector<std::string> namesAt(int dirfd) {
  std::vector<std::string> out;
  int fd = ::dup(dirfd);
  DIR* dp = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dp) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  ::rewinddir(dp);
  while (dirent* de = ::readdir(dp)) out.emplace_back(de->d_name);
  ::closedir(dp);
  return out;
}

// On a case-blind disk (FAT, exFAT) a change of letter case finds the item itself at the
// new name: the same inode, or (FUSE drivers number inodes per name) names equal but for
// case while the folder holds no entry of exactly the new name.
bool caseOnly(int dirfd, const std::string& name, const std::string& newName, const struct stat& old) {
  struct stat found;
  if (::fstatat(dirfd, newName.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (found.st_dev == old.st_dev && found.st_ino == old.st_ino) return true;
  if (found.st_dev != old.st_dev || !sameName(name, newName)) return false;
  for (auto& e : namesAt(dirfd))
    if (e == newName) return false;
  return true;
}

// The item's forms: the path the device used, and where it really is with that place's
// other forms (a configured folder reached through a link).
std::vector<std::string> entryForms(const Device& d, const std::string& p, const HeldDir& parent) {
  std::vector<std::string> out = {p};
  for (auto& f : realForms(d, joinPath(parent.real(), baseName(p))))
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  return out;
}

bool anyProtected(const Device& d, const std::vector<std::string>& forms) {
  return std::any_of(forms.begin(), forms.end(), [&](const std::string& f) { return fsProtected(d, f); });
}

// Shares, album items and the search index follow the item in each of its forms. When the
// shares cannot be saved, those already moved go back, `undo` puts the item back where it
// was, and the caller hears saveFail: no share is left naming a place the item has left.
void movedAlongTo(const std::vector<std::string>& from, const std::vector<std::string>& to,
                  const std::function<bool()>& undo) {
  for (size_t i = 0; i < from.size(); i++) {
    try {
      sharesMoved(from[i], to[i]);
    } catch (const std::exception& e) {
      for (size_t k = 0; k < i; k++) {
        try {
          sharesMoved(to[k], from[k]);
        } catch (const std::exception&) {
        }
      }
      const bool back = undo();
      logf("移動後分享存不進去（%v）：%s %s", e.what(), from[0], back ? "已移回原處" : "也無法移回原處，仍在 " + to[0]);
      throw E("saveFail");
    }
  }
  for (size_t i = 0; i < from.size(); i++) {
    albumsMoved(from[i], to[i]);
    idxMoveBelow(from[i], to[i]);
  }
}

void movedAlong(const std::vector<std::string>& from, const std::string& newName, const std::function<bool()>& undo) {
  std::vector<std::string> to;
  for (auto& f : from) to.push_back(joinPath(dirOf(f), newName));
  movedAlongTo(from, to, undo);
}

bool moveBack(int toDir, const std::string& name, int fromDir, const std::string& oldName) {
  try {
    return moveNoReplaceAt(toDir, name, fromDir, oldName);
  } catch (const std::exception&) {
    return false;
  }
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
  const std::string c = writableFor(d, dir);
  if (!isDir(c)) throw E("noFolder");
  HeldDir h = holdWritableDir(d, c);
  const std::string n = newFolderName(name);
  struct stat st;
  if (::fstatat(h.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) throw E("exists");
  int rc;
  while ((rc = ::mkdirat(h.fd(), n.c_str(), 0755)) != 0 && errno == EINTR) {
  }
  if (rc != 0) throw E(errno == EEXIST ? "exists" : "noAccess");
  return joinPath(c, n);
}

std::string fsRename(const Device& d, const std::string& path, const std::string& name) {
  const std::string p = writableEntryFor(d, path);
  if (fsProtected(d, p)) throw E("protected");
  const std::string n = validName(name);
  HeldDir par = holdEntryParent(d, p);
  const std::vector<std::string> forms = entryForms(d, p, par);
  if (anyProtected(d, forms)) throw E("protected");
  const std::string oldName = baseName(p);
  struct stat old;
  if (::fstatat(par.fd(), oldName.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) throw E("noFile");
  const std::string np = joinPath(dirOf(p), n);
  if (np == p) return p;
  if (caseOnly(par.fd(), oldName, n, old)) {
    if (::renameat(par.fd(), oldName.c_str(), par.fd(), n.c_str()) != 0) throw E("noAccess");
  } else {
    try {
      if (!moveNoReplaceAt(par.fd(), oldName, par.fd(), n)) throw E("exists");
    } catch (const std::system_error&) {
      throw E("noAccess");
    }
  }
  logf("更名：%s → %s", p, n);
  movedAlong(forms, n, [&] { return ::renameat(par.fd(), n.c_str(), par.fd(), oldName.c_str()) == 0; });
  return np;
}

std::string fsMove(const Device& d, const std::string& path, const std::string& dest) {
  const std::string p = writableEntryFor(d, path);
  const std::string to = writableFor(d, dest);
  if (fsProtected(d, p) || programOwn(to)) throw E("protected");
  if (!isDir(to)) throw E("noFolder");
  HeldDir src = holdEntryParent(d, p);
  const std::vector<std::string> forms = entryForms(d, p, src);
  if (anyProtected(d, forms)) throw E("protected");
  const std::string name = baseName(p);
  struct stat st;
  if (::fstatat(src.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw E("noFile");
  HeldDir dst = holdWritableDir(d, to);
  if (programOwn(dst.real())) throw E("protected");
  if (within(p, to) || within(joinPath(src.real(), name), dst.real())) throw E("moveInto");
  if (noDownload(d, p) && !noDownload(d, to)) throw E("noDownload");
  if (samePath(dirOf(p), to) || src.real() == dst.real()) return p;
  auto taken = moveToUniqueAt(src.fd(), name, dst.fd(), name);
  if (!taken) throw E("moveFail");
  const std::string np = joinPath(to, *taken);
  logf("移動：%s → %s", p, np);
  // Each form of the item goes to the form of its new place that shares the most of its
  // path (a share kept below a folder's own form stays in that form).
  std::vector<std::string> from = {p}, toForms = {np};
  const std::vector<std::string> dests = realForms(d, joinPath(dst.real(), *taken));
  for (size_t i = 1; i < forms.size() && !dests.empty(); i++) {
    auto common = [&](const std::string& x) {
      size_t k = 0;
      while (k < x.size() && k < forms[i].size() && x[k] == forms[i][k]) k++;
      return k;
    };
    from.push_back(forms[i]);
    toForms.push_back(*std::max_element(dests.begin(), dests.end(),
                                        [&](auto& x, auto& y) { return common(x) < common(y); }));
  }
  movedAlongTo(from, toForms, [&] { return moveBack(dst.fd(), *taken, src.fd(), name); });
  return np;
}

void fsDelete(const Device& d, const std::string& path) {
  const std::string p = writableEntryFor(d, path);
  if (fsProtected(d, p)) throw E("protected");
  HeldDir par = holdEntryParent(d, p);
  const std::vector<std::string> forms = entryForms(d, p, par);
  if (anyProtected(d, forms)) throw E("protected");
  struct stat st;
  if (::fstatat(par.fd(), baseName(p).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw E("noFile");
  moveToTrash(d, par, p);
  for (auto& f : forms) {
    try {
      sharesDeleted(f);
    } catch (const std::exception& e) {
      logf("刪除後分享存不進去（%v），分享仍指向 %s", e.what(), f);
    }
    albumsDeleted(f);
    idxRemoveBelow(f);
  }
}

void registerOpsRoutes() {
  apiRoute("/rapi/fs/mkdir", mkdirRoute);
  apiRoute("/rapi/fs/rename", renameRoute);
  apiRoute("/rapi/fs/move", moveRoute);
  apiRoute("/rapi/fs/delete", deleteRoute);
}

}  // namespace th
