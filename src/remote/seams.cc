#include "remote/seams.h"

#include "host/seams.h"

namespace th {

void p2pWorker() { seamNote("p2pWorker"); }
void startHPProxy() { seamNote("startHPProxy"); }

}  // namespace th
