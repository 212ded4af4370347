#pragma once
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace th {

// The /rapi/ router: the routes answered before pairing, the device lookup, /rapi/me and
// the gates in their fixed order, then the exact-path dispatch of the route table and the
// 404 for a path no route takes. A refusal is thrown as an apiErr and written by the
// caller with writeErr; nothing is written for it here.
//
// `path` is the request path (beginning "/rapi/"), `address` the client address
// (clientIP) and `role` its network role ("admin", "guest" or "lan").
void handleAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const std::string& address,
               const std::string& role);
// The same, taking the path from the request and the address and role from clientIP and
// netRole.
void handleAPI(http::ResponseWriter& w, http::Request& r);

// The route changes something: a write route that only POST may reach (read routes of the
// write families excepted) or one that changes something without a body.
bool changingRoute(std::string_view path);

}  // namespace th
