#include "files/seams.h"

#include "host/seams.h"

namespace th {

void trashSweeper() { seamNote("trashSweeper"); }
void indexer() { seamNote("indexer"); }

}  // namespace th
