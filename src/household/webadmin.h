#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http/http.h"

// The container web admin: a password sign-in under /admin/ that opens the local control
// page to browsers of the home network, the one-time setup code, and the login failure
// throttle keyed by client address that every password sign-in shares.
namespace th {

// PBKDF2-HMAC-SHA256 of the password with the salt text, 32 bytes, as 64 lower-case hex
// characters. Also the hash of the login accounts.
std::string waHash(std::string_view password, std::string_view salt, int64_t iterations);

// A web-admin password is set (State.WebAdm with a non-empty Hash).
bool waIsSet();

// At start: with an admin device, removes setup-code.txt; otherwise makes a new setup code,
// writes it to setup-code.txt (0600) and logs the banner.
void waInit();

// The current setup code ("" when there is none). Safe to call from any thread.
std::string setupCode();
// Uses up the setup code: empties it and removes setup-code.txt.
void setupCodeClear();
// A fresh code: 8 characters of A-Z without I, L, O and the digits 2-9.
std::string makeSetupCode();
// A code as typed: trimmed and upper-cased.
std::string typedCode(std::string_view typed);
// The offered code compared with the setup code in constant time; an empty setup code
// matches nothing.
bool setupCodeMatches(std::string_view offered);

// The client may reach /admin/: not from the guest network, and a private or loopback
// address (never the tunnel address).
bool waPeerOK(const http::Request& r);
// The request carries a live "thadm" session.
bool waSessionOK(const http::Request& r);
// Container mode, waPeerOK and waSessionOK.
bool waAllowed(const http::Request& r);

// The login failure throttle: at least 5 failures of the address in the last 300 s.
bool waLocked(const std::string& address);
// Counts a failed login of the address and logs it.
void waFail(const std::string& address);

// Opens a 12-hour session and sets its "thadm" cookie.
void waNewSession(http::ResponseWriter& w);
// Sets the web-admin password (at least 8 characters, else passShort), ends every session
// and uses up the setup code. Throws apiErr or the error of the save.
void waSetPassword(const std::string& password);
// The password is the web-admin password.
bool waCheck(const std::string& password);

// The /admin/ routes (login, logout, status); writes its own replies, never throws.
void waAPI(http::ResponseWriter& w, http::Request& r, const std::string& path);

// Forgets sessions, failures and the setup code (tests only).
void waResetForTest();

}  // namespace th
