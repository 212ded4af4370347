#pragma once
#include <exception>
#include <string>

#include "base/http/http.h"
#include "base/json.h"

// Request bodies and JSON replies of every JSON route (/rapi/, /local/, /admin/).
namespace th {

constexpr int64_t kBodyLimit = 1 << 20;

// Decodes the first JSON value of the body, reading at most 1 MiB. Throws on bad or
// cut-off input (Json::parse_error) and on nesting deeper than kJsonMaxDepth.
Json jsonDecode(http::BodyReader& body);
// The request body as one JSON value, read before the handler acts on anything: an empty
// body reads as {}; a body over `limit` bytes throws tooBig (413, and the connection is
// closed after the reply); one that is cut short or does not decode throws `badCode`.
Json decodeBody(http::Request& r, int64_t limit, const char* badCode = "badAction");
// The request's JSON object: decodeBody with the 1 MiB limit, where a value that is not an
// object is refused with `badCode` too.
Json readBody(http::Request& r, const char* badCode = "badAction");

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
