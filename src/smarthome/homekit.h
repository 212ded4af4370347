#pragma once
#include <mutex>
#include <string>
#include <string_view>

// The household's HomeKit bridge: the bridge accessory and one accessory per bridged device,
// served by the accessory server of base/hap with the pairing store in <data>/homekit.
//
// Lock order: hapMu before the State lock; nothing takes hapMu while holding the State lock.
namespace th {

// Guards the running bridge, its setters and its last error.
extern std::mutex hapMu;

// Stops the running bridge (waiting at most 5 s for it to end) and starts it again from the
// record; the bridge stays off in container mode or with TARNHOLD_NO_HOMEKIT set. A failure
// is kept for hapLastError and logged. Takes hapMu and the State lock: call it holding neither.
void hapRestart();
// Tells HomeKit controllers the device's new state; nothing when the device has no accessory.
void hapReflect(const std::string& id, bool on);
// A bridge exists and its pairing store holds at least one pairing.
bool hapPaired();
// The text of the bridge's last failure; empty after a successful start.
std::string hapLastError();

// The setup URI "X-HM://" + 9 base-36 digits + the setup id, for a bridge on IP. A code that
// is no decimal number counts as 0.
std::string hapSetupURI(const std::string& code, const std::string& setupId);
// The first TCP port of 8868 to 8887 that can be bound on all interfaces; 8868 when none can.
int hapFreePort();
// The firmware text the accessories report, from the program's version text.
std::string hapFirmware();
std::string hapFirmwareOf(std::string_view version);

// Stops the bridge and forgets its error (tests only).
void hapStopForTest();

}  // namespace th
