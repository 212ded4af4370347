#include "files/routes.h"

#include "files/roots.h"

namespace th {

void registerFileRoutes() { registerRootRoutes(); }

}  // namespace th
