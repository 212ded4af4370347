#pragma once
#include <string>

// Handing new files to the account that owns where they landed.
namespace th {

// In container mode, when the owner of `parent` (links followed) is not root, gives `path`
// and every file and folder below it that owner and group, folders mode 0775 and regular
// files 0664. No link is followed below `parent`: a link gets the owner itself and its
// target is left alone. Does nothing outside container mode; every failure is ignored.
void fixDownloadOwner(const std::string& parent, const std::string& path);

}  // namespace th
