#pragma once
#include <functional>
#include <optional>
#include <string_view>

#include "household/records.h"
#include "server/state.h"

// Removing a device while keeping at least one admin device. The look-up, the caller's
// own check, the last-admin rule and the removal happen in one mutate, so removals that
// run at the same time can never take away every admin device.
namespace th {

// Removes every device with this ID. `check`, when given, runs under the state lock with
// the device found and may throw to refuse. Throws lastAdmin when the device is an admin
// device and no other admin device exists. Returns the removed device, or nothing when no
// device has this ID (then nothing is saved). Call outside mutate.
std::optional<Device> removeDeviceChecked(std::string_view id,
                                          const std::function<void(const State&, const Device&)>& check = {});

}  // namespace th
