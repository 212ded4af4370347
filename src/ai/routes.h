#pragma once
#include <string>

#include "base/json.h"
#include "household/records.h"

// The household captioner's routes: the owner's settings page (key, switch, documents, cap,
// model, retries, index refresh, exposure reset) with its status reply, and each person's
// consent and folder choice. Errors are thrown as apiErr (status 400 unless the path rules
// give their own).
namespace th {

// The status reply of the owner's page; host and client are the request's Host header and
// client address (for the exposure signs).
Json houseStatus(const std::string& host, const std::string& client);
// "/rapi/admin/houseai" and its "/key", "/save", "/retry", "/reindex", "/pubclear".
Json houseAdminAPI(const std::string& path, const Device& d, const Json& body, const std::string& host,
                   const std::string& client);
// "/rapi/houseai/me", "/dirs", "/consent": each ends with the caller's person view.
Json houseMemberAPI(const std::string& path, const Device& d, const Json& body);

// The key without any white space (ASCII and Unicode), as pasted keys often carry some.
std::string houseKeyClean(std::string_view key);

// Registers the routes above, the file view's caption routes and the on-box model's admin routes.
void registerHouseAIRoutes();

}  // namespace th
