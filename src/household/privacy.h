#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// Folder privacy and per-person view settings.
//
// The persons' own folders (family folders) are private from the owner's devices unless
// the household rule adminSees is on or the person shared a part with "@owner". Persons'
// devices are never concerned: their reach is their folder and their shares.
//
// View filters (which kinds of files the browser shows per folder) and the shortcut folder
// live with the person: on Owner for admin devices, on the User for a device with a person,
// else on the Device itself.
namespace th {

constexpr size_t kShowMax = 2000;

// The folders of the persons, in list order, leaving out any that holds the owner root.
std::vector<std::string> familyFolders();
// True for an admin device when `path` lies in a family folder no share to "@owner" covers.
bool familyPrivate(const Device& d, std::string_view path);
// familyPrivate while adminSees is off.
bool privateFor(const Device& d, std::string_view path);

using PathTest = std::function<bool(std::string_view)>;
// The privateFor test fixed at the moment of the call, for walks over many paths: the
// returned function takes no lock and touches no disk.
PathTest privateChecker(const Device& d);

// The lower-case form walkers use to look paths up in skipFamilyDirs.
std::string lowerPath(std::string_view p);
// The family folders strictly inside `root`, lower-cased; empty while adminSees is on.
std::unordered_set<std::string> skipFamilyDirs(std::string_view root);
// While adminSees is on, for admin devices: one read-only root per existing person folder,
// {"name","path","kind":"member","perm":"ro","from"}; else an empty list.
Json memberRoots(const Device& d);

// "photo,video,doc,other" in this order, "all" for all four or any "all", "" for none known.
std::string normShow(std::string_view text);
std::map<std::string, std::string> personShows(const Device& d);
// Sets the filter of a folder (a blank filter clears it). badAction for an empty or long
// path, an unknown filter or a missing person record.
void setPersonShow(const Device& d, std::string_view path, std::string_view filter);

std::string personShortcutRaw(const Device& d);
// {"none":true}, {"path","name","set":true[,"missing":true]}, the default phone-backup
// folder {"path","name"}, or null.
Json personShortcut(const Device& d);
// "" (default), "-" (none) or a folder the device may reach (else its error or noFolder).
void setPersonShortcut(const Device& d, std::string_view path);

// /rapi/me/show and /rapi/me/shortcut.
void registerPrivacyRoutes();

}  // namespace th
