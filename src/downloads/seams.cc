#include "downloads/seams.h"

#include "server/seamnote.h"

namespace th {

void apkRestore() { seamNote("apkRestore"); }
void socialUpdater() { seamNote("socialUpdater"); }

}  // namespace th
