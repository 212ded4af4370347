#include <cstdlib>

#include "smarthome/dohome.h"

// A datagram on the DoHome port: parsing never fails, every value is one element, and a
// decoded pong always has a device id and an address.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto& [k, v] : th::parseKV(in))
    if (k.empty() || v.size() != 1) std::abort();
  auto p = th::doHomeDecodePong(in, "10.0.0.2");
  if (p && (p->ID.empty() || p->IP.empty())) std::abort();
  return 0;
}
