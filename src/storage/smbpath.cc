#include "storage/smbpath.h"

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "files/paths.h"
#include "files/roots.h"
#include "server/config.h"
#include "server/errors.h"
#include "storage/smb/norename.h"
#include "storage/smbpool.h"

namespace th {

namespace {

// Empty and "." elements dropped, "x/.." pairs resolved, no "/" at either end.
std::string cleanSlash(const std::string& p) {
  std::vector<std::string> out;
  for (auto& el : splitString(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." with nothing left to drop is ignored, so "../a" becomes "a" and the result cannot
      // point above the share.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(el);
  }
  std::string s;
  for (auto& el : out) s += (s.empty() ? "" : "/") + el;
  return s;
}

std::string lastElement(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::string folderPart(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

bool hiddenName(const std::string& n) {
  if (hasPrefix(n, ".") || hasPrefix(n, "@") || hasPrefix(n, "~$")) return true;
  return n == "desktop.ini" || n == "Thumbs.db" || n == "#recycle" || n == "$RECYCLE.BIN";
}

// A new name for mkdir and rename, trimmed; throws badName.
std::string newItemName(const std::string& raw) {
  std::string n = trimSpace(raw);
  // The last test refuses names made of dots alone, which covers "." and "..".
  if (n.empty() || RE2::PartialMatch(n, pat().badNameChars) || n.find_first_not_of('.') == std::string::npos)
    throw E("badName");
  return n;
}

}  // namespace

std::string smbRef::vpath() const {
  std::string p = "smb://" + M.ID + "/";
  if (!fixed() && !Share.empty()) p += Share + "/";
  return p + Rel;
}

std::string smbRef::name() const {
  if (!Rel.empty()) return lastElement(Rel);
  if (Share.empty() || fixed()) return M.Name;
  return Share;
}

// An item directly below the top has an empty folderPart, so its parent is the share itself or the
// fixed folder. A free share's parent is the server level.
Json smbRef::parent() const {
  if (!Rel.empty()) {
    smbRef up = *this;
    up.Rel = folderPart(Rel);
    return up.vpath();
  }
  if (fixed() || atHost()) return nullptr;
  return "smb://" + M.ID + "/";
}

std::string smbRef::shareName() const {
  if (!fixed()) return Share;
  size_t slash = M.Share.find('/');
  return slash == std::string::npos ? M.Share : M.Share.substr(0, slash);
}

// Puts the folder part of a fixed share before Rel: "media/films" with Rel "a/b" gives
// "films/a/b". With no such part the joined text starts with "/", which cleanSlash removes.
std::string smbRef::real() const {
  std::string sub;
  if (fixed()) {
    size_t slash = M.Share.find('/');
    if (slash != std::string::npos) sub = M.Share.substr(slash + 1);
  }
  return cleanSlash(sub + "/" + Rel);
}

smbRef smbRef::child(const std::string& n) const {
  smbRef c = *this;
  if (atHost())
    c.Share = n;
  else
    c.Rel = Rel.empty() ? n : Rel + "/" + n;
  return c;
}

std::string smbPathID(const std::string& path) {
  if (!hasPrefix(path, "smb://")) throw E("badAction");
  size_t slash = path.find('/', 6);
  return path.substr(6, slash == std::string::npos ? std::string::npos : slash - 6);
}

smbRef parseSMBPath(const Device& d, const std::string& path) {
  return parseSMBPathWith(mountByID(d, smbPathID(path)), path);
}

smbRef parseSMBPathWith(const Mount& m, const std::string& path) {
  if (!hasPrefix(path, "smb://")) throw E("badAction");
  size_t slash = path.find('/', 6);
  const std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
  smbRef ref{m, "", ""};
  std::vector<std::string> els;
  for (auto& el : splitString(rest, "/")) {
    if (el.empty() || el == ".") continue;
    // Here ".." is refused, not resolved, so a caller's path cannot climb out of the share or its
    // fixed folder.
    if (el == ".." || RE2::PartialMatch(el, pat().badNameChars)) throw E("badName");
    els.push_back(el);
  }
  size_t first = 0;
  if (ref.fixed()) {
    ref.Share = ref.M.Share;
  } else if (!els.empty()) {
    ref.Share = els[0];
    first = 1;
  }
  for (size_t i = first; i < els.size(); i++) ref.Rel += (ref.Rel.empty() ? "" : "/") + els[i];
  return ref;
}

std::vector<std::string> smbShares(const Mount& m) {
  std::shared_ptr<smbConn> c = smbGet(m);
  std::vector<std::string> names;
  try {
    std::lock_guard lk(c->mu);
    // The session pointer is tested and used under the same lock, so it has to stay held until the
    // share names are read.
    if (!c->sess) throw E("smbNoConn");
    names = c->sess->shares();
  } catch (const std::exception& e) {
    throwSmbErr(e);
  }
  std::erase_if(names, [](const std::string& n) { return n.empty() || n.back() == '$'; });
  std::sort(names.begin(), names.end());
  return names;
}

Json smbList(const Device& d, const std::string& path) {
  const smbRef ref = parseSMBPath(d, path);
  std::vector<Item> folders, files;
  if (ref.atHost()) {
    for (auto& s : smbShares(ref.M)) {
      Item it;
      it.Name = s;
      it.Path = ref.child(s).vpath();
      it.Kind = "folder";
      folders.push_back(std::move(it));
    }
  } else {
    std::vector<smb::Entry> entries;
    smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) { entries = t.srv->readDir(t.share, ref.real()); });
    for (auto& e : entries) {
      if (hiddenName(e.name)) continue;
      // Folders and files have separate limits: past 1500 folders further ones are skipped, while
      // files are still taken up to 3000. Hidden names do not count, and the cut follows the order
      // the server sent, since sorting comes later.
      if (e.dir ? folders.size() >= size_t(kSmbListFolders) : files.size() >= size_t(kSmbListFiles)) continue;
      Item it;
      it.Name = e.name;
      it.Path = ref.child(e.name).vpath();
      it.MTime = localMinute(e.mtime);
      it.Doc = isDocName(e.name);
      if (e.dir) {
        it.Kind = "folder";
        folders.push_back(std::move(it));
      } else {
        it.Kind = kindOf(e.name);
        it.Size = e.size;
        files.push_back(std::move(it));
      }
    }
    auto byLower = [](const Item& a, const Item& b) { return toLowerSimple(a.Name) < toLowerSimple(b.Name); };
    std::stable_sort(folders.begin(), folders.end(), byLower);
    std::stable_sort(files.begin(), files.end(), byLower);
  }
  Json items = Json::array();
  for (auto& it : folders) items.push_back(toJson(it));
  for (auto& it : files) items.push_back(toJson(it));
  return {{"path", ref.vpath()}, {"name", ref.name()}, {"parent", ref.parent()}, {"items", std::move(items)},
          {"writable", !ref.atHost()}, {"noDl", false}, {"smb", true}};
}

smb::Info smbStat(const smbRef& ref) {
  smb::Info info;
  smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) { info = t.srv->stat(t.share, ref.real()); });
  return info;
}

std::string smbMkdir(const Device& d, const std::string& path, const std::string& name) {
  const smbRef ref = parseSMBPath(d, path);
  // At the server level a child would be a share, which cannot be created as a folder.
  if (ref.atHost()) throw E("badName");
  const smbRef c = ref.child(newItemName(name));
  smbDo(c.M, c.shareName(), [&](const SmbTree& t) { t.srv->mkdir(t.share, c.real()); });
  return c.vpath();
}

std::function<void()>& smbRenameCheckedHook() {
  static std::function<void()> f;
  return f;
}

std::string smbRename(const Device& d, const std::string& path, const std::string& newName) {
  const smbRef ref = parseSMBPath(d, path);
  if (ref.Rel.empty()) throw E("badName");
  const std::string n = newItemName(newName);
  smbRef target = ref;
  target.Rel = folderPart(ref.Rel).empty() ? n : folderPart(ref.Rel) + "/" + n;
  smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) {
    // An early look that reports a taken name before any reservation is made. The name can still
    // be taken after it, which is why the rename itself goes through renameNoReplace.
    if (smb::present(*t.srv, t.share, target.real())) throw E("exists");
    if (auto& hook = smbRenameCheckedHook()) hook();
    smb::renameNoReplace(*t.srv, t.share, ref.real(), target.real());
  });
  return target.vpath();
}

void smbDelete(const Device& d, const std::string& path) {
  const smbRef ref = parseSMBPath(d, path);
  // With an empty Rel, real() names the share root or the record's fixed folder, and removeAll
  // would be aimed at all of it.
  if (ref.Rel.empty()) throw E("protected");
  smbDo(ref.M, ref.shareName(), [&](const SmbTree& t) { t.srv->removeAll(t.share, ref.real()); });
}

}  // namespace th
