#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

// The household's smart-home record, State key "smart": kept in State as stored JSON, read
// and written through smartFrom and smartInto (smarthome.h).
namespace th {

// One learned infrared button.
struct IRBtn {
  std::string ID;    // 8 characters
  std::string Name;  // 1 to 16 characters
  std::string Role;  // "on", "off", "power" or empty
  std::string Code;  // as the hub reported it
  std::string Fmt;   // "new" or "old"; empty: the hub's IRMode applies
  Json extra;

  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("role", Role, kOmitEmpty); v("code", Code); v("fmt", Fmt, kOmitEmpty);
  }
};

// One device of any kind: a DoHome plug ("dohome"), a Tuya infrared hub ("tuya") or an
// appliance driven through a hub ("ir").
struct SmartDev {
  std::string ID, Kind, Model, Name, Type, IP;
  uint64_t Aid = 0;  // the HomeKit accessory id is Aid + 1
  bool Bridge = false, On = false;
  std::string Key;   // Tuya local key: sealed in state.json, never logged or shown
  std::string Ver, IRMode, Hub;
  std::vector<IRBtn> Buttons;  // learned infrared buttons, in the order learned
  std::string keyStored;  // a stored sealing that did not open, written back unchanged
  Json extra;

  // The visitor carries "key" as it stands; smartFrom opens it and smartInto seals it.
  template <class V> void visit(V& v) {
    v("id", ID); v("kind", Kind); v("model", Model); v("name", Name); v("type", Type); v("ip", IP);
    v("aid", Aid); v("bridge", Bridge); v("on", On); v("key", Key, kOmitEmpty); v("ver", Ver, kOmitEmpty);
    v("irMode", IRMode, kOmitEmpty); v("hub", Hub, kOmitEmpty); v("buttons", Buttons, kOmitEmpty);
  }
};

struct SmartHome {
  std::string Pin;      // HomeKit setup code, 8 digits
  std::string SetupID;  // HomeKit setup identifier, 4 characters
  std::string TuyaID;   // Tuya cloud access id last used to link devices
  uint64_t NextAid = 1; // the last accessory number handed out; never below 1
  std::vector<SmartDev> Devices;  // in the order they were added
  Json extra;

  template <class V> void visit(V& v) {
    v("pin", Pin); v("setupId", SetupID); v("tuyaId", TuyaID, kOmitEmpty); v("nextAid", NextAid);
    v("devices", Devices);
  }
};

}  // namespace th

namespace th {

// One heard Tuya beacon; a missing key reads "<nil>".
struct tuyaBeacon {
  std::string ID, IP, Version, ProductKey;
  bool operator==(const tuyaBeacon&) const = default;
};

}  // namespace th
