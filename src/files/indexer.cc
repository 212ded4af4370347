#include "files/indexer.h"

namespace th {

// The walk over the roots comes with the indexer; until then a pass finds nothing new.
void idxUpdate() {}
bool idxIndexing() { return false; }
int64_t idxLastPassEnd() { return 0; }

}  // namespace th
