/*
 * Drives infrared appliances through their Tuya hubs. A press or a power switch picks a button,
 * irSendCode sends its code under irMu, and after success irSetOn stores the assumed on state and
 * passes it to HomeKit; infrared gives no answer from the appliance itself. Hubs speak a "new"
 * format on DP 201/202 or an "old" one on DP 1, 2 and 7, and the button's or hub's stored format
 * decides how a code is sent. Probing finds a hub's format and keeps a result text in memory,
 * while tuyaMerge follows hubs to new addresses.
 */
#include "smarthome/irremote.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/state.h"
#include "smarthome/homekit.h"
#include "smarthome/smarthome.h"
#include "smarthome/tuya.h"
#include "smarthome/tuya_beacon.h"

namespace th {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::mutex probeMu;  // guards probeText; taken after smartSeenMu
// By hub id: the sorted DP numbers, or the failure text, which starts with "（".
std::map<std::string, std::string> probeText;

Json dp1(const std::string& key, const std::string& value) { return Json{{key, value}}; }

// For a connection that is already open, unlike tuyaSet, which is given the address and key.
void sendDPs(tuyaConn& c, const std::string& id, const Json& dps) {
  Json body = Json::object();
  body["devId"] = id;
  body["uid"] = id;
  body["t"] = tuyaNow();
  body["dps"] = dps;
  c.send(7, &body);
}

// Sends one button in its format; throws what the send threw.
void sendOnce(const SmartDev& hub, const IRBtn& btn) {
  // The button's own format wins over the hub's. Anything but "old", including no format at all,
  // is sent the new way.
  std::string fmt = btn.Fmt.empty() ? hub.IRMode : btn.Fmt;
  if (fmt == "old") {
    Json dps = Json::object();
    dps["1"] = "study_key";
    dps["7"] = btn.Code;
    tuyaSet(hub.IP, hub.ID, hub.Key, dps);
  } else {
    tuyaIRSend(hub.IP, hub.ID, hub.Key, btn.Code);
  }
}

}  // namespace

std::mutex irMu;

// The pointer goes into d.Buttons, so d must outlive it unchanged. With the buttons "power", "on",
// "on" the result is the last one.
const IRBtn* irOnAction(const SmartDev& d) {
  const IRBtn* on = nullptr;
  for (auto& b : d.Buttons)
    if (b.Role == "on") on = &b;
  if (on) return on;
  for (auto& b : d.Buttons)
    if (b.Role == "power") return &b;
  return nullptr;
}

// The same rule for off. A lone "power" button is therefore both the on and the off action.
const IRBtn* irOffAction(const SmartDev& d) {
  const IRBtn* off = nullptr;
  for (auto& b : d.Buttons)
    if (b.Role == "off") off = &b;
  if (off) return off;
  for (auto& b : d.Buttons)
    if (b.Role == "power") return &b;
  return nullptr;
}

// An appliance must be switchable both ways: one "power" button is enough, "on" without "off" is
// not. A hub itself never qualifies.
bool smartBridgeable(const SmartDev& d) {
  if (d.Kind == "ir") return irOnAction(d) && irOffAction(d);
  return d.Kind != "tuya";
}

// With full false the item leaves out model, address, bridge flag and hub details. The local key
// is in neither form.
Json smartItemLocked(const SmartDev& d, const std::vector<SmartDev>& all, bool full) {
  Json it = Json::object();
  it["id"] = d.ID;
  it["kind"] = d.Kind;
  it["name"] = d.Name;
  it["type"] = d.Type;
  it["on"] = d.On;
  // An appliance has no connection of its own, so it counts as online when its hub does.
  it["online"] = smartOnlineLocked(d.Kind == "ir" ? d.Hub : d.ID);
  if (d.Kind == "ir") {
    Json btns = Json::array();
    for (auto& b : d.Buttons) btns.push_back({{"id", b.ID}, {"name", b.Name}, {"role", b.Role}});
    it["buttons"] = btns;
    it["power"] = smartBridgeable(d);
  }
  if (full) {
    it["model"] = d.Model;
    it["ip"] = d.IP;
    it["bridge"] = d.Bridge;
    if (d.Kind == "ir")
      for (auto& h : all)
        if (h.ID == d.Hub) {
          it["hubName"] = h.Name;
          break;
        }
    if (d.Kind == "tuya") {
      {
        std::lock_guard l(probeMu);
        auto p = probeText.find(d.ID);
        it["dps"] = p == probeText.end() ? "" : p->second;
      }
      it["ver"] = d.Ver;
      it["irMode"] = d.IRMode;
    }
  }
  return it;
}

int tuyaHubCount() {
  int n = 0;
  for (auto& d : smartLoad().Devices) n += d.Kind == "tuya";
  return n;
}

void tuyaMerge(const std::vector<tuyaBeacon>& beacons) {
  if (beacons.empty()) return;
  for (auto& b : beacons) smartSeenNow(b.ID);
  // Looks first without changing anything, so beacons of unknown devices cause no state change.
  bool known = false;
  for (auto& d : smartLoad().Devices)
    for (auto& b : beacons) known |= d.Kind == "tuya" && d.ID == b.ID;
  if (!known) return;
  smartMutate([&](SmartHome& h) {
    for (auto& d : h.Devices) {
      if (d.Kind != "tuya") continue;
      for (auto& b : beacons)
        if (d.ID == b.ID) {
          d.IP = b.IP;
          // A beacon without a version must not overwrite the one already stored.
          if (!b.Version.empty() && b.Version != "<nil>") d.Ver = b.Version;
        }
    }
  });
}

SmartDev irHub(const SmartDev& appliance) {
  auto hub = smartFind(appliance.Hub);
  if (!hub || hub->Kind != "tuya") throw E("irNoHub");
  return *hub;
}

// Holds one connection for the whole wait. The caller must hold irMu, which this method does not
// take.
IRLearned tuyaIRLearn(const std::string& ip, const std::string& id, const std::string& key, milliseconds listen) {
  auto c = tuyaDial(ip, id, key);
  sendDPs(*c, id, dp1("201", R"({"control":"study"})"));
  try {
    // Learning is started in both formats, as the hub's own may not be known yet. A failure of
    // this second request is ignored; a failure of the first ends the call.
    sendDPs(*c, id, dp1("1", "study"));
  } catch (const TuyaError&) {
  }
  // Runs on every way out from here, be it a code, a timeout or a lost connection, so that the hub
  // is told to leave learning mode in both formats. Send errors are caught because an exception
  // leaving a destructor would end the program.
  struct Exit {
    tuyaConn& c;
    const std::string& id;
    ~Exit() {
      for (auto dps : {dp1("201", R"({"control":"study_exit"})"), dp1("1", "study_exit")}) {
        try {
          sendDPs(c, id, dps);
        } catch (const TuyaError&) {
        }
      }
      c.Close();
    }
  } exit{*c, id};
  logf("紅外線學習：開始（%s）", ip);
  auto end = Steady::now() + listen;
  auto beat = Steady::now() + milliseconds(8000);
  while (Steady::now() < end) {
    TuyaReply r;
    try {
      // Reads until the nearer of the two times, so the wait is broken for a heartbeat. On a quiet
      // line with a 30 s limit, heartbeats go out at about 8, 16 and 24 s.
      r = c->read(std::min(end, beat));
    } catch (const TuyaError& e) {
      if (!e.timeout) {
        logf("紅外線學習：連線中斷（%v）", e.what());
        throw;
      }
      if (Steady::now() >= beat) {
        Json hb = Json::object();
        c->send(9, &hb);
        beat = Steady::now() + milliseconds(8000);
      }
      continue;
    }
    logf("紅外線學習：收到 cmd=%d %s", r.cmd, tuyaLogText(r.obj, 300));
    if (!r.obj) continue;
    auto dps = r.obj->find("dps");
    if (dps == r.obj->end() || !dps->is_object()) continue;
    // DP 202 is tried first; learnButton stores it as "new" and the other two as "old".
    for (auto dp : {"202", "2", "7"}) {
      auto v = dps->find(dp);
      if (v == dps->end() || !v->is_string()) continue;
      std::string code = v->get<std::string>();
      // Skips status texts and JSON. "study" falls to the length test, but "study_exit" has 10
      // characters and needs its own.
      if (code.size() < 8 || code[0] == '{' || code == "study_exit") continue;
      logf("紅外線學習：學到了（DP %s，%d 字）", dp, code.size());
      return {code, dp};
    }
  }
  logf("紅外線學習：%v 內沒有收到", listen);
  throw E("irTimeout");
}

std::string irSendCommand(const std::string& code) {
  Json cmd = Json::object();
  cmd["control"] = "send_ir";
  cmd["head"] = "";
  // The code is stored without this leading "1": a stored "ABC" goes out as "1ABC".
  cmd["key1"] = "1" + code;
  cmd["type"] = 0;
  cmd["delay"] = 300;
  return tuyaJson(cmd);
}

void tuyaIRSend(const std::string& ip, const std::string& id, const std::string& key, const std::string& code) {
  tuyaSet(ip, id, key, dp1("201", irSendCommand(code)));
}

void irSendCode(const std::string& hubID, const IRBtn& btn) {
  // Held through both attempts and the 6 s of listening between them: other sends wait, and a
  // learn request gets irBusy.
  std::lock_guard lock(irMu);
  auto hub = smartFind(hubID);
  // An appliance whose hub id names a plug or another appliance has no hub to send through.
  if (!hub || hub->Kind != "tuya") throw E("irNoHub");
  std::string err;
  try {
    sendOnce(*hub, btn);
  } catch (const TuyaError& e) {
    err = e.what();
  }
  if (!err.empty()) {
    tuyaMerge(tuyaBeacons(milliseconds(6000)));
    auto again = smartFind(hubID);
    // tuyaMerge has stored the address just heard. If it is the same as before, a second try is
    // skipped and the first error stands.
    if (again && again->IP != hub->IP) {
      try {
        sendOnce(*again, btn);
        err.clear();
      } catch (const TuyaError& e) {
        err = e.what();
      }
    }
  }
  if (!err.empty()) {
    logf("紅外線遙控器 %s 沒有回應（%v）", hub->Name, err);
    throw E("smartOffline", hub->Name);
  }
  smartSeenNow(hubID);
}

void irSetOn(const std::string& id, bool on) {
  smartMutate([&](SmartHome& h) {
    for (auto& d : h.Devices)
      if (d.ID == id) d.On = on;
  });
  // Called after smartMutate has returned, since hapMu must not be taken while the State lock is
  // held.
  hapReflect(id, on);
}

void irPower(const SmartDev& appliance, bool on) {
  const IRBtn* b = on ? irOnAction(appliance) : irOffAction(appliance);
  if (!b) throw E("irNoPower");
  // A "power" button toggles, so sending it to an appliance already in the wanted state would
  // switch it the wrong way. Separate "on" and "off" buttons are sent regardless.
  if (b->Role == "power" && on == appliance.On) return;
  irSendCode(appliance.Hub, *b);
  irSetOn(appliance.ID, on);
}

std::string irPress(const std::string& devID, const std::string& btnID) {
  auto dev = smartFind(devID);
  if (!dev || dev->Kind != "ir") throw E("smartNone");
  const IRBtn* b = nullptr;
  for (auto& x : dev->Buttons)
    if (x.ID == btnID) {
      b = &x;
      break;
    }
  if (!b) throw E("smartNone");
  irSendCode(dev->Hub, *b);
  // Reached only when the send did not throw. A "power" press flips the state read before sending,
  // and a button without a role leaves it alone.
  if (b->Role == "on") irSetOn(dev->ID, true);
  else if (b->Role == "off") irSetOn(dev->ID, false);
  else if (b->Role == "power") irSetOn(dev->ID, !dev->On);
  return b->Name;
}

// Does not throw when the hub fails to answer: the error becomes the result text.
void tuyaProbe(const SmartDev& hub) {
  std::string result;
  try {
    Json dps = tuyaQuery(hub.IP, hub.ID, hub.Key);
    std::vector<std::string> ids;
    for (auto& [k, v] : dps.items()) ids.push_back(k);
    // Sorted as text, not as numbers: 2, 101 and 1 give "1,101,2".
    std::sort(ids.begin(), ids.end());
    for (auto& k : ids) result += (result.empty() ? "" : ",") + k;
    std::string fmt = dps.contains("201") ? "new" : dps.contains("1") ? "old" : "new";
    smartMutate([&](SmartHome& h) {
      // Fills in a missing format only, so one noted while learning a button stays.
      for (auto& d : h.Devices)
        if (d.ID == hub.ID && d.IRMode.empty()) d.IRMode = fmt;
    });
    smartSeenNow(hub.ID);
  } catch (const std::exception& e) {
    result = std::string("（") + e.what() + "）";
  }
  logf("Tuya %s（%s）DP：%s", hub.Name, hub.IP, result);
  std::lock_guard l(probeMu);
  probeText[hub.ID] = result;
}

void tuyaProbeMissing() {
  // Copied out first, so probing holds no lock while it waits for hubs.
  std::vector<SmartDev> hubs;
  for (auto& d : smartLoad().Devices)
    if (d.Kind == "tuya" && !d.Key.empty() && !d.IP.empty()) hubs.push_back(d);
  for (auto& h : hubs) {
    bool need;
    {
      std::lock_guard l(probeMu);
      auto p = probeText.find(h.ID);
      // The prefix is the one tuyaProbe puts before an error, so failed hubs are tried again.
      need = p == probeText.end() || hasPrefix(p->second, "（");
    }
    if (need) tuyaProbe(h);
  }
}

std::string tuyaProbeResult(const std::string& id) {
  std::lock_guard l(probeMu);
  auto p = probeText.find(id);
  return p == probeText.end() ? "" : p->second;
}

void tuyaProbeResetForTest() {
  std::lock_guard l(probeMu);
  probeText.clear();
}

// Goes from cheap to costly: category, then words in the name or product, and the device is
// queried only if neither matches.
bool tuyaIsIR(const std::string& id, const std::string& ip, const std::string&, const std::string&,
              const std::string& key, const std::string& name, const std::string& category,
              const std::string& product) {
  std::string cat = toLowerText(category);
  if (cat.find("ykq") != std::string::npos || cat == "hwktwkq" || cat == "infrared") return true;
  std::string words = toLowerText(name + " " + product);
  for (auto w : {"ir", "紅外", "红外", "遙控", "遥控", "remote"})
    if (words.find(w) != std::string::npos) return true;
  try {
    Json dps = tuyaQuery(ip, id, key);
    if (dps.contains("201") || dps.contains("202")) return true;
    auto one = dps.find("1");
    // Old-format hubs carry texts such as "study" in DP 1, so a value of another type there does
    // not count.
    return one != dps.end() && one->is_string();
  } catch (const std::exception&) {
    // A device that cannot be queried counts as no hub, and linkTuya then lists it as skipped.
    return false;
  }
}

}  // namespace th
