#include "storage/pcbk.h"

#include <algorithm>
#include <array>

#include "ai/devstore.h"
#include "ai/pcfill.h"
#include "base/crypto.h"
#include "server/errors.h"
#include "server/state.h"

namespace th {

std::optional<Device> pcbkDevice(std::string_view key) {
  const size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return std::nullopt;
  const std::string_view id = key.substr(0, dot);
  const std::string h = hashSecret(key.substr(dot + 1));
  StatePtr s = LoadState();
  for (const Device& d : s->Devices)
    if (d.ID == id && !d.PcKey.empty() && d.PcKey.size() == h.size() && ctEqual(d.PcKey, h)) return d;
  return std::nullopt;
}

std::string pcbkBy(std::string_view by) {
  const size_t colon = by.find(':');
  std::string label = by.substr(0, colon) == "windows" ? "windows" : "mac";
  if (colon != std::string_view::npos)
    if (std::string m = capModelClean(by.substr(colon + 1)); !m.empty()) label += ":" + m;
  return label;
}

bool pcbkAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d, bool pcKeyCall) {
  if (r.method != "POST") throw E("badMethod", "", 405);
  static constexpr std::array<std::string_view, 4> kAiRoutes = {"/rapi/pcbk/aiq", "/rapi/pcbk/aiimg",
                                                                 "/rapi/pcbk/aiset", "/rapi/pcbk/aitext"};
  if (pcKeyCall && std::find(kAiRoutes.begin(), kAiRoutes.end(), path) != kAiRoutes.end()) {
    aiFillAPI(w, r, path, Device(d));
    return true;
  }
  return false;
}

}  // namespace th
