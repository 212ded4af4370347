#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// Join requests: a browser without an invitation asks to join, signed in with an account,
// and waits until an owner device (or the owner at this machine) approves or denies it.
// The request's secret travels in the `thj` cookie and becomes the session secret of the
// device made on approval. QR-code logins ride on the same requests (qrlogin.h).
namespace th {

struct State;

// A pending request as approvers see it.
struct PublicReq {
  std::string ID, Name, Net, IP, UA, NASUser, Home;
  int64_t Created = 0;
  template <class V> void visit(V& v) {
    v("id", ID); v("name", Name); v("net", Net); v("ip", IP); v("ua", UA); v("nasUser", NASUser, kOmitEmpty);
    v("home", Home, kOmitEmpty); v("created", Created);
  }
};

constexpr int kJoinCookieAge = 86400;    // sign-in requests
constexpr int kQRJoinCookieAge = 1800;   // QR-code requests

// The first `thj` cookie split at its first "."; both empty without a cookie or a ".".
std::pair<std::string, std::string> joinCookie(const http::Request& r);
// Adds "thj=<value>; Path=/; Max-Age=<n>; HttpOnly; SameSite=Strict" as a further
// Set-Cookie header; an empty value with 0 clears it.
void setJoinCookie(http::ResponseWriter& w, std::string_view value, int maxAge);
// Appends a new pending request made now and living `life` seconds; returns the join
// cookie's value "<ID>.<secret>". Runs inside mutate.
std::string addJoinReqLocked(State& s, const std::string& name, const std::string& role, const std::string& address,
                             const std::string& ua, int64_t life, JoinReq extra = {});
// The User-Agent header as requests keep it (at most 160 characters).
std::string joinUA(const http::Request& r);

// The live request with this ID whose hash is that of `secret`; nullptr for an empty ID.
// Runs inside mutate (or on a snapshot).
JoinReq* findJoin(State& s, std::string_view id, std::string_view secret);
const JoinReq* findJoin(const State& s, std::string_view id, std::string_view secret);
// Status of the request named by the join cookie; empty when none, and for a pending QR request.
std::string joinStatus(const http::Request& r);

// `name` trimmed, `fallback` when that is empty, cut to 30 code points.
// Throws badName when the name holds a control character.
std::string cleanName(std::string_view name, std::string_view fallback);

// /rapi/join: the caller signs in and a request is made or refreshed.
Json createJoin(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role);
// /rapi/join/status: the answer for the browser that asked; hands over the session
// cookie once approved. Saves the state only when it changed something.
Json checkJoin(http::ResponseWriter& w, http::Request& r);

// Live pending sign-in requests (QR requests left out), in list order.
std::vector<PublicReq> listJoins();
int pendingJoins();

// Approves a request. `params` holds `id`, `role`, `name`, `user`, `userName`, `canUpload`.
// A request from the guest range always becomes a guest device. Returns the new device.
Device approveJoin(const Json& params);
// Denies a live pending request; anything else is left alone.
void denyJoin(const std::string& id);

// Makes one folder `name` under `parent` (mode 0755) and returns its path.
std::string makeFolder(const std::string& parent, const std::string& name);
// The trimmed name of a new folder (at most 100 characters, no leading dot). Throws badName.
std::string newFolderName(std::string_view name);

// Routes of join requests that need a paired device: /rapi/admin/requests, approve, deny.
void registerJoinRoutes();

}  // namespace th
