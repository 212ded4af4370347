#include "files/seams.h"

#include "host/seams.h"

namespace th {

void indexer() { seamNote("indexer"); }

}  // namespace th
