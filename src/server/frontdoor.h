#pragma once
#include "base/http/http.h"

namespace th {

// The front door: every request of every listener passes through here.
void handle(http::ResponseWriter& w, http::Request& r);

}  // namespace th
