#pragma once
#include <exception>
#include <string>

#include "base/http/http.h"
#include "base/json.h"

// Request bodies and JSON replies of every JSON route (/rapi/, /local/, /admin/).
namespace th {

constexpr int64_t kBodyLimit = 1 << 20;

// Decodes the first JSON value of the body, reading at most 1 MiB. Throws on bad or
// cut-off input (Json::parse_error).
Json jsonDecode(http::BodyReader& body);
// The request's JSON object; an empty object when the body is missing or not a JSON object.
Json readBody(http::Request& r);

// Writes `v` compactly. A top-level "_status" integer replaces the status and is removed.
void writeJSON(http::ResponseWriter& w, Json v, int status = 200);
// The same for large replies: gzip (level 1) from 32,768 bytes when the client accepts it.
void writeJSONz(http::ResponseWriter& w, const http::Request& r, const Json& v);
// Whether the request's Accept-Encoding names gzip.
bool acceptsGzip(const http::Request& r);
// An apiErr answers {"error":"E:<code>:<param>"} with its status; anything else is logged
// ("錯誤：%v") and answered 500 with its text.
void writeErr(http::ResponseWriter& w, const std::exception& e);

}  // namespace th
