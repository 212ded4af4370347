/*
 * Passes its own name to seamNote and does nothing else.
 */
#include "files/seams.h"

#include "host/seams.h"

namespace th {

void trashSweeper() { seamNote("trashSweeper"); }

}  // namespace th
