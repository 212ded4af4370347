#include "vault/seams.h"

#include "server/seamnote.h"
#include "server/listen.h"

namespace th {

void vaultSweeper() { seamNote("vaultSweeper"); }

// No vault in this build: every reference is unknown.
void serveVaultIn(http::ResponseWriter& w, http::Request& r) {
  if (!isLocalRequest(r)) return http::error(w, "local only", 403);
  http::error(w, "gone", 404);
}

}  // namespace th
