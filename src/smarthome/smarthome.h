#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/state.h"
#include "smarthome/dohome.h"
#include "smarthome/model.h"

// The smart-home record, the last-seen table, switching and the minute worker.
namespace th {

// When each device was last seen (Unix nanoseconds of the replaceable clock); in memory only.
// smartSeenMu is never held while the state lock is taken.
extern std::mutex smartSeenMu;
std::map<std::string, int64_t>& smartSeenLocked();  // needs smartSeenMu
// The entry is younger than 180 s (needs smartSeenMu).
bool smartOnlineLocked(const std::string& id);
void smartSeenNow(const std::string& id);

// The record of a state ("smart" absent: nothing), local keys opened: a stored value that is
// no sealing (an older file kept it in the clear) is taken as it is, a sealing that no longer
// opens is kept aside and written back unchanged. Throws JsonTypeError on a broken record.
std::optional<SmartHome> smartFrom(const State& s);
// Stores the record in the state with its local keys sealed (vaultSeal).
void smartInto(State& s, const SmartHome& h);
// The current record; an empty one when there is none.
SmartHome smartLoad();
// Runs `fn` on the record inside one state change (mutate), after smartLocked.
void smartMutate(const std::function<void(SmartHome&)>& fn);
// Makes what is missing: the setup code (8 digits, redrawn while HomeKit forbids it), the
// setup id, NextAid at least 1.
SmartHome& smartLocked(SmartHome& h);
// n characters picked uniformly from the alphabet with the cryptographic random source.
std::string randFrom(std::string_view alphabet, int n);
// Replaces the random source randFrom draws from (a number below the bound); nullptr restores it.
void setRandDrawForTest(std::function<uint32_t(uint32_t bound)> draw);
// The setup code is one HomeKit refuses: eight equal digits, 12345678 or 87654321.
bool homeKitCodeForbidden(std::string_view code);

// A copy of the device with that id, from the current record.
std::optional<SmartDev> smartFind(const std::string& id);
// Notes every answer as seen, then adds new plugs and moves known devices to their new address.
void smartMerge(const std::vector<doHomePong>& answers);
// Switches a device; throws smartNone or smartOffline (or irPower's error for appliances).
void smartPower(const std::string& id, bool on);
// One refresh pass: discovery, merge, Tuya beacons and hub probes.
void smartRefresh();
// Task: refreshes, starts the bridge, then refreshes every 60 s. Off in container mode.
void smartWorker();

}  // namespace th
