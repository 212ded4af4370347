#pragma once
#include <cstdint>
#include <string>

#include "base/http/http.h"

// The well-known folders that phone backups, a phone's shared albums and PC backups are
// written into inside a root. An existing folder is found under any language's name
// (zh-TW, en, ja in that order); a new one is named in the root's language. Nothing is
// created here.
namespace th {

// "android" when the User-Agent contains "Android", else "iphone".
std::string phonePlat(const http::Request& r);
// The first existing photo folder of root, else the default photo folder of the language.
std::string photoDirFor(const std::string& root, const std::string& lang);
// An existing phone-backup folder of the platform below any existing photo folder, or "".
std::string phoneBackupExisting(const std::string& root, const std::string& plat);
std::string phoneBackupDir(const std::string& root, const std::string& plat);
std::string sharedAlbumDir(const std::string& root);
std::string pcbkDir(const std::string& root);
// "YYYY-MM" of a Unix time in the local time zone: the month folder of a phone backup.
std::string bkMonth(int64_t t);

}  // namespace th
