/*
 * Works out which folder below a root belongs to a phone backup, a shared album or a PC backup.
 * Lookups try the known names on disk first and fall back to a name in the root's language, so a
 * later change of language does not split a backup over two folders. Phone backups and shared
 * albums lie inside a photo folder, PC backups directly below the root.
 */
#include "files/bkdirs.h"

#include <cstdio>
#include <ctime>

#include <array>
#include <string_view>

#include "base/fs.h"
#include "server/config.h"
#include "server/lang.h"

namespace th {

namespace {

using Names = std::array<std::string_view, 3>;  // zh-TW, en, ja
constexpr Names kIPhone = {"iPhone 備份", "iPhone Backup", "iPhone バックアップ"};
constexpr Names kAndroid = {"Android 備份", "Android Backup", "Android バックアップ"};
constexpr Names kShared = {"共享相簿", "Shared Albums", "共有アルバム"};
constexpr Names kPC = {"電腦備份", "Computer Backup", "パソコンバックアップ"};

std::string_view inLang(const Names& n, const std::string& lang) { return byLang(lang, n[0], n[1], n[2]); }

const MediaCategory& photoCategory() {
  for (auto& c : mediaCategories())
    if (c.kind == "photo") return c;
  // Stands in when no category has the kind "photo"; the list must not be empty, as front() would
  // then be undefined.
  return mediaCategories().front();
}

}  // namespace

std::string phonePlat(const http::Request& r) {
  return r.header.get("User-Agent").find("Android") != std::string::npos ? "android" : "iphone";
}

std::string photoDirFor(const std::string& root, const std::string& lang) {
  const MediaCategory& c = photoCategory();
  for (auto& k : c.known)
    if (isDirPath(joinPath(root, k))) return joinPath(root, k);
  return joinPath(root, byLang(lang, c.zh, c.en, c.ja));
}

std::string phoneBackupExisting(const std::string& root, const std::string& plat) {
  // An unknown platform finds nothing, whereas phoneBackupDir goes on to give it the iPhone name.
  if (plat != "iphone" && plat != "android") return "";
  const Names& names = plat == "android" ? kAndroid : kIPhone;
  // A photo folder without a backup does not end the search: one in a later photo folder is still
  // found.
  for (auto& k : photoCategory().known) {
    std::string photos = joinPath(root, k);
    if (!isDirPath(photos)) continue;
    for (auto& n : names)
      if (isDirPath(joinPath(photos, n))) return joinPath(photos, n);
  }
  return "";
}

std::string phoneBackupDir(const std::string& root, const std::string& plat) {
  std::string found = phoneBackupExisting(root, plat);
  if (!found.empty()) return found;
  const std::string lang = langForPath(root);
  return joinPath(photoDirFor(root, lang), inLang(plat == "android" ? kAndroid : kIPhone, lang));
}

std::string sharedAlbumDir(const std::string& root) {
  for (auto& k : photoCategory().known)
    for (auto& n : kShared)
      if (isDirPath(joinPath(joinPath(root, k), n))) return joinPath(joinPath(root, k), n);
  const std::string lang = langForPath(root);
  return joinPath(photoDirFor(root, lang), inLang(kShared, lang));
}

std::string pcbkDir(const std::string& root) {
  for (auto& n : kPC)
    if (isDirPath(joinPath(root, n))) return joinPath(root, n);
  return joinPath(root, inLang(kPC, langForPath(root)));
}

std::string bkMonth(int64_t t) {
  time_t tt = t;
  struct tm tm {};
  // The month follows the server's zone: 23:30 UTC on 31 January is already February at UTC+8.
  localtime_r(&tt, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  return buf;
}

}  // namespace th
