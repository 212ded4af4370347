#pragma once
#include "base/http/http.h"

// Start-up services of the encrypted vault that the server start calls.
namespace th {

// Starts the vault session sweeper.
void vaultSweeper();
// Answers /vaultin/<ref> for this machine's own media tools; local requests only.
void serveVaultIn(http::ResponseWriter& w, http::Request& r);

// A person's open vault session. An HLS session of a vault video holds a reference to the
// one that owns its segment key; the media code reads nothing of it.
struct vSess;

}  // namespace th
