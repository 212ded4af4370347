#pragma once
#include <string>

#include "household/records.h"

// Creating folders, renaming, moving and deleting (into the trash) within the caller's
// write right. Protected items (trash folders, the base, the owner's and persons' roots,
// file-system roots, a member's share roots, and the program's own ".tarnhold-" files) are
// never renamed, moved or deleted. Shares follow a rename or move and go with a delete.
// Failures are apiErr.
namespace th {

// Whether the operations refuse to rename, move or delete p for this device.
bool fsProtected(const Device& d, const std::string& p);

// `parent` empty means the caller's root (noRootYet when it has none).
std::string fsMkdir(const Device& d, const std::string& parent, const std::string& name);
std::string fsRename(const Device& d, const std::string& path, const std::string& name);
std::string fsMove(const Device& d, const std::string& path, const std::string& dest);
void fsDelete(const Device& d, const std::string& path);

// /rapi/fs/mkdir, /rapi/fs/rename, /rapi/fs/move, /rapi/fs/delete.
void registerOpsRoutes();

}  // namespace th
