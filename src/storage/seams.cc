#include "storage/seams.h"

#include "server/seamnote.h"
#include "server/errors.h"

namespace th {

std::string mirrorSaveSettings(const std::string&) { return "bad key"; }
void startHPDrop() { seamNote("startHPDrop"); }

Json thkFind() { return Json::array(); }

void mirrorRestore(const std::string&, const std::string&, bool) { throw E("noFile"); }

std::optional<Json> pcbkClaim(const std::string&) { return std::nullopt; }

std::vector<Json> mirrorWarnings() { return {}; }

std::string qvDropDest() { return ""; }


}  // namespace th
