/*
 * Lets several persons use one device: each identity is a Device record of its own, and records
 * with the same non-empty Twin value form a group. A person joins by account and password or by a
 * code that is approved while the device polls; twinAddLocked builds the new record. twinSwitch
 * then moves the browser to another identity by issuing it a new session. The backup key BkKey is
 * moved between members and not copied. Changes look the caller's record up again by ID inside
 * mutate, since the Device passed in may be older than the state.
 */
#include "household/twin.h"

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "household/accounts.h"
#include "household/appapi.h"
#include "household/auth.h"
#include "household/pin.h"
#include "household/qrlogin.h"
#include "household/space.h"
#include "household/webadmin.h"
#include "server/errors.h"
#include "server/listen.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/state.h"

namespace th {
namespace {

constexpr int kTwinCodeLife = 120;
constexpr int kPendingCodesMax = 5;

// The pointer leads into s.Devices and is invalid once a device is added or erased.
Device* findDev(State& s, const std::string& id) {
  for (auto& d : s.Devices)
    if (d.ID == id) return &d;
  return nullptr;
}
const Device* findDev(const State& s, const std::string& id) { return findDev(const_cast<State&>(s), id); }

// Must give the same form as Device::personKey, with which twinAddLocked compares it.
std::string keyOf(const std::string& role, const std::string& user) { return role == "admin" ? "@owner" : user; }

std::string displayName(const State& s, const Device& d) {
  if (d.isAdmin()) return s.OwnerNAS.empty() ? d.Name : s.OwnerNAS;
  if (const User* u = findUser(s, d.User)) return u->Name;
  return d.Name;
}

// The other identities of d's group as stored (copies), in list order.
std::vector<Device> othersOf(const Device& d) {
  std::vector<Device> out;
  if (d.Twin.empty()) return out;
  auto s = LoadState();
  for (auto& x : s->Devices)
    if (x.Twin == d.Twin && x.ID != d.ID) out.push_back(x);
  return out;
}

void ok(http::ResponseWriter& w) { writeJSON(w, Json{{"ok", true}}); }

Json twinBody(http::Request& r) { return readBody(r); }

// The lock on the address is tested before the password, so a locked address gets no further
// attempt. Only a wrong login counts towards the lock; other failures of nasAuth are passed on
// uncounted.
void addByAcct(http::ResponseWriter& w, http::Request& r, const Device& d, const Json& body) {
  const std::string address = clientIP(r);
  if (waLocked(address)) throw E("loginLocked");
  const std::string user = trimSpace(jstr(body, "user"));
  try {
    pinHooks().nasAuth(user, jstr(body, "pass"));
  } catch (const std::exception& e) {
    if (isBadLogin(&e)) waFail(address);
    throw;
  }
  // Looked up before mutate because twinWhoByAcct loads the state itself.
  const auto who = twinWhoByAcct(user);  // not a structured binding: the lambda captures it
  const std::string& role = who.first;
  const std::string& uid = who.second;
  Device made;
  mutate([&](State& s) { made = twinAddLocked(s, d, role, uid); });
  logf("%s 在這台加入了另一個人：%s（帳號密碼）", d.Name, user);
  writeJSON(w, Json{{"id", made.ID}});
}

// Stores a join request that holds only the hash of the code; the code itself goes out in this
// answer. TwinOf ties the request to this device, and checkCode answers for no other.
void addByCode(http::ResponseWriter& w, const Device& d) {
  const std::string code = newLoginCode(), link = loginLink(code);
  const int64_t t = now();
  JoinReq q{.ID = newSecret(6), .Name = d.Name, .IP = d.IP, .Status = "pending", .QR = true,
            .Code = hashSecret(code), .CodeExp = t + kTwinCodeLife, .TwinOf = d.ID};
  q.Created = t;
  q.Expires = t + kTwinCodeLife;
  bool tooMany = false;
  mutate([&](State& s) {
    // Expires = 0 ends the device's earlier pending code, so it has at most one live at a time and
    // the old one is not counted below.
    for (auto& x : s.Requests)
      if (x.TwinOf == d.ID && x.Status == "pending" && x.Expires > t) x.Expires = 0;
    // Counts by address and not by device: with five live codes from other devices on the same
    // address, this one is refused.
    int live = 0;
    for (auto& x : s.Requests)
      if (x.QR && x.Status == "pending" && x.Expires > t && x.IP == d.IP) ++live;
    // The earlier code stays ended even when this one is refused.
    if (live >= kPendingCodesMax) tooMany = true;
    else s.Requests.push_back(q);
  });
  // Thrown only after mutate has returned, so that the ended code above is kept.
  if (tooMany) throw E("tooMany");
  writeJSON(w, Json{{"req", q.ID}, {"code", code}, {"qr", link}, {"expires", kTwinCodeLife}});
}

void checkCode(http::ResponseWriter& w, const Device& d, const std::string& req) {
  Json out = {{"status", "pending"}};
  const int64_t t = now();
  mutate([&](State& s) {
    for (auto& x : s.Requests) {
      if (x.ID != req || x.TwinOf != d.ID) continue;
      // Tested before the expiry, so an approval is still reported when the device asks after the
      // time has run out.
      if (x.Status == "approved") {
        out = {{"status", "approved"}, {"id", x.Device}};
        x.Expires = 0;
      } else if (t >= x.Expires || t >= x.CodeExp) {
        out = {{"status", "expired"}};
      }
      return;
    }
  });
  writeJSON(w, out);
}

// Moves the key from the other members to this one. When this device already holds it, nothing
// moves and nothing is logged; when nobody in the group does, twinNoBackup is thrown.
void takeBackup(http::ResponseWriter& w, const Device& d) {
  std::string oldHolder;
  mutate([&](State& s) {
    Device* me = findDev(s, d.ID);
    if (!me || me->Twin.empty()) throw E("noDevice");
    for (auto& x : s.Devices) {
      if (x.ID == me->ID || x.Twin != me->Twin || x.BkKey.empty()) continue;
      me->BkKey = x.BkKey;
      x.BkKey.clear();
      // Remembered for the log line, which is written outside the lock.
      oldHolder = displayName(s, x);
    }
    if (me->BkKey.empty()) throw E("twinNoBackup");
  });
  if (!oldHolder.empty()) logf("自動備份改給 %s（原本給 %s）：%s", personName(d), oldHolder, d.Name);
  ok(w);
}

void removeTwin(http::ResponseWriter& w, const Device& d, const std::string& id) {
  {
    // The block releases the snapshot before the state is changed. An unknown ID, the device
    // itself and a member of another group give the same error.
    auto s = LoadState();
    const Device* me = findDev(*s, d.ID);
    const Device* other = findDev(*s, id);
    if (!me || me->Twin.empty() || !other || other->ID == me->ID || other->Twin != me->Twin) throw E("noDevice");
  }
  // The key has to move before removeDevice, or it would vanish with the record and the group
  // would lose its backup. Both records are looked up again because the state may have changed
  // since the check.
  mutate([&](State& s) {
    Device* me = findDev(s, d.ID);
    Device* other = findDev(s, id);
    if (me && other && !other->BkKey.empty()) {
      me->BkKey = other->BkKey;
      other->BkKey.clear();
    }
  });
  removeDevice(id);
  pinForget(id);
  ok(w);
}

}  // namespace

// The group includes the device itself, marked Me. A device without a group is listed alone, from
// its stored record if there is one and else from d.
std::vector<PublicTwin> twinList(const Device& d) {
  auto s = LoadState();
  std::vector<const Device*> group;
  if (!d.Twin.empty())
    for (auto& x : s->Devices)
      if (x.Twin == d.Twin) group.push_back(&x);
  const Device* self = findDev(*s, d.ID);
  if (group.empty()) group.push_back(self ? self : &d);
  std::vector<PublicTwin> out;
  for (auto* x : group)
    out.push_back({.ID = x->ID, .Name = displayName(*s, *x), .Role = x->Role, .Me = x->ID == d.ID, .Bk = !x->BkKey.empty()});
  return out;
}

// Returns a copy of the identity, new or already present; adding the same person twice yields the
// same record.
Device twinAddLocked(State& s, const Device& d, const std::string& role, const std::string& user) {
  Device* me = findDev(s, d.ID);
  if (!me) throw E("noDevice");
  const std::string want = keyOf(role, user);
  if (want == me->personKey()) throw E("twinSelf");
  // The first addition founds the group, and the device itself becomes a member.
  if (me->Twin.empty()) me->Twin = newSecret(6);
  for (auto& x : s.Devices)
    if (x.Twin == me->Twin && x.personKey() == want) return x;
  const int64_t t = now();
  // The hashed secret is thrown away, so no cookie can match this record until twinSwitch gives it
  // a session.
  Device n{.ID = newSecret(6), .Name = me->Name, .Role = role, .Hash = hashSecret(newSecret(32))};
  n.Twin = me->Twin;
  n.Created = n.LastSeen = t;
  // Address, app and peer are taken over because both records stand for the same device.
  n.IP = me->IP;
  n.App = me->App;
  n.P2PPeer = me->P2PPeer;
  if (role == "admin") {
    n.CanUpload = true;
  } else {
    const User* u = findUser(s, user);
    if (!u) throw E("noUser");
    givePerson(n, *u);
  }
  s.Devices.push_back(n);
  return n;
}

// The owner is tried first and so wins over a person of the same name. Names match without regard
// to case or outer blanks.
std::pair<std::string, std::string> twinWhoByAcct(const std::string& name) {
  auto s = LoadState();
  if (!s->OwnerNAS.empty() && sameName(s->OwnerNAS, name)) return {"admin", ""};
  for (auto& u : s->Users)
    if (sameName(u.Name, name)) return {"guest", u.ID};
  throw E("twinNoPerson");
}

// The target must be another member of the caller's group. Its hash is replaced, so a cookie
// issued earlier for that identity stops matching; the identity being left keeps its own hash.
void twinSwitch(http::ResponseWriter& w, const Device& d, const std::string& targetID) {
  const std::string session = newSecret(32);
  Device target;
  mutate([&](State& s) {
    Device* me = findDev(s, d.ID);
    Device* t = findDev(s, targetID);
    if (!me || me->Twin.empty() || !t || t->ID == me->ID || t->Twin != me->Twin) throw E("noDevice");
    t->Hash = hashSecret(session);
    t->LastSeen = now();
    target = *t;
  });
  pinForget(d.ID);
  pinForget(target.ID);
  // The cookie carries the record's ID and the plain session, while the state holds only the hash.
  setCookie(w, target.ID + "." + session, kSessionMaxAge);
  logf("切換帳號：%s → %s", d.Name, personName(target));
  ok(w);
}

void twinOpenAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  if (path == "/rapi/twin") {
    std::string appKey;
    if (const Device* me = findDev(*LoadState(), d.ID)) appKey = me->AppKey;
    return writeJSON(w, Json{{"list", toJson(twinList(d))}, {"face", !appKey.empty()}});
  }
  // Any path other than the list is taken as a switch, which changes the state and therefore needs
  // POST.
  if (r.method != "POST") throw E("badMethod", "", 405);
  twinSwitch(w, d, jstr(twinBody(r), "id"));
}

void twinAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d) {
  if (r.method != "POST") throw E("badMethod", "", 405);
  // path must begin with this prefix: a shorter one makes substr throw, and another one of enough
  // length is cut at the wrong place.
  const std::string sub = path.substr(std::string_view("/rapi/twin/").size());
  Json body = twinBody(r);
  if (sub == "acct") return addByAcct(w, r, d, body);
  if (sub == "code") return addByCode(w, d);
  if (sub == "check") return checkCode(w, d, jstr(body, "req"));
  if (sub == "backup") return takeBackup(w, d);
  if (sub == "remove") return removeTwin(w, d, jstr(body, "id"));
  throw E("badAction");
}

// Looks among the other members only, so a key of d itself is not found here. An empty key matches
// nobody.
std::optional<Device> appBackupTwin(const Device& d, const std::string& key) {
  if (key.empty()) return std::nullopt;
  for (auto& x : othersOf(d))
    if (appBackupKeyOK(x, key)) return x;
  return std::nullopt;
}

bool appKeyIsTwins(const Device& d, const std::string& key) {
  if (key.empty()) return false;
  // AppKey is stored as a hash, so the key is hashed once and compared in that form.
  const std::string h = hashSecret(key);
  for (auto& x : othersOf(d))
    if (!x.AppKey.empty() && ctEqual(h, x.AppKey)) return true;
  return false;
}

// Falls back to d when it has no group, holds the key itself, or no member holds one.
Device twinBackupDev(const Device& d) {
  if (d.Twin.empty() || !d.BkKey.empty()) return d;
  for (auto& x : othersOf(d))
    if (!x.BkKey.empty()) return x;
  return d;
}

// Compares the whole text, so an error with the same code but a parameter after the last colon
// does not count as a bad login.
bool isBadLogin(const std::exception* e) {
  if (!e) return false;
  std::string t = e->what();
  return t == "E:badLogin:" || t == "E:acctBadLogin:";
}

}  // namespace th
