#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// The app-lock PIN: one 6-digit PIN per person key, shared by that person's devices; a
// device is unlocked while it reports PIN activity within the idle time. Wrong PINs are
// counted per person key (waits after 5 and 10, revocation at 15).
//
// Locks: the PIN tables (unlocks, failure counts, waits) have one mutex of their own; the
// failure throttle (vFail/vTooMany) another. Neither is ever held together with the state
// lock, and PBKDF2 is computed outside every lock. None of these may be called inside mutate.
namespace th {

constexpr int kPinIter = 200000;

// The PIN record of the device's person key, if any.
std::optional<PinRec> pinOf(const Device& d);
// "" (unlocked), "pinNeeded", "pinRevoked" or "appLocked".
std::string pinState(const Device& d);
// The lock test of the API gate: the state as an apiErr with status 423, or nothing.
void pinGate(const Device& d);
// Marks the device's PIN activity as now.
void pinTouch(const Device& d);
// Drops the unlock of every device of d's person key except `keptID` (all when empty).
void pinLockOthers(const Device& d, const std::string& keptID);
// Drops one device's unlock (after its removal).
void pinForget(const std::string& deviceID);

// Throws E(lenCode) unless `code` is lenMin..lenMax ASCII digits, E("pinWeak") for a weak
// pattern (all equal, ascending or descending run, repeated pair or triple).
void digitsValid(std::string_view code, size_t lenMin, size_t lenMax, const std::string& lenCode);
// digitsValid of the trimmed PIN with 6..6 and pinLen.
void pinValid(std::string_view pin);
// Validates and stores a new PIN (trimmed) for the device's person key.
void pinSave(const Device& d, std::string_view pin);
// Verifies a PIN with the failure counting; throws pinNeeded, pinRevoked, pinWait <min>,
// pinBad <left>. Also confirms destructive actions elsewhere.
void pinCheck(const Device& d, std::string_view pin);
// Removes the person key's PIN record (errors of the save are ignored).
void pinClear(const std::string& personKey);

// The /rapi/pin/<...> routes (POST only; the router checks the method).
void pinAPI(http::ResponseWriter& w, const std::string& path, const Device& d, const Json& body);
// Registers /rapi/admin/pinreset.
void registerPinRoutes();

// The account name of the device's person: State.OwnerNAS for admin devices, else the
// name of the device's User; "" when none.
std::string nasNameOf(const Device& d);

// pin-carry.json keeps unlocked devices over a restart for an update.
void pinCarrySave();
void pinCarryLoad();

// Failure throttle per key: vTooMany is true when 5 or more failures lie in the last 300 s.
void vFail(const std::string& key);
bool vTooMany(const std::string& key);
// vTooMany and vFail in one step, for attempts that run concurrently: false (nothing
// recorded) when vTooMany; else a failure is recorded at once and its time returned in
// `stamp`, so that attempts still running count. vForgive takes it back when the attempt
// succeeds.
bool vAttempt(const std::string& key, int64_t& stamp);
void vForgive(const std::string& key, int64_t stamp);

// Services of other subsystems the PIN routes call. Each has a working default; their
// owners replace them at start.
struct PinHooks {
  // Proves a person's account (container mode: the host NAS login); throws its error.
  std::function<void(const std::string& user, const std::string& pass)> nasAuth;
  // Proves the companion app's unlock key and calls pinTouch; throws its error.
  std::function<void(const Device& d, const std::string& key)> appUnlock;
  // A demo device is never locked.
  std::function<bool(const Device& d)> demoDevice;
};
PinHooks& pinHooks();

// Forgets every in-memory table (tests only).
void pinResetForTest();

}  // namespace th
