#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// Invitations and link codes: one-time links that pair a new browser or phone. An admin
// invitation pairs another device of the owner, a guest invitation a device of a household
// person; a link code makes a further browser the same device with a secret of its own.
// Only the hash of a token is stored; the token travels in the link's fragment
// ("#i=" for invitations, "#l=" for link codes).
//
// Every function here reads or changes the state itself: call them outside mutate.
namespace th {

struct InviteResult {
  std::string URL, Account;
  bool NoPass = false;
  std::string App;
  int64_t Expires = 0;
  std::string ID, Host;
  template <class V> void visit(V& v) {
    v("url", URL); v("account", Account, kOmitEmpty); v("noPass", NoPass, kOmitEmpty); v("app", App, kOmitEmpty);
    v("expires", Expires); v("id", ID); v("host", Host);
  }
};

// Makes an invitation of role "admin" or "guest" valid for `minutes`. A guest invitation
// carries the person `user`, made first from `name` and `canUpload` when `user` is empty
// (the person stays even when the invitation then fails). A new admin invitation ends the
// earlier ones. Throws noUser, noTarnlumeIp or the person's errors.
InviteResult newInvite(const std::string& role, const std::string& name, std::string user, int minutes,
                       std::string_view host, bool canUpload);

// The "<address>:<port>" to write into links: the request's own host when it is a LAN
// address of this server and LAN access is allowed, else this machine's LAN address, else
// its overlay address; "" when there is none.
std::string joinHost(std::string_view host);

// Claims an invitation: makes the device and sets its session cookie. Throws tooMany,
// badInvite, inviteExpired, wrongNet_<role> or noUser, leaving the state unchanged.
Device claimInvite(http::ResponseWriter& w, const std::string& token, const std::string& name,
                   const std::string& address, const std::string& role);

// A link code for a further browser of `d`, valid 600 s; target "lan" or "tarnlume".
// Replaces the device's earlier link code. Returns {"url": <base>#l=<token>}.
Json newLinkCode(const Device& d, const std::string& target);

// Claims a link code: the browser becomes the same device with a secret of its own (the
// device keeps at most 5 such secrets, the oldest dropped first). Throws tooMany,
// badInvite, noDevice or wrongNet_<role>.
Device claimLink(http::ResponseWriter& w, const std::string& token, const std::string& address,
                 const std::string& role);

// Withdraws every invite with this ID, of any kind.
void removeInvite(const std::string& id);

// The routes answered before pairing, for the router: /rapi/claim and /rapi/link/claim.
// Each reads the body, claims and returns {"ok": true, "me": <the new device>}.
Json apiClaim(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role);
Json apiLinkClaim(http::ResponseWriter& w, http::Request& r, const std::string& address, const std::string& role);

// Registers /rapi/link, /rapi/admin/invite and /rapi/admin/uninvite, and the join
// request routes of registerJoinRoutes.
void registerInviteRoutes();

// The app link of an invitation, "" when there is none. The peer-to-peer layer installs
// its own; until then the link carries the web address, the token and the server ID.
using InviteAppLinkFn = std::function<std::string(const std::string& host, const std::string& token)>;
InviteAppLinkFn& inviteAppLink();

}  // namespace th
