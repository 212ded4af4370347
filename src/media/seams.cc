/*
 * Two start-up calls that so far only note their own names.
 */
#include "media/seams.h"

#include "host/seams.h"

namespace th {

void pThumbWarmLoop() { seamNote("pThumbWarmLoop"); }
void demoInit() { seamNote("demoInit"); }

}  // namespace th
