/*
 * Keeps the smart-home record inside the State's Smart JSON, remembers in memory when each device
 * last answered, and switches devices. Reads go through smartFrom, which opens the local keys;
 * smartMutate fills in missing setup values, applies the caller's change and seals the keys again
 * within one state change. Discovery runs before the merge, so no state change is open while plugs
 * are being searched for. The worker finishes one pass before it starts the bridge, then repeats
 * the pass after each pause.
 */
#include "smarthome/smarthome.h"

#include <thread>

#include "base/codec.h"
#include "base/crypto.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/seal.h"
#include "server/seamnote.h"
#include "server/timescale.h"
#include "smarthome/irremote.h"
#include "smarthome/homekit.h"
#include "smarthome/tuya_beacon.h"

namespace th {
namespace {

using std::chrono::milliseconds;

// Long enough that a device missing one of the worker's passes, about a minute apart, still counts
// as online.
constexpr int64_t kOnlineNanos = 180LL * 1000 * 1000 * 1000;

std::mutex drawMu;  // guards drawHook
std::function<uint32_t(uint32_t)> drawHook;

// The hook runs with drawMu held, so it must not call randFrom or setRandDrawForTest itself. Its
// result is reduced to the range: 13 with a bound of 10 gives 3.
uint32_t draw(uint32_t bound) {
  {
    std::lock_guard l(drawMu);
    if (drawHook) return drawHook(bound) % bound;
  }
  return randomUniform(bound);
}

// One clock reading serves the whole batch. Ids that are not in the record get an entry too.
void markSeen(const std::vector<std::string>& ids) {
  int64_t t = clock().nowNanos();
  std::lock_guard l(smartSeenMu);
  for (auto& id : ids) smartSeenLocked()[id] = t;
}

std::string upperAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

std::mutex smartSeenMu;

std::map<std::string, int64_t>& smartSeenLocked() {
  static std::map<std::string, int64_t> seen;
  return seen;
}

// Exactly 180 s old is already offline. Uses find, so that asking about an unknown id does not
// create an entry.
bool smartOnlineLocked(const std::string& id) {
  auto& seen = smartSeenLocked();
  auto it = seen.find(id);
  return it != seen.end() && clock().nowNanos() - it->second < kOnlineNanos;
}

void smartSeenNow(const std::string& id) { markSeen({id}); }

// The alphabet must not be empty; n of zero or less gives an empty string.
std::string randFrom(std::string_view alphabet, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += alphabet[draw((uint32_t)alphabet.size())];
  return out;
}

void setRandDrawForTest(std::function<uint32_t(uint32_t)> d) {
  std::lock_guard l(drawMu);
  drawHook = std::move(d);
}

bool homeKitCodeForbidden(std::string_view code) {
  if (code == "12345678" || code == "87654321") return true;
  // True when no character differs from the first: 11111111 is refused, 11111112 passes. The
  // length is not looked at.
  return !code.empty() && code.find_first_not_of(code[0]) == std::string_view::npos;
}

std::optional<SmartHome> smartFrom(const State& s) {
  if (s.Smart.is_null()) return std::nullopt;
  SmartHome h;
  fromJson(s.Smart, h);
  for (auto& d : h.Devices) {
    if (d.Key.empty()) continue;
    std::string stored = std::move(d.Key);
    d.Key.clear();
    // A 16-character clear key that happens to be valid base64 decodes to at most 12 bytes, below
    // the 28 required, so it is still taken as it is.
    auto raw = b64Decode(stored);
    // A sealing is the nonce, at least the tag, and nothing but standard base64.
    if (!raw || raw->size() < 12 + 16 || b64Encode(*raw) != stored) {
      d.Key = stored;
      continue;
    }
    d.Key = vaultOpen(stored);
    if (d.Key.empty()) d.keyStored = stored;
  }
  return h;
}

void smartInto(State& s, const SmartHome& h) {
  Json j = toJson(h);
  if (j["devices"].is_array())
    for (size_t i = 0; i < h.Devices.size(); i++) {
      // Matched by index, so the JSON array must keep the order of h.Devices. A key that is set
      // wins over a sealing kept aside.
      const SmartDev& d = h.Devices[i];
      if (!d.Key.empty()) j["devices"][i]["key"] = vaultSeal(d.Key);
      else if (!d.keyStored.empty()) j["devices"][i]["key"] = d.keyStored;
    }
  s.Smart = std::move(j);
}

SmartHome smartLoad() {
  auto h = smartFrom(*LoadState());
  return h ? std::move(*h) : SmartHome{};
}

// Works on the State handed in by mutate, not on smartLoad, so the change builds on what is about
// to be stored. If fn throws, smartInto is not reached.
void smartMutate(const std::function<void(SmartHome&)>& fn) {
  mutate([&](State& s) {
    auto h = smartFrom(s);
    if (!h) h.emplace();
    smartLocked(*h);
    fn(*h);
    smartInto(s, *h);
  });
}

SmartHome& smartLocked(SmartHome& h) {
  if (h.Pin.empty()) {
    do h.Pin = randFrom("0123456789", 8);
    while (homeKitCodeForbidden(h.Pin));
  }
  if (h.SetupID.empty()) h.SetupID = randFrom("ABCDEFGHJKLMNPQRSTUVWXYZ0123456789", 4);
  if (h.NextAid == 0) h.NextAid = 1;
  return h;
}

std::optional<SmartDev> smartFind(const std::string& id) {
  for (auto& d : smartLoad().Devices)
    if (d.ID == id) return d;
  return std::nullopt;
}

void smartMerge(const std::vector<doHomePong>& answers) {
  std::vector<std::string> ids;
  for (auto& a : answers) ids.push_back(a.ID);
  markSeen(ids);
  if (answers.empty()) return;
  std::vector<std::string> added;
  smartMutate([&](SmartHome& h) {
    // Keeps the log lines right should the change function run more than once.
    added.clear();
    for (auto& a : answers) {
      // The id goes unescaped into control requests: one that could change what a request
      // says is no plug of ours.
      if (!doHomeSafeID(a.ID)) continue;
      SmartDev* match = nullptr;
      for (auto& d : h.Devices)
        if (d.ID == a.ID) match = &d;
      if (match) {
        // Only the address follows the answer; the stored name and model stay.
        match->IP = a.IP;
        continue;
      }
      if (upperAscii(a.Type).find("PLUG") == std::string::npos) continue;
      // Counted up before use, so NextAid holds the last number given out: starting from 1, the
      // first device gets 2. HomeKit reserves accessory id 1 for the bridge itself.
      h.NextAid++;
      SmartDev d;
      d.ID = a.ID;
      d.Kind = "dohome";
      d.Model = a.Type;
      d.Name = a.Name;
      d.Type = "outlet";
      d.IP = a.IP;
      d.Aid = h.NextAid;
      h.Devices.push_back(std::move(d));
      added.push_back(sprintf("智慧家庭：找到新設備 %s（%s，%s）", a.Name, a.Type, a.IP));
    }
  });
  for (auto& line : added) logLine(line);
}

void smartPower(const std::string& id, bool on) {
  auto dev = smartFind(id);
  if (!dev) throw E("smartNone");
  if (dev->Kind == "ir") {
    irPower(*dev, on);
    return;
  }
  Json op = Json::object();
  op["cmd"] = 5;
  op["op"] = on ? 1 : 0;
  std::string err;
  try {
    doHomeCtrl(dev->IP, dev->ID, op);
  } catch (const DoHomeError& e) {
    err = e.what();
  }
  if (!err.empty()) {
    // The plug may have a new address: search again, let the merge store it, and retry only if it
    // changed, since the old address has just failed.
    smartMerge(doHomeDiscover(milliseconds(1500), true));
    auto again = smartFind(id);
    if (again && again->IP != dev->IP) {
      try {
        doHomeCtrl(again->IP, again->ID, op);
        err.clear();
      } catch (const DoHomeError& e) {
        err = e.what();
      }
    }
  }
  if (!err.empty()) {
    logf("智慧家庭：%s 沒有回應（%v）", dev->Name, err);
    throw E("smartOffline", dev->Name);
  }
  // Reached only after the device took the command, so a failed switch leaves the stored state
  // alone.
  smartSeenNow(id);
  smartMutate([&](SmartHome& h) {
    for (auto& d : h.Devices)
      if (d.ID == id) d.On = on;
  });
  hapReflect(id, on);
}

void smartRefresh() {
  std::vector<tuyaBeacon> beacons;
  std::thread listener;
  // The listener fills beacons without a lock; nothing may read it before the join below.
  if (tuyaHubCount() > 0) listener = std::thread([&] { beacons = tuyaBeacons(milliseconds(6000)); });
  // The beacon task is joined on every way out, a broken record included.
  try {
    std::vector<doHomePong> answers = doHomeDiscover(milliseconds(2000), false);
    bool missing = answers.empty();
    for (auto& d : smartLoad().Devices) {
      if (d.Kind != "dohome") continue;
      bool heard = false;
      for (auto& a : answers) heard |= a.ID == d.ID;
      missing |= !heard;
    }
    if (missing) {
      // Searches again when nobody answered or a known plug stayed silent. A plug heard twice is
      // harmless, as the merge finds the entry it has just added.
      auto more = doHomeDiscover(milliseconds(2000), true);
      answers.insert(answers.end(), more.begin(), more.end());
    }
    smartMerge(answers);
  } catch (const std::exception& e) {
    logf("智慧家庭：%v", e.what());
  }
  if (listener.joinable()) listener.join();
  // A separate try, so that trouble with the plugs does not keep the Tuya devices from being
  // merged.
  try {
    tuyaMerge(beacons);
    tuyaProbeMissing();
  } catch (const std::exception& e) {
    logf("智慧家庭：%v", e.what());
  }
}

void smartWorker() {
  seamNote("smartWorker");  // the start-order check sees that the server started it
  if (dockerMode()) return;
  // A broken record or a failed save ends one pass, never the worker.
  auto pass = [] {
    try {
      smartRefresh();
    } catch (const std::exception& e) {
      logf("智慧家庭：%v", e.what());
    }
  };
  pass();
  // Comes after the first pass, so plugs found there are already in the record.
  hapRestart();
  for (;;) {
    sleepFor(scaled(std::chrono::seconds(60)));
    pass();
  }
}

}  // namespace th
