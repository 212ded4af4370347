#pragma once
#include <functional>
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"
#include "server/api.h"
#include "server/errors.h"
#include "server/reply.h"

namespace th::test {

struct ApiReply {
  int status = 0;
  Json body;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// Calls the handler registered for `path` as the router would after its gates, writing a
// thrown error the way the router does.
inline ApiReply callApi(const std::string& path, const Json& body, const Device& d) {
  http::Recorder w;
  auto r = http::makeRequest("POST", path, body.dump(), {{"X-TH", "1"}, {"Content-Type", "application/json"}});
  const ApiFn* fn = apiLookup(path);
  if (!fn) return {404, Json()};
  try {
    (*fn)(w, *r, d);
  } catch (const std::exception& e) {
    writeErr(w, e);
  }
  return {w.code, w.body.empty() ? Json() : parseJson(w.body)};
}

// The text of the apiErr that f throws ("E:<code>:<param>"), or "" when it returns.
inline std::string errOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const apiErr& e) {
    return e.what();
  }
  return "";
}

}  // namespace th::test
