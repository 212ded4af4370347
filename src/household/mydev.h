#pragma once
#include <string>

#include "base/http/http.h"
#include "household/join.h"
#include "household/records.h"

// "My devices": every person manages the devices and join requests of their own person
// key: list, remove (never the last admin device), invite a further device, a link for the
// companion app, approve or deny a join request signed with their own account, and approve
// a QR-code login.
namespace th {

// The /rapi/mydev/<...> routes; list answers any method, the others need POST (badMethod).
// Throws apiErr; the caller writes it.
void myDevAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);

// The request was signed with the caller's own account name (compared ignoring case).
bool reqIsMine(const Device& d, const PublicReq& q);

}  // namespace th
