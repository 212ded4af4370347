/*
 * Notes each HomeKit bridge call by name and does nothing else.
 */
#include "smarthome/seams.h"

#include "server/seamnote.h"

namespace th {

void hapRestart() { seamNote("hapRestart"); }
void hapReflect(const std::string&, bool) { seamNote("hapReflect"); }

}  // namespace th
