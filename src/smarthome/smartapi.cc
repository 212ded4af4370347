/*
 * Answers the smart-home requests of the owner and of household users. Owner paths go through
 * smartAPI, which carries out the action, restarts the bridge if its accessories changed, and
 * replies with a fresh smartView. User paths go through userRoute and smartUserAPI, which offer
 * listing, switching and pressing, and reply with the shorter smartItems. Both sides refuse to
 * work in container mode. Views are built from a copy of the record, with smartSeenMu held while
 * the items are made.
 */
#include "smarthome/smartapi.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"
#include "smarthome/homekit.h"
#include "smarthome/irapi.h"
#include "smarthome/irremote.h"
#include "smarthome/smarthome.h"
#include "smarthome/smartscan.h"

namespace th {
namespace {

// A field of the wrong JSON type counts as absent.
std::optional<bool> optBool(const Json& body, const char* key) {
  // Absent is kept apart from false: without "bridge" in the body, setDevice leaves the flag
  // alone.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An empty string counts as present, so an empty name is refused by setDevice, not ignored.
std::optional<std::string> optStr(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Devices of the same name stay in the order they were added.
void sortByName(std::vector<SmartDev>& devs) {
  std::stable_sort(devs.begin(), devs.end(), [](const SmartDev& a, const SmartDev& b) { return a.Name < b.Name; });
}

// "12345678" as "123-45-678"; a stored code of another length is shown as it stands.
std::string dashedCode(const std::string& pin) {
  if (pin.size() != 8) return pin;
  return pin.substr(0, 3) + "-" + pin.substr(3, 2) + "-" + pin.substr(5);
}

// A hub's type is fixed. An appliance and a plug have separate lists: "tv" is accepted for the
// first and refused for the second, "fan" for both.
bool typeAccepted(const std::string& kind, const std::string& type) {
  static const std::vector<std::string> ir = {"ac", "fan", "tv", "light", "other"};
  static const std::vector<std::string> plug = {"outlet", "fan", "switch"};
  if (kind == "tuya") return false;
  const auto& allowed = kind == "ir" ? ir : plug;
  return std::find(allowed.begin(), allowed.end(), type) != allowed.end();
}

// /set: one field or more of a device changed in one state change; true when the bridge's
// accessories changed.
bool setDevice(const Json& body) {
  const std::string id = jstr(body, "id");
  const auto bridge = optBool(body, "bridge");
  const auto type = optStr(body, "type");
  auto name = optStr(body, "name");
  if (name) *name = trimSpace(*name);
  bool restart = false;
  smartMutate([&](SmartHome& h) {
    // Starts from false again should the callback run more than once.
    restart = false;
    SmartDev* d = nullptr;
    for (auto& x : h.Devices)
      if (x.ID == id) {
        d = &x;
        break;
      }
    if (!d) throw E("smartNone");
    if (bridge && *bridge != d->Bridge) {
      // Refused when the device has no way to be switched both on and off; switching Bridge off is
      // always allowed.
      if (*bridge && !smartBridgeable(*d)) throw E("irNoPower");
      d->Bridge = *bridge;
      restart = true;
    }
    // A type that does not suit the kind is ignored without an error, whereas a bad name throws.
    if (type && typeAccepted(d->Kind, *type) && *type != d->Type) {
      d->Type = *type;
      // Bridge already has its new value here, so a new type or name restarts the bridge only for
      // a device that is in it after this request.
      restart |= d->Bridge;
    }
    if (name) {
      // Counts characters, not bytes, so 32 Chinese characters still fit.
      if (name->empty() || runeCount(*name) > 32) throw E("smartBadName");
      if (*name != d->Name) {
        d->Name = *name;
        restart |= d->Bridge;
      }
    }
  });
  return restart;
}

Json scanRowsJson(const std::vector<ScanItem>& rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(toJson(r));
  return out;
}

using W = http::ResponseWriter;
using R = http::Request;

// Guests are turned away before anything else is checked. Listing accepts any method, while
// switching and pressing need POST.
void userRoute(W& w, R& r, const std::string& path, const Device& d) {
  if (d.Role == "guest") throw E("adminOnly");
  if (path != "/rapi/smart" && r.method != "POST") throw E("badMethod", "", 405);
  if (dockerMode()) throw E("smartStandalone");
  writeJSON(w, smartUserAPI(path, readBody(r), d));
}

}  // namespace

Json smartView() {
  // The record is copied out, so the view is put together after the state change has ended.
  SmartHome h;
  smartMutate([&](SmartHome& x) { h = x; });
  std::vector<SmartDev> devs = h.Devices;
  sortByName(devs);
  Json items = Json::array();
  {
    // smartItemLocked needs this lock. The block releases it before the bridge calls below, so it
    // is not held while they run.
    std::lock_guard l(smartSeenMu);
    for (auto& d : devs) items.push_back(smartItemLocked(d, h.Devices, true));
  }
  std::string err = hapLastError();
  bool paired = hapPaired();
  Json v = Json::object();
  v["available"] = true;
  v["paired"] = paired;
  v["pin"] = dashedCode(h.Pin);
  v["uri"] = hapSetupURI(h.Pin, h.SetupID);
  v["devices"] = std::move(items);
  v["error"] = err;
  v["tuyaId"] = h.TuyaID;
  return v;
}

// Hubs are left out of the list, but the full device list is still handed on to smartItemLocked.
Json smartItems() {
  SmartHome h = smartLoad();
  std::vector<SmartDev> devs;
  for (auto& d : h.Devices)
    if (d.Kind != "tuya") devs.push_back(d);
  sortByName(devs);
  Json items = Json::array();
  std::lock_guard l(smartSeenMu);
  for (auto& d : devs) items.push_back(smartItemLocked(d, h.Devices, false));
  return items;
}

int smartCount() {
  if (dockerMode()) return 0;
  // Read from the stored record as it stands: the status reply opens no keys and never fails
  // for a record it cannot read.
  auto s = LoadState();
  if (!s->Smart.is_object()) return 0;
  auto devs = s->Smart.find("devices");
  if (devs == s->Smart.end() || !devs->is_array()) return 0;
  int n = 0;
  // Counts by the same rule as smartItems: two plugs, one hub and one appliance give 3.
  for (auto& d : *devs) n += d.is_object() && jstr(d, "kind") != "tuya";
  return n;
}

Json smartAPI(const std::string& path, const Json& body) {
  if (dockerMode()) throw E("smartStandalone");
  if (path == "/rapi/admin/smart") return smartView();
  if (path == "/rapi/admin/smart/set") {
    // setDevice has finished its state change by now, as hapRestart must be called without the
    // State lock.
    if (setDevice(body)) hapRestart();
    return smartView();
  }
  if (path == "/rapi/admin/smart/scan") {
    smartRefresh();
    return smartView();
  }
  if (path == "/rapi/admin/smart/power") {
    smartPower(jstr(body, "id"), jbool(body, "on"));
    return smartView();
  }
  if (path == "/rapi/admin/smart/search") {
    Json items = scanRowsJson(smartScan());
    // The found rows are kept apart from the usual view, which goes under "smart".
    return Json{{"items", std::move(items)}, {"smart", smartView()}};
  }
  if (irRoute(path)) {
    auto reply = irAPI(path, body);
    // Without a reply of its own the route answers with the view alone; otherwise the view is
    // added to the reply, as for a new appliance: its "id" plus "smart".
    if (!reply) return smartView();
    (*reply)["smart"] = smartView();
    return *reply;
  }
  throw E("badAction");
}

Json smartUserAPI(const std::string& path, const Json& body, const Device& d) {
  if (dockerMode()) throw E("smartStandalone");
  if (path == "/rapi/smart/power") {
    const std::string id = jstr(body, "id");
    const bool on = jbool(body, "on");
    smartPower(id, on);
    // Logged only after smartPower returned without throwing. The device is looked up for its
    // name, and if it is gone by then no line is written.
    if (auto dev = smartFind(id)) logf("家電：%s %s「%s」", d.Name, on ? "打開" : "關閉", dev->Name);
  } else if (path == "/rapi/smart/press") {
    const std::string id = jstr(body, "id");
    std::string button = irPress(id, jstr(body, "btn"));
    if (auto dev = smartFind(id)) logf("家電：%s 按了「%s」的「%s」", d.Name, dev->Name, button);
  } else if (path != "/rapi/smart") {
    throw E("badAction");
  }
  return Json{{"items", smartItems()}};
}

void smartAdminRoute(W& w, R& r, const std::string& path) {
  // Checked before the body is read.
  if (dockerMode()) throw E("smartStandalone");
  writeJSON(w, smartAPI(path, readBody(r)));
}

void registerSmartRoutes() {
  apiRoute("/rapi/admin/smart", [](W& w, R& r, const Device&) { smartAdminRoute(w, r, "/rapi/admin/smart"); });
  // The lambda copies path, because the loop variable is gone by the time a request arrives.
  for (std::string path : {"/rapi/smart", "/rapi/smart/power", "/rapi/smart/press"})
    apiRoute(path, [path](W& w, R& r, const Device& d) { userRoute(w, r, path, d); });
}

}  // namespace th
