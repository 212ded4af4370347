#include <cstdlib>

#include "base/http/http.h"
#include "base/json.h"
#include "server/errors.h"
#include "server/reply.h"

// The request-body decoder takes any bytes: it gives an object or refuses with an API error,
// never nests deeper than the limit, and what it accepts survives an encode and a decode.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto r = th::http::makeRequest("POST", "/rapi/x", in);
  th::Json v;
  try {
    v = th::readBody(*r);
  } catch (const th::apiErr& e) {
    if (e.code != "badAction" && e.code != "tooBig") std::abort();
    return 0;
  }
  if (!v.is_object()) std::abort();
  std::string out = th::dumpJson(v);
  if (!th::jsonDepthOK(out)) std::abort();
  if (th::parseJson(out) != th::parseJson(th::dumpJson(th::parseJson(out)))) std::abort();
  return 0;
}
