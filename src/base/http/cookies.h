#pragma once
#include <string>
#include <utility>
#include <vector>

#include "base/http/http.h"

namespace th::http {

// Every "name=value" of the request's Cookie headers in order, as Request::cookie reads them:
// blanks around each part trimmed, values without their surrounding double quotes, parts
// without "=" skipped.
std::vector<std::pair<std::string, std::string>> requestCookies(const Request& r);

}  // namespace th::http
