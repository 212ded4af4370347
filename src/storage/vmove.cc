/*
 * Copies or moves one item: the checks come first, then a free name is chosen in the destination
 * folder, then copyTree runs between two vfs nodes. A move ends by removing the source through the
 * same node it was read from. When a move stays inside one share, a single rename takes the place
 * of copy and removal.
 */
#include "storage/vmove.h"

#include <optional>

#include "base/text.h"
#include "files/ops.h"
#include "files/paths.h"
#include "household/share.h"
#include "storage/smb/norename.h"
#include "storage/smbpath.h"
#include "storage/smbpool.h"
#include "storage/vfs.h"

namespace th {

namespace {

apiErr mappedErr(const std::exception& e) {
  try {
    throwSmbErr(e);
  } catch (const apiErr& a) {
    return a;
  }
}

// The share path a lies at b or below it.
bool atOrBelow(const std::string& a, const std::string& b) { return hasPrefix(a + "/", b + "/"); }

}  // namespace

std::string vMove(const Device& d, const std::string& src, const std::string& dst, bool copy) {
  std::optional<smbRef> sref;
  std::string lsrc, name;
  if (hasPrefix(src, "smb://")) {
    sref = parseSMBPath(d, src);
    if (sref->Rel.empty()) throw E("protected");
    name = sref->name();
  } else {
    // A copy only reads its source, so resolveFor is enough; a move also removes it and therefore
    // asks writableFor.
    lsrc = copy ? resolveFor(d, src) : writableFor(d, src);
    if (!copy && fsProtected(d, lsrc)) throw E("protected");
    if (noDownload(d, lsrc)) throw E("noDownload");
    name = baseName(lsrc);
  }
  const vfs node = sref ? smbV(*sref) : localV(lsrc, d);
  auto removeSource = [&](const std::string& target) {
    try {
      node.removeAll();
    } catch (const std::exception& e) {
      throw vMoveErr(mappedErr(e), target);
    }
  };

  if (hasPrefix(dst, "smb://")) {
    const smbRef folder = parseSMBPath(d, dst);
    if (folder.atHost()) throw E("badAction");
    const bool sameShare = sref && sref->M.ID == folder.M.ID && sref->shareName() == folder.shareName();
    if (sameShare && !copy) {
      // The path tested is the would-be new one: moving docs/a into docs gives docs/a, the source
      // itself, and into docs/a/b gives docs/a/b/a, below it. Both are refused.
      if (atOrBelow(folder.child(name).real(), sref->real())) throw E("moveInto");
      const smbRef target = folder.child(smbV(folder).freeName(name));
      try {
        smbDo(sref->M, sref->shareName(),
              [&](const SmbTree& t) { smb::renameNoReplace(*t.srv, t.share, sref->real(), target.real()); });
      } catch (const apiErr& e) {
        throw vMoveErr(e, target.vpath());
      }
      return target.vpath();
    }
    // A copy tests the folder alone, so docs/a can be copied into docs, beside itself under a free
    // name.
    if (sameShare && atOrBelow(folder.real(), sref->real())) throw E("moveInto");
    const smbRef target = folder.child(smbV(folder).freeName(name));
    copyTree(node, smbV(target));
    if (!copy) removeSource(target.vpath());
    return target.vpath();
  }

  const std::string dir = writableFor(d, dst);
  if (!isDir(dir)) throw E("noFolder");
  // On the paths as given and as they really are, so that a link into the source counts.
  if (!sref && (within(lsrc, dir) || within(realForm(lsrc), realForm(dir)))) throw E("moveInto");
  const std::string target = uniquePath(dir, name);
  copyTree(node, localV(target));
  if (!copy) removeSource(target);
  return target;
}

}  // namespace th
