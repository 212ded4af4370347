#include "storage/seams.h"

#include "host/seams.h"

namespace th {

void mirrorLoop() { seamNote("mirrorLoop"); }
void startHPDrop() { seamNote("startHPDrop"); }

}  // namespace th
