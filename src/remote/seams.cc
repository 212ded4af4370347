#include "remote/seams.h"

#include "host/seams.h"

namespace th {

void p2pWorker() { seamNote("p2pWorker"); }
void startHPProxy() { seamNote("startHPProxy"); }
void p2pRevoke(const std::string&) {}

}  // namespace th
