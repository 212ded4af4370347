/*
 * Looks up the owner of the parent before chownTree runs, so a failed lookup changes nothing.
 */
#include "downloads/owner.h"

#include "host/hostfs.h"
#include "server/config.h"

namespace th {

void fixDownloadOwner(const std::string& parent, const std::string& path) {
  if (!dockerMode() || path.empty()) return;
  uid_t uid;
  gid_t gid;
  if (!ownerOf(parent, uid, gid) || uid == 0) return;
  chownTree(path, uid, gid);
}

}  // namespace th
