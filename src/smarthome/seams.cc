#include "smarthome/seams.h"

#include "server/seamnote.h"

namespace th {

void smartWorker() { seamNote("smartWorker"); }

}  // namespace th
