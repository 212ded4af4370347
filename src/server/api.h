#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "household/records.h"

// The /rapi/ route table. Each subsystem contributes the exact-path routes it owns from
// one registration function (listed in routes.cc); handleAPI runs the gates and then
// dispatches on the exact path. Handlers get a copy of the calling device.
namespace th {

using ApiFn = std::function<void(http::ResponseWriter&, http::Request&, const Device&)>;

// Adds the handler of an exact path ("/rapi/notify/list"). A second registration of the
// same path replaces the first.
void apiRoute(std::string path, ApiFn fn);
// The handler of an exact path, or nullptr.
const ApiFn* apiLookup(std::string_view path);
// Fills the table once, calling every subsystem's registration function.
void registerRoutes();

}  // namespace th
