/*
 * Keeps the app locked on a device until its person proves the PIN, and limits wrong tries. pinAPI
 * dispatches the requests; pinCheck verifies a PIN against the stored record, pinTouch then marks
 * the device active, and pinState derives the lock from the record and the age of that mark. The
 * records live in the saved state, but unlocks, failure counts and waits are in memory, so a
 * restart locks the devices unless pinCarrySave and pinCarryLoad bring the unlocks over. A
 * separate table throttles failures by key.
 */
#include "household/pin.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "host/nas.h"
#include "household/auth.h"
#include "household/space.h"
#include "server/api.h"
#include "server/config.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

constexpr int kWaitAt = 5;        // a wait after every 5th wrong PIN
constexpr int kRevokeAt = 15;     // the PIN is revoked at the 15th
constexpr int64_t kShortWait = 300, kLongWait = 3600;
constexpr int64_t kCarryMaxAge = 120;
constexpr int64_t kThrottleWindow = 300;
constexpr size_t kThrottleLimit = 5;

// guarded by pinMu (never held with the state lock)
std::mutex pinMu;
std::map<std::string, int64_t> pinUnlocks;     // device ID -> last PIN activity, Unix ns
std::map<std::string, int> pinFails;           // person key -> wrong PINs since the last correct one
std::map<std::string, int64_t> pinLockUntil;   // person key -> PIN checks refused before, Unix ns

// guarded by vMu
std::mutex vMu;
std::map<std::string, std::vector<int64_t>> vFails;  // throttle key -> failure times, Unix ns

constexpr int64_t kSec = 1000000000;

int64_t idleNanos() { return int64_t(startFlags().pinIdle) * kSec; }

std::string carryPath() { return joinPath(settings().dataDir, "pin-carry.json"); }

const Device* findDevice(const State& s, std::string_view id) {
  for (auto& d : s.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}

void forgetFailures(const std::string& key) {
  std::lock_guard lk(pinMu);
  pinFails.erase(key);
  pinLockUntil.erase(key);
}

// Works on the device record in the state, as d may be an older copy. A missing key and a wrong
// one give the same error, and allowClaim is asked before the comparison so that wrong keys are
// limited too.
void defaultAppUnlock(const Device& d, const std::string& key) {
  auto s = LoadState();
  const Device* cur = findDevice(*s, d.ID);
  if (!cur || !cur->App || cur->AppKey.empty() || key.empty()) throw E("appNoKey");
  if (!allowClaim("appkey:" + d.ID)) throw E("tooMany");
  if (!ctEqual(hashSecret(key), cur->AppKey)) throw E("appNoKey");
  pinTouch(d);
}

void ok(http::ResponseWriter& w) { writeJSON(w, Json{{"ok", true}}); }

// Sets a new PIN without the old one, on proof of the NAS account. A wrong name and any error from
// the hook count as failures under this person's throttle key, so after five within 300 s further
// tries are turned away.
void pinReset(http::ResponseWriter& w, const Device& d, const Json& body) {
  const std::string key = "pin:" + d.personKey();
  if (vTooMany(key)) throw E("pinTooMany");
  std::string name = nasNameOf(d);
  std::string user = trimSpace(jstr(body, "user"));
  if (user.empty() || name.empty() || !sameName(user, name)) {
    vFail(key);
    throw E("pinNasWrongUser", name);
  }
  try {
    pinHooks().nasAuth(user, jstr(body, "pass"));
  } catch (...) {
    vFail(key);
    throw;
  }
  // pinSave may still refuse the new PIN; because it runs first, the old PIN, the unlocks and the
  // failure count then stay as they were.
  pinSave(d, jstr(body, "code"));
  pinLockOthers(d, d.ID);
  pinTouch(d);
  forgetFailures(d.personKey());
  logf("用 NAS 帳號重設通行碼：%s", d.Name);
  ok(w);
}

}  // namespace

PinHooks& pinHooks() {
  static PinHooks h{
      [](const std::string& user, const std::string& pass) { nasAuth(user, pass); },
      defaultAppUnlock,
      [](const Device& d) {
        if (d.Role != "guest" || d.User.empty()) return false;
        auto s = LoadState();
        return !s->DemoUser.empty() && d.User == s->DemoUser;
      },
  };
  return h;
}

std::optional<PinRec> pinOf(const Device& d) {
  auto s = LoadState();
  auto it = s->Pins.find(d.personKey());
  if (it == s->Pins.end()) return std::nullopt;
  return it->second;
}

std::string pinState(const Device& d) {
  // The order decides: a demo device is never asked for a PIN, and a revoked PIN overrides an
  // unlock that is still fresh.
  if (pinHooks().demoDevice && pinHooks().demoDevice(d)) return "";
  auto rec = pinOf(d);
  if (!rec) return "pinNeeded";
  if (rec->Revoked) return "pinRevoked";
  std::lock_guard lk(pinMu);
  auto it = pinUnlocks.find(d.ID);
  // A device without an entry, for instance after pinForget, is locked. With pinIdle at 600,
  // activity exactly 600 s ago still counts as unlocked.
  if (it != pinUnlocks.end() && clock().nowNanos() - it->second <= idleNanos()) return "";
  return "appLocked";
}

void pinGate(const Device& d) {
  std::string st = pinState(d);
  if (!st.empty()) throw E(st, "", 423);
}

void pinTouch(const Device& d) {
  std::lock_guard lk(pinMu);
  pinUnlocks[d.ID] = clock().nowNanos();
}

void pinForget(const std::string& deviceID) {
  std::lock_guard lk(pinMu);
  pinUnlocks.erase(deviceID);
}

void pinLockOthers(const Device& d, const std::string& keptID) {
  std::vector<std::string> ids;
  {
    auto s = LoadState();
    const std::string key = d.personKey();
    for (auto& o : s->Devices)
      if (o.personKey() == key && o.ID != keptID) ids.push_back(o.ID);
  }
  std::lock_guard lk(pinMu);
  for (auto& id : ids) pinUnlocks.erase(id);
}

void digitsValid(std::string_view code, size_t lenMin, size_t lenMax, const std::string& lenCode) {
  size_t n = code.size();
  if (n < lenMin || n > lenMax) throw E(lenCode);
  for (char c : code)
    if (c < '0' || c > '9') throw E(lenCode);
  // True also when no index is left to test, hence the length conditions on the pair and triple
  // tests below: without them a code such as 27 would count as a repeated pair.
  auto all = [&](size_t from, auto pred) {
    for (size_t i = from; i < n; i++)
      if (!pred(i)) return false;
    return true;
  };
  // Examples in the order of the tests: 111111, 123456, 654321, 121212, 123123. Runs don't wrap
  // around, so 890123 passes: '0' is not the character after '9'.
  bool weak = all(1, [&](size_t i) { return code[i] == code[0]; }) ||
              all(1, [&](size_t i) { return code[i] == code[i - 1] + 1; }) ||
              all(1, [&](size_t i) { return code[i] == code[i - 1] - 1; }) ||
              (n >= 4 && all(2, [&](size_t i) { return code[i] == code[i - 2]; })) ||
              (n >= 6 && all(3, [&](size_t i) { return code[i] == code[i - 3]; }));
  if (weak) throw E("pinWeak");
}

void pinValid(std::string_view pin) { digitsValid(trimSpace(pin), 6, 6, "pinLen"); }

void pinSave(const Device& d, std::string_view pin) {
  pinValid(pin);
  PinRec rec;
  rec.Salt.b = randomBytes(16);
  rec.Hash.b = pbkdf2Sha256(trimSpace(pin), rec.Salt.b, kPinIter, 32);
  rec.Iter = kPinIter;
  rec.Set = now();
  rec.Digits = true;
  const std::string key = d.personKey();
  mutate([&](State& s) { s.Pins[key] = rec; });
}

// A normal return means the PIN was right; it doesn't unlock the device, so callers add pinTouch
// where they want that.
void pinCheck(const Device& d, std::string_view pin) {
  auto rec = pinOf(d);
  if (!rec) throw E("pinNeeded");
  if (rec->Revoked) throw E("pinRevoked");
  const std::string key = d.personKey();
  {
    std::lock_guard lk(pinMu);
    auto it = pinLockUntil.find(key);
    int64_t t = clock().nowNanos();
    // During a wait the PIN is neither compared nor counted. The minutes are never reported as 0:
    // 61 s left gives 61 / 60 + 1 = 2, and 10 s gives 1.
    if (it != pinLockUntil.end() && t < it->second)
      throw E("pinWait", std::to_string((it->second - t) / (60 * kSec) + 1));
  }
  std::string got = pbkdf2Sha256(trimSpace(pin), rec->Salt.b, int(rec->Iter), 32);
  if (ctEqual(got, rec->Hash.b)) {
    forgetFailures(key);
    return;
  }
  int n;
  {
    std::lock_guard lk(pinMu);
    n = ++pinFails[key];
    // The 5th failure sets 300 s and the 10th 3600 s; the 15th is kept out by the first test, as
    // the PIN is revoked instead.
    if (n < kRevokeAt && n % kWaitAt == 0)
      pinLockUntil[key] = clock().nowNanos() + (n < 2 * kWaitAt ? kShortWait : kLongWait) * kSec;
  }
  if (n < kRevokeAt) {
    logf("通行碼錯誤（第 %d 次）：%s", n, d.Name);
    throw E("pinBad", std::to_string(kRevokeAt - n));
  }
  mutate([&](State& s) {
    auto it = s.Pins.find(key);
    if (it != s.Pins.end()) it->second.Revoked = true;
  });
  pinLockOthers(d, "");
  logf("通行碼連錯 15 次，已作廢：%s", d.Name);
  throw E("pinRevoked");
}

void pinClear(const std::string& personKey) {
  try {
    mutate([&](State& s) { s.Pins.erase(personKey); });
  } catch (...) {
  }
}

std::string nasNameOf(const Device& d) {
  auto s = LoadState();
  if (d.isAdmin()) return s->OwnerNAS;
  if (d.User.empty()) return "";
  for (auto& u : s->Users)
    if (u.ID == d.User) return u.Name;
  return "";
}

void pinAPI(http::ResponseWriter& w, const std::string& path, const Device& d, const Json& body) {
  if (path == "/rapi/pin/set") {
    // A person who has a PIN, even a revoked one, can't set another here; that takes change or
    // reset, which ask for the old PIN or the NAS account.
    if (pinOf(d)) throw E("badAction");
    pinSave(d, jstr(body, "code"));
    pinTouch(d);
    logf("設定通行碼：%s", d.Name);
    ok(w);
  } else if (path == "/rapi/pin/lock") {
    pinForget(d.ID);
    ok(w);
  } else if (path == "/rapi/pin/alive") {
    std::string st = pinState(d);
    // Activity extends an unlock but doesn't create one; without this test the call would open a
    // locked device.
    if (!st.empty()) throw E(st);
    pinTouch(d);
    ok(w);
  } else if (path == "/rapi/pin/unlock") {
    pinCheck(d, jstr(body, "code"));
    pinTouch(d);
    auto rec = pinOf(d);
    Json out{{"ok", true}};
    if (rec && !rec->Digits) out["upgrade"] = true;
    writeJSON(w, out);
  } else if (path == "/rapi/pin/change") {
    std::string st = pinState(d);
    if (!st.empty()) throw E(st);
    pinCheck(d, jstr(body, "old"));
    pinSave(d, jstr(body, "code"));
    pinLockOthers(d, d.ID);
    logf("更改通行碼：%s", d.Name);
    ok(w);
  } else if (path == "/rapi/pin/reset") {
    pinReset(w, d, body);
  } else if (path == "/rapi/pin/appunlock") {
    if (!pinOf(d)) throw E("pinNeeded");
    pinHooks().appUnlock(d, jstr(body, "key"));
    ok(w);
  } else {
    throw E("badAction");
  }
}

void registerPinRoutes() {
  apiRoute("/rapi/admin/pinreset", [](http::ResponseWriter& w, http::Request& r, const Device& caller) {
    Json body = readBody(r);
    std::optional<Device> target;
    {
      auto s = LoadState();
      // The device is copied because t points into the snapshot, which is released at the end of
      // this block. An admin device is answered like an unknown one.
      if (const Device* t = findDevice(*s, jstr(body, "id")); t && !t->isAdmin()) target = *t;
    }
    if (!target) throw E("noDevice");
    pinClear(target->personKey());
    pinLockOthers(*target, "");
    logf("管理者 %s 清掉了 %s 的通行碼", caller.Name, target->Name);
    ok(w);
  });
}

void pinCarrySave() {
  Json alive = Json::object();
  {
    std::lock_guard lk(pinMu);
    int64_t t = clock().nowNanos();
    for (auto& [id, at] : pinUnlocks)
      if (t - at < idleNanos()) alive[id] = at / kSec;
  }
  Json out{{"at", now()}, {"alive", alive}};
  try {
    writeFileDirect(carryPath(), dumpJson(out), 0600);
  } catch (...) {
  }
}

void pinCarryLoad() {
  // The file is removed right after reading, even if it proves unusable, so that a later start
  // doesn't take the same unlocks again.
  auto rr = readFile(carryPath());
  ::unlink(carryPath().c_str());
  if (!rr.ok()) return;
  Json j;
  try {
    j = parseJson(rr.data);
  } catch (...) {
    return;
  }
  if (!j.is_object()) return;
  int64_t t = now();
  if (t - jint(j, "at") > kCarryMaxAge) return;
  auto it = j.find("alive");
  if (it == j.end() || !it->is_object()) return;
  std::lock_guard lk(pinMu);
  for (auto& [id, v] : it->items()) {
    if (!v.is_number()) continue;
    int64_t at = v.get<int64_t>();
    // The original time is kept, not renewed: with pinIdle at 600 and activity 590 s ago, the
    // device has 10 s left.
    if ((t - at) * kSec < idleNanos()) pinUnlocks[id] = at * kSec;
  }
}

void vFail(const std::string& key) {
  std::lock_guard lk(vMu);
  vFails[key].push_back(clock().nowNanos());
}

namespace {
// vMu held.
bool tooManyLocked(const std::string& key) {
  auto it = vFails.find(key);
  if (it == vFails.end()) return false;
  // Old failures are pruned here, when a key is asked about. With failures at 0, 10, 20, 30 and 40
  // s the key is refused until 300 s, when the first no longer lies after the cut and four remain.
  int64_t cut = clock().nowNanos() - kThrottleWindow * kSec;
  std::vector<int64_t> keep;
  for (int64_t t : it->second)
    if (t > cut) keep.push_back(t);
  it->second = std::move(keep);
  return it->second.size() >= kThrottleLimit;
}
}  // namespace

bool vTooMany(const std::string& key) {
  std::lock_guard lk(vMu);
  return tooManyLocked(key);
}

// Test and record share one lock; apart, several attempts at once could all pass the test before
// the first was recorded.
bool vAttempt(const std::string& key, int64_t& stamp) {
  std::lock_guard lk(vMu);
  if (tooManyLocked(key)) return false;
  stamp = clock().nowNanos();
  vFails[key].push_back(stamp);
  return true;
}

void vForgive(const std::string& key, int64_t stamp) {
  std::lock_guard lk(vMu);
  auto it = vFails.find(key);
  if (it == vFails.end()) return;
  auto& v = it->second;
  for (auto t = v.begin(); t != v.end(); ++t)
    if (*t == stamp) {
      // One entry goes per call, as two attempts may share a stamp; erase also invalidates the
      // iterator, so the loop has to end here.
      v.erase(t);
      break;
    }
}

void pinResetForTest() {
  {
    std::lock_guard lk(pinMu);
    pinUnlocks.clear();
    pinFails.clear();
    pinLockUntil.clear();
  }
  std::lock_guard lk(vMu);
  vFails.clear();
}

}  // namespace th
