#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "server/state.h"

// The household rules the owner sets: vault available, self-destruct available, and
// whether the owner's devices see the persons' folders. Every device reads them; only
// admin devices change them, and each change is logged (the newest 200 kept).
namespace th {

constexpr size_t kPolicyLogMax = 200;

// The three flags (no log); all false while no rule was ever changed.
HousePolicy housePolicy();
HousePolicy housePolicyLocked(const State& s);
// {"vault","boom","adminSees"} as /rapi/me shows them.
Json policyPublic();
// The rules object: the public flags and "log" newest first (null when empty).
Json policyRules();

// Changes one rule ("vault", "boom" or "adminSees"; else badAction) as admin device `d`.
// Switching self-destruct off cancels every armed countdown in the same change and tells
// each person; switching adminSees tells every person and resets the collection caches.
// Setting a rule to the value it has changes nothing.
void policySet(const Device& d, std::string_view key, bool on);

// Answers "/rapi/policy" (any device, any method) and "/rapi/admin/policy" (admins, POST).
void policyAPI(http::ResponseWriter& w, http::Request& r, std::string_view path, const Device& d);

// Removes every armed self-destruct from the record and returns their person keys in
// stored order. The records belong to the self-destruct feature and stay raw here.
std::vector<std::string> boomsCancelAllLocked(State& s);

// Called (outside the state lock) after adminSees changed, so cached views that depend on
// the rule are made again. Listeners add themselves once at start.
void onAdminSeesChange(std::function<void()> fn);

void registerPolicyRoutes();

}  // namespace th
