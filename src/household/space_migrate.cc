#include "server/state.h"

namespace th {

// Persons migration; filled in with the storage-base rules.
bool migrateUsersLocked(State&) { return false; }

}  // namespace th
