#include "vault/seams.h"

#include "host/seams.h"

namespace th {

void vaultSweeper() { seamNote("vaultSweeper"); }

}  // namespace th
