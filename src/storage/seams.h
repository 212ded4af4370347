#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "storage/mirror.h"  // mirrorLoop, the mirror scheduler

// Start-up services of network folders, pc backup and mirror that the server start calls. Until they are built they
// only note that they were called.
namespace th {

// Writes the encrypted settings backup "tarnhold-settings.thk" into the second-copy folder;
// "" when written, else the reason. Until it is built it always fails with "bad key".
std::string mirrorSaveSettings(const std::string& folder);
// The player's drop folder (container mode only).
void startHPDrop();

// The settings-backup files found on this machine's disks, each {path, time}.
Json thkFind();
// Restores the data folder from a settings-backup file and restarts; throws apiErr. Without the
// second copy no file can be found, so every restore fails with noFile.
void mirrorRestore(const std::string& path, const std::string& pass, bool useBackup);
// The parked pairing reply of the PC connection app for a nonce; none when nothing is parked.
std::optional<Json> pcbkClaim(const std::string& nonce);
// The network warnings of the second copy ("mirrorNone", "mirrorPaused", ...); none until the
// mirror is built.
std::vector<Json> mirrorWarnings();
// The destination folder of the player's drop folder; "" while there is none.
std::string qvDropDest();

}  // namespace th
