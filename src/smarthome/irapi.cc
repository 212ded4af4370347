/*
 * Handles the owner's infrared requests: irAPI picks the handler by path, and each handler reads
 * its fields from the JSON body and changes the smart-home record through smartMutate. Slow work,
 * such as listening for beacons, fetching keys, asking devices or waiting for a code, happens
 * outside those callbacks, so a device found earlier is looked up again by id inside them. A
 * refused request leaves by throwing E with an error name. Where the bridge's accessories may have
 * changed, the callback sets a restart flag and hapRestart runs after the callback has returned.
 */
#include "smarthome/irapi.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/timescale.h"
#include "smarthome/homekit.h"
#include "smarthome/irremote.h"
#include "smarthome/smarthome.h"
#include "smarthome/tuya_beacon.h"
#include "smarthome/tuya_cloud.h"

namespace th {
namespace {

using std::chrono::seconds;

// Must hold the same paths that irAPI compares against: smartAPI asks irRoute first, so a path
// absent here ends in badAction there.
constexpr std::array<std::string_view, 6> kRoutes = {"/rapi/admin/smart/del",   "/rapi/admin/smart/tuya",
                                                     "/rapi/admin/smart/irdev", "/rapi/admin/smart/learn",
                                                     "/rapi/admin/smart/press", "/rapi/admin/smart/btndel"};

// A text field, trimmed; a missing value or one that is no JSON string is "".
std::string text(const Json& body, const char* key) { return trimSpace(jstr(body, key)); }

// The pointer goes into h.Devices, so adding or erasing a device makes it invalid.
SmartDev* findIn(SmartHome& h, const std::string& id) {
  for (auto& d : h.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

// An empty list becomes JSON null, not [].
Json namesOrNull(const std::vector<std::string>& names) { return names.empty() ? Json() : Json(names); }

// Matches two sources by device id: beacons give address and version, the cloud gives key, name
// and category. A beacon without a cloud key is passed over; one with a key ends up in linked or
// skipped.
Json linkTuya(const Json& body) {
  const std::string accessID = text(body, "accessId");
  std::string secret = text(body, "secret");
  if (accessID.empty() || secret.empty()) throw E("tuyaAuth");

  std::vector<tuyaBeacon> beacons = tuyaBeacons(scaled(seconds(7)));
  if (beacons.empty()) throw E("tuyaNone");
  std::vector<std::string> ids;
  for (auto& b : beacons) ids.push_back(b.ID);
  auto keys = tuyaFetchKeys(accessID, std::move(secret), ids);

  smartMutate([&](SmartHome& h) { h.TuyaID = accessID; });

  // tuyaIsIR may query the device over the network, so the verdicts are gathered before the state
  // change. isHub runs parallel to beacons by index.
  std::vector<bool> isHub(beacons.size(), false);
  for (size_t i = 0; i < beacons.size(); i++) {
    auto k = keys.find(beacons[i].ID);
    if (k == keys.end()) continue;
    const tuyaBeacon& b = beacons[i];
    const tuyaCloudDev& c = k->second;
    isHub[i] = tuyaIsIR(b.ID, b.IP, b.Version, b.ProductKey, c.Key, c.Name, c.Category, c.Product);
    logf("Tuya 設備「%s」：類別 %s、產品 %s、紅外線遙控器 %v", c.Name, c.Category, c.Product, bool(isHub[i]));
  }

  std::vector<std::string> linked, skipped;
  std::vector<SmartDev> probe;
  smartMutate([&](SmartHome& h) {
    // Starting from empty lists keeps the reply right even if the callback runs more than once.
    linked.clear();
    skipped.clear();
    probe.clear();
    for (size_t i = 0; i < beacons.size(); i++) {
      auto k = keys.find(beacons[i].ID);
      if (k == keys.end()) continue;
      const tuyaBeacon& b = beacons[i];
      const tuyaCloudDev& c = k->second;
      if (!isHub[i]) {
        skipped.push_back(c.Name);
        continue;
      }
      SmartDev* d = nullptr;
      for (auto& x : h.Devices)
        if (x.ID == b.ID) d = &x;
      if (!d) {
        // The number is raised first and then used: with NextAid at 1, the first device gets Aid
        // 2.
        h.NextAid++;
        SmartDev n;
        n.ID = b.ID;
        n.Kind = "tuya";
        n.Type = "irhub";
        n.Aid = h.NextAid;
        n.Name = c.Name;
        h.Devices.push_back(std::move(n));
        // Taken after push_back, which may move the whole vector.
        d = &h.Devices.back();
      }
      // A device linked before keeps its name; key, address, version and model are refreshed
      // below.
      if (d->Name.empty()) d->Name = "IR";
      d->Key = c.Key;
      d->IP = b.IP;
      d->Ver = b.Version;
      d->Model = c.Product.empty() ? c.Category : c.Product;
      linked.push_back(d->Name);
      probe.push_back(*d);
    }
  });
  // Works on copies after the state change, because tuyaProbe calls smartMutate itself.
  for (auto& hub : probe) tuyaProbe(hub);
  logf("智慧家庭：連結 Tuya，找到 %d 台、接上 %d 台紅外線遙控器", beacons.size(), linked.size());
  // Both lists are empty when no beacon's id had a key from the cloud.
  if (linked.empty() && skipped.empty()) throw E("tuyaNoDev");
  return Json{{"linked", namesOrNull(linked)}, {"skipped", namesOrNull(skipped)}};
}

Json addAppliance(const Json& body) {
  const std::string name = text(body, "name"), hubID = text(body, "hub");
  if (name.empty() || runeCount(name) > 32) throw E("smartBadName");
  std::string type = text(body, "type");
  static const std::vector<std::string> types = {"ac", "fan", "tv", "light", "other"};
  if (std::find(types.begin(), types.end(), type) == types.end()) type = "other";
  std::string id;
  smartMutate([&](SmartHome& h) {
    // Checked in the same state change that adds the appliance, so the hub cannot vanish in
    // between.
    const SmartDev* hub = findIn(h, hubID);
    if (!hub || hub->Kind != "tuya") throw E("irNoHub");
    h.NextAid++;
    SmartDev d;
    d.ID = "ir-" + std::to_string(h.NextAid);
    d.Kind = "ir";
    d.Model = "IR";
    d.Hub = hubID;
    d.Name = name;
    d.Type = type;
    d.Aid = h.NextAid;
    id = d.ID;
    h.Devices.push_back(std::move(d));
  });
  return Json{{"id", id}};
}

Json learnButton(const Json& body) {
  const std::string name = text(body, "name"), id = text(body, "id");
  if (name.empty() || runeCount(name) > 16) throw E("irBadBtn");
  std::string role = text(body, "role");
  // Any other role is treated as none: the button can be pressed but does not switch the on state.
  if (role != "on" && role != "off" && role != "power") role.clear();
  auto dev = smartFind(id);
  if (!dev || dev->Kind != "ir") throw E("smartNone");
  SmartDev hub = irHub(*dev);

  IRLearned got;
  {
    // Does not wait for the lock: while another send or learn runs, the request fails at once with
    // irBusy. The block frees irMu before the record is changed.
    std::unique_lock busy(irMu, std::try_to_lock);
    if (!busy.owns_lock()) throw E("irBusy");
    try {
      got = tuyaIRLearn(hub.IP, hub.ID, hub.Key, scaled(seconds(30)));
    } catch (const apiErr&) {
      throw;
    } catch (const std::exception& e) {
      logf("紅外線學習失敗（%s）：%v", hub.Name, e.what());
      throw E("smartOffline", hub.Name);
    }
  }
  smartSeenNow(hub.ID);
  const std::string fmt = got.dp == "202" ? "new" : "old";

  bool restart = false;
  std::string applianceName;
  smartMutate([&](SmartHome& h) {
    for (auto& d : h.Devices)
      if (d.ID == hub.ID && d.Kind == "tuya") d.IRMode = fmt;
    // Learning can take 30 s, and the appliance may have been deleted meanwhile.
    SmartDev* d = findIn(h, id);
    if (!d) throw E("smartNone");
    const bool before = smartBridgeable(*d);
    // A role belongs to one button per appliance: learning a second "on" leaves the first one in
    // place without a role.
    if (!role.empty())
      for (auto& b : d->Buttons)
        if (b.Role == role) b.Role.clear();
    d->Buttons.push_back(IRBtn{randFrom("abcdefghjkmnpqrstuvwxyz23456789", 8), name, role, got.code, fmt, Json()});
    restart = d->Bridge && smartBridgeable(*d) != before;
    applianceName = d->Name;
  });
  // hapRestart takes the State lock itself, so it must wait until smartMutate has returned.
  if (restart) hapRestart();
  logf("智慧家庭：「%s」學會了「%s」", applianceName, name);
  return Json{{"ok", true}};
}

void deleteButton(const Json& body) {
  const std::string id = text(body, "id"), btn = text(body, "btn");
  bool restart = false;
  smartMutate([&](SmartHome& h) {
    SmartDev* d = findIn(h, id);
    if (!d) throw E("smartNone");
    std::erase_if(d->Buttons, [&](const IRBtn& b) { return b.ID == btn; });
    // An appliance that can no longer be switched both ways leaves the bridge. With one "on" and
    // one "off" button, deleting "off" leaves no off action, so Bridge is cleared.
    restart = d->Bridge && !smartBridgeable(*d);
    if (restart) d->Bridge = false;
  });
  if (restart) hapRestart();
}

void deleteDevice(const Json& body) {
  const std::string id = text(body, "id");
  bool restart = false;
  smartMutate([&](SmartHome& h) {
    auto it = std::find_if(h.Devices.begin(), h.Devices.end(), [&](const SmartDev& d) { return d.ID == id; });
    // Plugs of kind "dohome" cannot be deleted here and are answered as if unknown.
    if (it == h.Devices.end() || it->Kind == "dohome") throw E("smartNone");
    // Read before the erase, which makes the iterator invalid.
    restart = it->Bridge;
    h.Devices.erase(it);
    // A hub cannot be deleted while an appliance still names it.
    for (auto& d : h.Devices)
      if (d.Kind == "ir" && d.Hub == id) throw E("irHubUsed");
  });
  if (restart) hapRestart();
}

}  // namespace

bool irRoute(std::string_view path) { return std::find(kRoutes.begin(), kRoutes.end(), path) != kRoutes.end(); }

std::optional<Json> irAPI(const std::string& path, const Json& body) {
  if (path == "/rapi/admin/smart/tuya") return linkTuya(body);
  if (path == "/rapi/admin/smart/irdev") return addAppliance(body);
  if (path == "/rapi/admin/smart/learn") return learnButton(body);
  if (path == "/rapi/admin/smart/press") {
    irPress(text(body, "id"), text(body, "btn"));
    return std::nullopt;
  }
  if (path == "/rapi/admin/smart/btndel") {
    deleteButton(body);
    return std::nullopt;
  }
  if (path == "/rapi/admin/smart/del") {
    deleteDevice(body);
    return std::nullopt;
  }
  throw E("badAction");
}

}  // namespace th
