#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/records.h"
#include "server/state.h"

// Shares between persons: a folder or file of one person made visible to another,
// read-only or writable, optionally without downloads. The records live in State.Shares;
// at most one share per recipient and path.
//
// Readers take one state snapshot each; functions ending in Locked run inside mutate.
// Failures are apiErr.
namespace th {

// The client's view of a share.
struct PubShare {
  std::string ID, Path, Name, Kind, From, FromName, To, ToName, Perm;
  bool NoDL = false;
  template <class V> void visit(V& v) {
    v("id", ID); v("path", Path); v("name", Name); v("kind", Kind); v("from", From); v("fromName", FromName);
    v("to", To); v("toName", ToName); v("perm", Perm); v("noDl", NoDL);
  }
};

// The share addressed to the device's person that covers `path` (a cleaned absolute path):
// the first covering one in list order, replaced by a later covering "rw" share while the
// chosen one is not "rw".
std::optional<Share> shareFor(const Device& d, std::string_view path);
// Whether the device may not download `path`: never inside its own root (the owner root
// for admin devices, else its folder); otherwise only when every covering share to its
// person carries the no-download flag (and there is at least one).
bool noDownload(const Device& d, std::string_view path);
// Whether `path` is exactly the path of a share addressed to the device's person.
bool isShareRoot(const Device& d, std::string_view path);

// Display name of a person key: the owner root's last element (or "本人") for "@owner"
// and "", the person's name for an ID, "" for an unknown ID.
std::string userName(const State& s, std::string_view key);
PubShare pubShare(const State& s, const Share& sh);

// Adds a share, or updates perm and flag of the one with the same recipient and path.
// Perm is "rw" only when exactly "rw" is asked. A new share is announced to its recipient.
Share addShare(const Device& d, std::string_view path, std::string_view to, std::string_view perm, bool noDl);
// Admins remove any share; others only one they made or received (else adminOnly).
void removeShare(const Device& d, std::string_view id);

// Shares made by the device's person (every share for admins), filtered to `path` when given.
std::vector<PubShare> sharesOf(const Device& d, std::string_view path = {});
// Shares addressed to the device's person whose paths exist on disk, in list order.
std::vector<Share> sharesToMe(const Device& d);
std::vector<PubShare> sharedWithMe(const Device& d);
// The persons the device may share to: [{"id","name"}...], "@owner" first for non-admins.
Json shareTargets(const Device& d);

// Drops every share made by or addressed to the person.
void sharesOfUserRemovedLocked(State& s, std::string_view id);
// Upkeep after the file operations: a rename or move carries shares along (shares that
// come to coincide are merged, "rw" winning); a delete removes the shares inside.
// A failure to save is thrown (the record stays as it was).
void sharesMoved(std::string_view oldPath, std::string_view newPath);
void sharesDeleted(std::string_view path);
// The same edits on a record in hand (used by the two above).
void sharesMovedLocked(State& s, std::string_view oldPath, std::string_view newPath);
void sharesDeletedLocked(State& s, std::string_view path);

// The relative folder path an upload carries, as a list of checked names (badName).
std::vector<std::string> cleanRel(std::string_view rel);

// /rapi/share/add, /rapi/share/remove, /rapi/share/list, /rapi/share/mine.
void registerShareRoutes();
// The share routes with those of folder privacy, view settings and household rules, and
// the share and privacy rules the path checks consult.
void registerSharingRoutes();

}  // namespace th
