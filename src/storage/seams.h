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

// The player's drop folder (container mode only).
void startHPDrop();

// The parked pairing reply of the PC connection app for a nonce; none when nothing is parked.
std::optional<Json> pcbkClaim(const std::string& nonce);
// The destination folder of the player's drop folder; "" while there is none.
std::string qvDropDest();

}  // namespace th
