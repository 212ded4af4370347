#include "smarthome/seams.h"

#include "host/seams.h"

namespace th {

void smartWorker() { seamNote("smartWorker"); }

}  // namespace th
