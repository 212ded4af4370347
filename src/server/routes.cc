#include <mutex>

#include "server/api.h"

namespace th {

// Each subsystem's registration function; add one line per subsystem.
void registerHouseholdRoutes();  // household/space.h
void registerSharingRoutes();    // household/share.h
void registerInviteRoutes();     // household/invite.h
void registerPinRoutes();        // household/pin.h

void registerRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerHouseholdRoutes();
    registerSharingRoutes();
    registerInviteRoutes();
    registerPinRoutes();
  });
}

}  // namespace th
