#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "smarthome/model.h"

// Infrared appliances driven through Tuya hubs: learning and sending codes, switching by
// buttons, keeping hubs current, and the view items of every device kind.
//
// Lock order: irMu before the beacon lock; smartSeenMu before the probe-text mutex.
namespace th {

// Serialises every infrared send and learn through any hub.
extern std::mutex irMu;

// The button that switches on (the last "on", else the first "power") and off (the last
// "off", else the first "power"); nullptr when there is none.
const IRBtn* irOnAction(const SmartDev& d);
const IRBtn* irOffAction(const SmartDev& d);
// Whether the device may be in the HomeKit bridge.
bool smartBridgeable(const SmartDev& d);
// The view item of one device; `all` finds an appliance's hub. Needs smartSeenMu.
Json smartItemLocked(const SmartDev& d, const std::vector<SmartDev>& all, bool full);

int tuyaHubCount();
// Notes every beacon as seen and moves known hubs to their beacon's address and version.
void tuyaMerge(const std::vector<tuyaBeacon>& beacons);
// A copy of the appliance's hub; throws irNoHub when it is missing or no Tuya hub.
SmartDev irHub(const SmartDev& appliance);

struct IRLearned {
  std::string code, dp;
};
// Puts the hub into learning mode and waits `listen` for one code; throws irTimeout when
// none came, or the connection's error.
IRLearned tuyaIRLearn(const std::string& ip, const std::string& id, const std::string& key,
                      std::chrono::milliseconds listen);
// The new-format send command for a code, compact, members in order.
std::string irSendCommand(const std::string& code);
void tuyaIRSend(const std::string& ip, const std::string& id, const std::string& key, const std::string& code);
// Sends a button through a hub, listening for the hub's beacon and trying once more at a
// new address; throws irNoHub or smartOffline (the hub's name).
void irSendCode(const std::string& hubID, const IRBtn& btn);
void irSetOn(const std::string& id, bool on);
void irPower(const SmartDev& appliance, bool on);
// Presses one learned button; returns its name.
std::string irPress(const std::string& devID, const std::string& btnID);

// Queries a hub's DPs, notes its format and records the result.
void tuyaProbe(const SmartDev& hub);
// Probes every hub with a key and an address that has no result yet or whose last failed.
void tuyaProbeMissing();
// The last probe result of a hub ("" when none).
std::string tuyaProbeResult(const std::string& id);
void tuyaProbeResetForTest();
// Whether a linked Tuya device is an infrared hub: by category, by name, else by its DPs.
bool tuyaIsIR(const std::string& id, const std::string& ip, const std::string& ver, const std::string& productKey,
              const std::string& key, const std::string& name, const std::string& category,
              const std::string& product);

}  // namespace th
