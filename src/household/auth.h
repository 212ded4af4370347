#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// Device sessions: the long-lived "th" cookie "<device ID>.<secret>" that a paired client
// sends on every request, the in-memory last-seen table, the claim attempt limit, and the
// renaming and removal of devices. Only hashes of session secrets are stored.
//
// Every function here reads or changes the state itself: call them outside mutate.
namespace th {

inline constexpr std::string_view kSessionCookie = "th";
inline constexpr int kSessionMaxAge = 315360000;  // 3650 days

// The calling device (a copy), found by the hash of the cookie's secret against the
// device's own hash or one of its link-code hashes; none for a missing or malformed cookie
// or a secret that matches nothing.
std::optional<Device> deviceFromReq(const http::Request& r);

// Adds "Set-Cookie: th=<value>; Path=/; Max-Age=<maxAge>; HttpOnly; SameSite=Strict"
// beside any other Set-Cookie header. An empty value with maxAge 0 clears the cookie.
void setCookie(http::ResponseWriter& w, std::string_view value, int maxAge);

// Notes the device as seen now from `address`. The state file is written only when the
// stored last-seen time is more than 600 s old or the address changed.
void touchDevice(const Device& d, const std::string& address);

// The last time and address a device was seen by this process.
struct SeenRec {
  int64_t t = 0;
  std::string ip;
};
std::optional<SeenRec> lastSeenOf(std::string_view id);

// Counts one attempt under `key` (a client address, "logincode:<id>", "restore:<ip>",
// "appkey:<id>", "p2p:<peer>"); true while at most 10 fall in the window of 300 s that
// began with the window's first attempt. Refused attempts count too.
bool allowClaim(const std::string& key);

// The device with this ID is an admin device and no other admin device exists.
bool lastAdminDevice(std::string_view id);

// Removes every device with this ID (saving even when none matched); withdraws the bound
// phone peer's access when no remaining device is bound to it.
void removeDevice(std::string_view id);

// Renames a device from body.name and passes body.folder / body.canUpload on to its person.
// Throws noDevice for an unknown ID, or the error of the person change.
void setDevice(std::string_view id, const Json& body);

// Forgets the last-seen and attempt tables (tests only).
void authResetForTest();

}  // namespace th
