#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "household/records.h"

// The household reset. A request writes reset-pending.json and restarts the server; the
// next start carries the plan out before anything else loads: the plan's folders go (each
// checked again against the household on disk), then every entry of the data folder but
// the launcher, the payloads and the log. The household starts over with the first-run setup.
namespace th {

// reset-pending.json.
struct resetPlan {
  std::string Mode;                  // "settings" or "all"
  std::vector<std::string> Folders;  // mode "all": folders deleted with everything inside
  std::string By;                    // the name of the admin device that asked
  template <class V> void visit(V& v) {
    v("mode", Mode); v("folders", Folders, kOmitEmpty); v("by", By);
  }
};

// What a reset leaves in the data folder: "bin", "app" and "tarnhold.log" in any letter case.
bool resetKeeps(std::string_view name);

// What a full reset may delete, from the state's folders: the owner's root, each person's
// folder, then the base folder's ".tarnhold-" entries in name order; only those inside the
// base, not the base itself, not holding the data folder, each once (letter case ignored).
struct ResetSource {
  std::string base, ownerRoot, dataDir;
  std::vector<std::string> persons;
};
std::vector<std::string> resetFoldersOf(const ResetSource& src);
// The same for the household as the state holds it now.
std::vector<std::string> resetFolders();

// Why `folder` may not be deleted by a reset of the household whose base folder is `base`
// ("" when it may): the lexical rules of resetFoldersOf, then the same for the path with
// its links resolved (up to the last element, which is never followed).
std::string resetRefusal(const std::string& folder, const std::string& base, const std::string& dataDir);

// Checks and writes the plan, logs it and restarts. Throws adminOnly, badAction,
// resetAllDocker, the PIN errors, or the failed write.
void requestReset(const Device& d, const std::string& mode, const std::string& pin);

// Carries out reset-pending.json when there is one; the very first step of the server start.
void applyPendingReset();

// /rapi/admin/reset and /rapi/admin/reset/preview.
void registerResetRoutes();

}  // namespace th
