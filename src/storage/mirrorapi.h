#pragma once
#include <string>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// What the owner sees of the second copy: the status behind the storage page's card, choosing
// a destination, pausing, the admin home's warnings and the /rapi/admin/mirror routes.
namespace th {

// False in container mode and on a native NAS, where the second copy is the host's business.
bool mirrorAvailable();
// The status map of the card: "available", "cfg", "prog", then (when available) "need",
// "roots", "drives", and (with a destination) "connected", "destTotal", "destFree".
Json mirrorStatus();
// Chooses dest as the destination after the owner account's password; throws mirrorNA, the
// code of mirrorCheckDest, or the error of mirrorSetKey. Starts a pass in a new task.
void mirrorSet(const Device& d, const std::string& dest, const std::string& pass);
// Pauses (ending a running pass at its next check) or resumes. Never throws.
void mirrorOff(bool off);
// The admin home's warnings of the second copy (netWarn maps): at most one about the
// destination, then one "mirrorSkipRoot" per root the last pass left alone.
std::vector<Json> mirrorWarnings();
// A file can be created (and is removed again) in path.
bool mirrorWritable(const std::string& path);

void registerMirrorRoutes();

}  // namespace th
