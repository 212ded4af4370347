#pragma once
#include <string>

#include "base/http/http.h"

// The local control API and page of this machine, under /local/ and /setup. The front door
// lets only local requests (and, in container mode, web-admin sessions) reach it.
namespace th {

void handleLocal(http::ResponseWriter& w, http::Request& r, const std::string& path);

}  // namespace th
