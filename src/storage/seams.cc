#include "storage/seams.h"

#include "server/seamnote.h"
#include "server/errors.h"

namespace th {

void startHPDrop() { seamNote("startHPDrop"); }

std::optional<Json> pcbkClaim(const std::string&) { return std::nullopt; }

std::string qvDropDest() { return ""; }


}  // namespace th
