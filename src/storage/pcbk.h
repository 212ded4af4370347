#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "household/records.h"

// The PC client's key and the routes it reaches under /rapi/pcbk/. A PC acts as the browser
// device that paired it: its key "<device ID>.<secret>" is checked against that device's
// PcKey (the hash of the secret).
namespace th {

// A copy of the device whose non-empty PcKey is the hash of the key's secret; none for a key
// without a device ID or a secret, or one that matches nothing. Reads the state.
std::optional<Device> pcbkDevice(std::string_view key);

// The PC writer label for the client's "kind:model": "windows" when the kind is "windows",
// else "mac"; then ":" and the cleaned model when that is not empty.
std::string pcbkBy(std::string_view by);

// The /rapi/pcbk/ routes after the router's gates: POST only (else badMethod, 405); with the
// PC key, the caption work routes aiq, aiimg, aiset and aitext. False for a route this build
// does not serve (the router answers it as not found).
bool pcbkAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d, bool pcKeyCall);

}  // namespace th
