/*
 * Removes a device in one state change, and afterwards, outside that change, asks the saved state
 * whether the peer's remote grant is still needed.
 */
#include "household/devremove.h"

#include <algorithm>

#include "remote/seams.h"
#include "server/errors.h"

namespace th {
namespace {
// Thrown inside the mutate callback to abandon the change when no ID matches; it is caught below
// and does not reach the caller.
struct NoneMatched {};
}  // namespace

std::optional<Device> removeDeviceChecked(std::string_view id,
                                          const std::function<void(const State&, const Device&)>& check) {
  std::optional<Device> gone;
  try {
    mutate([&](State& s) {
      auto it = std::find_if(s.Devices.rbegin(), s.Devices.rend(), [&](const Device& d) { return d.ID == id; });
      if (it == s.Devices.rend()) throw NoneMatched{};
      if (check) check(s, *it);
      // The count includes the device found, so a result of 1 means it is the last admin.
      if (it->isAdmin() &&
          std::count_if(s.Devices.begin(), s.Devices.end(), [](const Device& d) { return d.isAdmin(); }) < 2)
        throw E("lastAdmin");
      gone = *it;
      std::erase_if(s.Devices, [&](const Device& d) { return d.ID == id; });
    });
  } catch (const NoneMatched&) {
    return std::nullopt;
  }
  // The phone peer bound to the device loses its grant once no device carries it.
  if (!gone->P2PPeer.empty()) {
    StatePtr s = LoadState();
    bool still = std::any_of(s->Devices.begin(), s->Devices.end(),
                             [&](const Device& d) { return d.P2PPeer == gone->P2PPeer; });
    if (!still) p2pRevoke(gone->P2PPeer);
  }
  return gone;
}

}  // namespace th
