/*
 * Builds the warning list afresh for each request from the two run modes, empty when either holds,
 * and reports beside it whether the request is local.
 */
#include "server/netwarn.h"

#include "host/service.h"
#include "server/api.h"
#include "server/config.h"
#include "server/listen.h"
#include "server/reply.h"

namespace th {

Json netWarnings() {
  Json items = Json::array();
  if (!dockerMode() && !systemMode()) items.push_back(Json{{"code", "loginOnly"}, {"name", "linux"}});
  return items;
}

void registerNetwarnRoutes() {
  apiRoute("/rapi/admin/netwarn", [](http::ResponseWriter& w, http::Request& r, const Device&) {
    writeJSON(w, Json{{"items", netWarnings()}, {"local", isLocalRequest(r)}});
  });
}

}  // namespace th
