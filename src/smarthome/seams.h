#pragma once
#include <string>

// The HomeKit bridge as the smart-home code calls it. Until it is built it does nothing
// (the calls are noted).
namespace th {

void hapRestart();
// Tells HomeKit controllers the device's new state.
void hapReflect(const std::string& id, bool on);

}  // namespace th
