#pragma once
#include <optional>
#include <string>

#include "base/json.h"
#include "server/state.h"

// The self-destruct countdown as the API gates see it. The countdown feature itself is not
// in this build: an entry stored for a person key under "booms" counts as armed.
namespace th {

// The armed self-destruct of a person key, or nothing.
inline std::optional<Json> boomArmOf(const std::string& personKey) {
  if (personKey.empty()) return std::nullopt;
  auto s = LoadState();
  if (!s->Booms.is_object() || !s->Booms.contains(personKey) || !s->Booms[personKey].is_object())
    return std::nullopt;
  return s->Booms[personKey];
}

// The client's view of an armed countdown.
inline Json boomInfo(const Json& arm) { return arm; }

}  // namespace th
