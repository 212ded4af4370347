#pragma once
#include <string>

#include "base/http/http.h"
#include "household/records.h"

namespace th {

// Every route under "/rapi/vault/", called by the API front after its pairing, network-role,
// PIN, self-destruct and method gates. Throws the API error the front door answers.
//
// The session token may travel in the query ("vt") because picture, video and download
// elements cannot send a header: no log line may carry a vault request's query string or
// its "X-Vault" header, and every reply with vault content is "Cache-Control: no-store".
void vaultAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);

}  // namespace th
