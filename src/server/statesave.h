#pragma once

// The state store's save for a server about to go down with the machine (server/state.cc).
namespace th {

// Saves the record as it stands when it has been loaded; nothing when it never was. Throws
// as mutate's save does.
void saveStateIfLoaded();

}  // namespace th
