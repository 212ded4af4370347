#pragma once
#include <string>

// Shutting the machine down or restarting it from the page, only where the program owns the
// machine: run as root from a system-wide installation, not in a container.
namespace th {

// Marks a system-wide installation.
constexpr const char* kSystemBinary = "/opt/tarnhold/tarnhold";

// The effective user is root, the server is not in container mode and kSystemBinary is a
// regular file.
bool canPower();

// "shutdown" or "reboot" (else badRequest): saves the state, and 1.5 s later runs "sync" and
// "systemctl poweroff" or "systemctl reboot".
void doPower(const std::string& action);

// /rapi/admin/power.
void registerPowerRoutes();

}  // namespace th
