#include <mutex>

#include "server/api.h"

namespace th {

// Each subsystem's registration function; add one line per subsystem.
void registerHouseholdRoutes();  // household/space.h
void registerSharingRoutes();    // household/share.h

void registerRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerHouseholdRoutes();
    registerSharingRoutes();
  });
}

}  // namespace th
