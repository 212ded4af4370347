#include <cstdlib>

#include "smarthome/tuya.h"

// The payload of a received Tuya frame: decoding never throws, and what it yields is an object
// or nothing; a payload that is no JSON object comes back as {"raw": text}.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  th::TuyaReply r = th::tuyaDecodePayload("0123456789abcdef", in);
  if (r.obj && !r.obj->is_object()) std::abort();
  if (r.plainText && (!r.obj || !(*r.obj)["raw"].is_string())) std::abort();
  if (r.hasRC && r.rc >= 256) std::abort();
  return 0;
}
