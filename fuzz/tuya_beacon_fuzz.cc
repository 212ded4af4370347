#include <cstdlib>

#include "smarthome/tuya_beacon.h"

// A datagram on a Tuya beacon port: a usable beacon always has an id and an address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = th::tuyaParseBeacon(in, "10.0.0.2");
  if (b && (b->ID.empty() || b->ID == "<nil>" || b->IP.empty())) std::abort();
  return 0;
}
