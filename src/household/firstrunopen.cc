/*
 * Decides whether the setup form may be used without a code, from the time since boot, the
 * client's network and the current state. firstRunOpen combines the configured window with the
 * uptime, and firstRunAllowed adds the local machine as a second way in. Neither holds in docker
 * mode or once an admin device exists.
 */
#include <cstdlib>

#include "base/fs.h"
#include "household/firstrun.h"
#include "household/netrole.h"
#include "server/config.h"
#include "server/listen.h"
#include "server/state.h"

namespace th {

namespace {

std::optional<double> procUptime() {
  ReadResult rr = readFile("/proc/uptime");
  if (!rr.ok()) return std::nullopt;
  // Of "350.25 1200.50" the first field, 350.25, is the uptime in seconds.
  std::string field = rr.data.substr(0, rr.data.find_first_of(" \t\n"));
  if (field.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size()) return std::nullopt;
  return v;
}
std::optional<double> (*uptimeSource)() = procUptime;

}  // namespace

bool hasAdminDevice() {
  for (const Device& d : LoadState()->Devices)
    if (d.isAdmin()) return true;
  return false;
}

bool needFirstRun() { return !hasAdminDevice(); }

std::chrono::seconds firstRunOpenWindow() {
  const char* v = std::getenv("TARNHOLD_FIRSTRUN_OPEN_MIN");
  if (!v || !*v) return std::chrono::seconds(0);
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The test of `end` refuses trailing text: "10" gives ten minutes, "10m" turns the window off.
  if (*end != '\0' || n < 1 || n > 120) return std::chrono::seconds(0);
  return std::chrono::minutes(n);
}

std::optional<double> systemUptime() { return uptimeSource(); }

bool firstRunOpen(const std::string& address) {
  auto window = firstRunOpenWindow();
  if (window.count() == 0 || dockerMode() || hasAdminDevice()) return false;
  if (address == kTunnelIP) return false;
  if (netRole(address) != "lan") return false;
  auto up = systemUptime();
  // With a window of 10 the limit is 600: an uptime of 599.9 is let in, 600.0 is not. An
  // unreadable uptime keeps the window shut.
  return up && *up < (double)window.count();
}

bool firstRunAllowed(const http::Request& r, const std::string& address) {
  return !dockerMode() && needFirstRun() && (isLocalRequest(r) || firstRunOpen(address));
}

void setUptimeSourceForTest(std::optional<double> (*fn)()) { uptimeSource = fn ? fn : procUptime; }

}  // namespace th
