#pragma once
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// The smart-home routes: the owner's admin view with its changes under /rapi/admin/smart, and
// the household's plugs and appliances under /rapi/smart. Every change is one state change;
// the bridge restarts only when its accessories change, after the change and before the reply.
namespace th {

// The admin view {available, paired, pin, uri, devices, error, tuyaId}. Makes the setup code
// and setup id when they are missing (a state change). Takes the State lock, smartSeenMu and
// hapMu one after another, never two at once.
Json smartView();
// Every plug and appliance (no hubs), short form, stable-sorted by the bytes of the name.
Json smartItems();
// How many devices smartItems lists; 0 in container mode.
int smartCount();

// The admin routes: /rapi/admin/smart, /set, /scan, /power, /search and the infrared and
// Tuya routes of irAPI. Throws apiErr (smartStandalone in container mode, badAction for a
// path it does not know).
Json smartAPI(const std::string& path, const Json& body);
// The household routes /rapi/smart, /power and /press for the calling device; the reply is
// {"items"} read after the action.
Json smartUserAPI(const std::string& path, const Json& body, const Device& d);
// A request under /rapi/admin/smart/ after the router's gates: smartAPI on the request body.
void smartAdminRoute(http::ResponseWriter& w, http::Request& r, const std::string& path);
// Adds /rapi/admin/smart and the household routes to the route table.
void registerSmartRoutes();

}  // namespace th
