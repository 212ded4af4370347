#pragma once
#include <string>

#include "storage/smb/client.h"

namespace th::smb {

// The item exists (stat succeeds); a failure other than not-found is thrown.
bool present(Server& srv, const std::string& share, const std::string& path);

// Renames inside a share without ever replacing an item: an existing target throws
// Error(Kind::exists). The library's own rename deletes an existing target and tries again;
// here a file's target name is first taken by an exclusive create, so that delete can only
// remove this reservation, and a folder's target is looked up just before the rename. A
// reservation left by a failed rename is removed.
void renameNoReplace(Server& srv, const std::string& share, const std::string& from, const std::string& to);

}  // namespace th::smb
