#include "storage/seams.h"

#include "server/seamnote.h"
#include "server/errors.h"
#include "server/listen.h"

namespace th {

void mirrorLoop() { seamNote("mirrorLoop"); }
void startHPDrop() { seamNote("startHPDrop"); }

// No network folders in this build: no link is valid.
void serveSMBIn(http::ResponseWriter& w, http::Request& r) {
  if (!isLocalRequest(r)) return http::error(w, "local only", 403);
  http::error(w, "gone", 404);
}

Json thkFind() { return Json::array(); }

void mirrorRestore(const std::string&, const std::string&, bool) { throw E("noFile"); }

std::optional<Json> pcbkClaim(const std::string&) { return std::nullopt; }


}  // namespace th
