#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/records.h"
#include "server/state.h"

// The storage base folder, the owner root and the household persons: folder rules, the
// life of a person record (with what goes with it) and the storage plan.
//
// Functions whose names end in Locked run inside mutate (the state lock held); the others
// read the state themselves and must be called outside mutate. Failures are apiErr.
namespace th {

// The stored base when it is an existing folder, else "".
std::string baseDir();
// The owner root when it is set and an existing folder, else "".
std::string ownerRoot();
// The caller's root: the owner root for admin devices, else the device's folder.
std::string userRoot(const Device& d);

// Lexical path rules (byte-exact, no disk access); within and samePath are in
// files/paths.h. cleanPath: repeated slashes, "." and ".." folded, no trailing slash
// ("" becomes ".").
std::string cleanPath(std::string_view p);
// An absolute path that cleanPath leaves as it is (no repeated slashes, "." or ".." elements,
// no trailing slash); no allocation, for the checks run on every entry of the index.
bool isCleanPath(std::string_view p);
bool overlaps(std::string_view a, std::string_view b);  // either lies within the other
// p lies within root and is not root itself.
bool strictlyInside(std::string_view root, std::string_view p);

// The entry names of a folder in byte order (none when it cannot be read).
std::vector<std::string> dirNamesSorted(const std::string& dir);

// Names equal under Unicode simple case folding, after trimming both.
bool sameName(std::string_view a, std::string_view b);

const User* findUser(const State& s, std::string_view id);
User* findUser(State& s, std::string_view id);
// Makes `d` a device of person `u`: its person, folder and upload right follow the person.
void givePerson(Device& d, const User& u);

// Throws noBase, outsideBase (param the base), isBase, overlapOwner (unless forOwner) or
// overlapUser (param the other person's name); persons with ID exceptID are skipped.
void checkSpaceLocked(const State& s, std::string_view folder, std::string_view exceptID, bool forOwner);
// A folder name made from a display name: forbidden characters become "_", trimmed of
// blanks and dots, "user" when nothing is left, at most 60 code points.
std::string safeFolderName(std::string_view name);
// base/<safe name>, else base/"<safe name> (2)" ... (99), the first that passes the
// folder check; else base/"<safe name>-<random>".
std::string chooseFolderLocked(const State& s, std::string_view name, std::string_view exceptID, bool forOwner);
// The owner's default folder name (reads the state: call outside mutate).
std::string ownerFolderName();
// A suggested base folder, or "".
std::string suggestBase();

// Copies the person's folder and upload right to its devices; when moved, devices whose
// folder changes lose their favourites.
void syncUserDevicesLocked(State& s, const User& u, bool moved);

// Sets the storage base (made on disk), re-choosing the owner root when the old one no
// longer fits; then makes the owner root and its category folders and logs.
void setBase(const std::string& path);
// Adds a person (folder chosen under the base when empty) and makes its folder.
User addUser(std::string_view name, std::string_view folder, bool canUpload);
// Changes a person from a request object with optional "folder", "canUpload", "name".
void setUser(std::string_view id, const Json& changes);
// Removes a person with its devices, invites, shares and network folders. Its folder and
// the records other features keep under its ID stay.
void removeUser(std::string_view id);
// The storage-plan object of the management page.
Json getPlan();

// Registers every household route of persons, accounts, language, theme and notices.
void registerHouseholdRoutes();

}  // namespace th
