/*
 * Holds the house rules (vault, boom, adminSees) in the shared state and lets admins switch them.
 * policySet changes the flag, its log entry and any armed countdowns inside one mutate and only
 * collects whom to tell. Notices, log lines and hooks follow once mutate has returned, so they run
 * outside the state lock. policyAPI answers with the resulting rules on both of its paths.
 */
#include "server/policy.h"

#include <mutex>

#include "household/accounts.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/log.h"
#include "server/reply.h"
#include "server/notify.h"

namespace th {
namespace {

std::mutex hookMu;  // guards adminSeesHooks; taken after the state lock is released
std::vector<std::function<void()>>& adminSeesHooks() {
  static std::vector<std::function<void()>> v;
  return v;
}

// Copies the hooks under hookMu and runs them without it, so a hook may call onAdminSeesChange
// without deadlock; one added that way first runs at the next change.
void runAdminSeesHooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> g(hookMu);
    hooks = adminSeesHooks();
  }
  for (auto& f : hooks) f();
}

void policyNotice(const std::string& key, const std::string& from, const std::string& event) {
  Notice n;
  n.Kind = "policy";
  n.From = from;
  n.Name = event;
  notifyAdd(key, n);
}

}  // namespace

// Copies the three flags but not the log. Without a stored policy the defaults of HousePolicy
// apply.
HousePolicy housePolicyLocked(const State& s) {
  HousePolicy p;
  if (s.Policy) {
    p.VaultOff = s.Policy->VaultOff;
    p.BoomOff = s.Policy->BoomOff;
    p.AdminSees = s.Policy->AdminSees;
  }
  return p;
}

HousePolicy housePolicy() { return housePolicyLocked(*LoadState()); }

namespace {
// Two flags are stored as "off" and shown as "on": VaultOff true becomes "vault": false. adminSees
// passes through unchanged.
Json publicOf(const HousePolicy& p) {
  return {{"vault", !p.VaultOff}, {"boom", !p.BoomOff}, {"adminSees", p.AdminSees}};
}
}  // namespace

Json policyPublic() { return publicOf(housePolicy()); }

Json policyRules() {
  auto s = LoadState();
  Json out = publicOf(housePolicyLocked(*s));
  // The reply has null, not an empty array, when nothing was logged yet.
  Json log = nullptr;
  if (s->Policy && !s->Policy->Log.empty()) {
    log = Json::array();
    // Entries are appended as they happen, so walking backwards puts the newest first.
    for (auto it = s->Policy->Log.rbegin(); it != s->Policy->Log.rend(); ++it) log.push_back(toJson(*it));
  }
  out["log"] = log;
  return out;
}

// Call inside mutate. The keys are gathered before the reset because they are the only record of
// whom to notify.
std::vector<std::string> boomsCancelAllLocked(State& s) {
  std::vector<std::string> keys;
  if (s.Booms.is_object())
    for (auto& [k, v] : s.Booms.items()) keys.push_back(k);
  s.Booms = Json();
  return keys;
}

void policySet(const Device& d, std::string_view key, bool on) {
  std::string name = personName(d);
  bool changed = false;
  std::vector<std::string> cancelled, persons;
  mutate([&](State& s) {
    // Refused before emplace below, so an unknown key creates no policy record.
    if (key != "boom" && key != "vault" && key != "adminSees") throw E("badAction");
    HousePolicy& p = s.Policy ? *s.Policy : s.Policy.emplace();
    if (key == "boom") {
      // Compared before the overwrite. Turning boom off while BoomOff is false gives false !=
      // true, so changed is set; a repeat gives true != true and leaves it unset.
      changed = p.BoomOff != !on;
      p.BoomOff = !on;
      if (!on) cancelled = boomsCancelAllLocked(s);
    } else if (key == "vault") {
      changed = p.VaultOff != !on;
      p.VaultOff = !on;
    } else {
      changed = p.AdminSees != on;
      p.AdminSees = on;
    }
    if (!changed) return;
    p.Log.push_back(PolicyLog{now(), name, std::string(key), on});
    // Trims from the front, so the latest kPolicyLogMax entries stay.
    if (p.Log.size() > kPolicyLogMax) p.Log.erase(p.Log.begin(), p.Log.end() - kPolicyLogMax);
    for (auto& u : s.Users) persons.push_back(u.ID);
  });
  // Countdowns cancelled with the rule are announced even when the rule itself was already
  // off: they were armed against it and are gone now.
  for (auto& k : cancelled) {
    policyNotice(k, name, "boomCancel");
    logf("自爆：管理者關閉了自爆，%s 的倒數取消了", k);
  }
  if (!changed) return;
  logf("家裡的規則：%s 把「%s」改成 %v", name, key, on);
  // Only adminSees is announced to the people gathered above and runs the hooks; the other two
  // rules end with the log line.
  if (key == "adminSees") {
    for (auto& id : persons) policyNotice(id, name, on ? "adminSees" : "adminSeesOff");
    runAdminSeesHooks();
  }
}

void onAdminSeesChange(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(hookMu);
  adminSeesHooks().push_back(std::move(fn));
}

// Only the admin path can change a rule, and it needs an admin and POST; the other path just
// reads. After a change the reply already shows the new rules.
void policyAPI(http::ResponseWriter& w, http::Request& r, std::string_view path, const Device& d) {
  if (path == "/rapi/admin/policy") {
    if (!d.isAdmin()) throw E("adminOnly");
    if (r.method != "POST") throw E("badMethod", "", 405);
    Json b = readBody(r);
    policySet(d, jstr(b, "key"), jbool(b, "on"));
  }
  writeJSON(w, policyRules());
}

void registerPolicyRoutes() {
  for (const char* p : {"/rapi/policy", "/rapi/admin/policy"}) {
    // Each handler captures its own copy of the path, which tells policyAPI which of the two
    // routes was called.
    std::string path = p;
    apiRoute(path, [path](http::ResponseWriter& w, http::Request& r, const Device& d) { policyAPI(w, r, path, d); });
  }
}

}  // namespace th
