#include "ai/seams.h"

#include "host/seams.h"

namespace th {

void houseWorker() { seamNote("houseWorker"); }
void nasAIWorker() { seamNote("nasAIWorker"); }
void notePublicAccess(const std::string&, const std::string&) {}
void aiWipeStoredKeys() { seamNote("aiWipeStoredKeys"); }

}  // namespace th
