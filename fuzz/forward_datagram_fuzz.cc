#include <cstdlib>
#include <string_view>

#include "veldacore/forward/datagram.h"

// Received QUIC datagrams of the UDP forwarding: what passes carries a non-zero flow id and
// the whole rest of the datagram, at least one byte, after the 12-byte header.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = velda::parseDatagram(in);
  if (!d) return 0;
  if (d->flowID == 0 || d->payload.empty() || d->payload.data() != in.data() + velda::kDatagramHeader ||
      d->payload.size() != size - velda::kDatagramHeader || in.substr(0, 4) != std::string_view("VCU\x01", 4))
    std::abort();
  return 0;
}
