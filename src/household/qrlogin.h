#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// QR-code login: a new browser shows an 8-character login code (and its QR link); a device
// that is already paired types or scans it and approves, and the new browser becomes a
// device of the same person with the same role. The code rides on a join request (join.h)
// marked as a QR request; the browser collects its session at /rapi/join/status.
namespace th {

struct State;

constexpr int kLoginCodeLife = 120;   // seconds a code stays valid
constexpr int kQRJoinLife = 1800;     // seconds a QR request lives after its last refresh

// A fresh code: 8 characters of "ABCDEFGHJKMNPQRSTUVWXYZ23456789", drawn without bias.
std::string newLoginCode();
// Upper case, with every tab, space and "-" removed.
std::string normLoginCode(std::string_view code);
// "tarnhold://login?c=<code>&id=<server ID>".
std::string loginLink(const std::string& code);

// /rapi/join/qr (no pairing needed): a new code on the browser's live pending request, or
// a new QR request. Returns {"code", "qr", "expires"}. Throws tooMany (a sixth live QR
// request from one address).
Json joinQR(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role);

// The device `approver` approves the request that carries `code`. With `peek` it only
// returns {"name", "ua", "ip", "twin"}; otherwise it makes the device (or, for a twin
// request, the further identity) and returns {"ok": true, "name", ["twin": true]}.
// Throws badLoginCode, tooMany or the twin errors.
Json approveByCode(const Device& approver, const std::string& code, bool peek);

// Services of other subsystems that QR login calls; their owners replace them at start.
struct QRHooks {
  // Adds to the physical device `d` an identity of the person (role, user); runs inside
  // mutate. Default: twin identities are not available (noDevice).
  std::function<Device(State& s, const Device& d, const std::string& role, const std::string& user)> twinAdd;
};
QRHooks& qrHooks();

}  // namespace th
