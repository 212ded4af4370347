#pragma once
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "storage/mounts.h"

// The network-folder front of the API router: it sees every request after the general gates.
namespace th {

// Answers the requests that concern network folders (true) and declines the others untouched
// (false: nothing written, the body unread). Errors are thrown as API errors.
bool smbAPI(http::ResponseWriter& w, http::Request& r, const std::string& route, const Device& d);
// The public form of a record: id, name, addr, user, domain, remember, locked, path; never the
// password.
Json smbPublic(const Mount& m);

}  // namespace th
