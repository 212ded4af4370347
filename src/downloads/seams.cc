#include "downloads/seams.h"

#include "host/seams.h"

namespace th {

void apkRestore() { seamNote("apkRestore"); }
void socialUpdater() { seamNote("socialUpdater"); }

}  // namespace th
