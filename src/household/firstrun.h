#pragma once
#include <chrono>
#include <optional>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// First-run setup: the owner's first admin device, made once while no admin device exists,
// admitted by the setup code or by one of its stand-ins (this machine, the first-run window
// after boot, the setup QR key, a NAS administrator of a NAS's own package).
namespace th {

// Some device has the role "admin".
bool hasAdminDevice();
bool needFirstRun();

struct FirstRunResult {
  Device device;
  std::string cookie;  // "<device ID>.<secret>", the value of the "th" cookie
};

// The whole first run. `body` is the request object (code, qr, user, pass, site, skipNas,
// base); `r` is the request itself (its forwarding headers decide whether it comes from
// this machine); `address` its client address. Throws apiErr (alreadySetup, loginLocked,
// badCode, nasNotAdmin, acctBadName, acctBadLogin, passShort, passLong, badLogin, nasNoSMB)
// or the error of a save.
FirstRunResult firstRun(const Json& body, const http::Request& r, const std::string& address,
                        const std::string& role, const std::string& name);

// The folder-picker data of the first-run form: drives and the home folder for an empty
// path, else the subfolders of the path.
Json firstRunFolders(const std::string& path);

// The setup QR link {"qr": "tarnhold://setup?...", "expires": unix}; a key lives 600 s and
// is reused until less than 120 s of it remain. Throws noAddr_lan without a LAN address.
Json setupQRNew();
bool setupQRValid(const std::string& key);
void setupQRClear();

// The first-run window from TARNHOLD_FIRSTRUN_OPEN_MIN (1..120 minutes), zero when off.
std::chrono::seconds firstRunOpenWindow();
// Seconds since the machine booted, from /proc/uptime.
std::optional<double> systemUptime();
// The window lets this client in without a code.
bool firstRunOpen(const std::string& address);

// The routes answered before pairing: /rapi/firstrun, /rapi/firstrun/qr,
// /rapi/firstrun/folders and /rapi/firstrun/mkdir. Returns false for any other path;
// otherwise writes the reply or throws the apiErr for the caller's writeErr.
bool firstRunAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& address,
                 const std::string& role);
// The first-run rule of the routes that guard the form: standalone, no admin device yet,
// and this machine or an open first-run window.
bool firstRunAllowed(const http::Request& r, const std::string& address);

// Test hook: replaces /proc/uptime (nullptr restores it).
void setUptimeSourceForTest(std::optional<double> (*fn)());

}  // namespace th
