#pragma once
#include <string>

#include "base/json.h"

// Companion-app invites over the peer-to-peer path: the phone presents an invite token and
// its own pairing code on the invite stream; the server binds the invite to that peer, pairs
// and grants it, and the app finishes joining through the tunnel.
namespace th {

// The error text of the reply to `req` from `peer` (base58): "" for ok, "bad", "badInvite" or
// "p2pNotReady". The rate limit is the handler's.
std::string p2pInviteAnswer(const std::string& peer, const Json& req);
// {"error": …, "ok": …} and a line feed.
std::string p2pInviteReply(const std::string& error);

}  // namespace th
