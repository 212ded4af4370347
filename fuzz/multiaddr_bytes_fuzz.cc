#include <cstdlib>

#include "base/libp2p/multiaddr.h"

// Any bytes decode or throw the decoder's error; an accepted input encodes back to the same
// bytes, and its text reads back to them too.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto m = th::libp2p::Multiaddr::fromBytes(in);
    if (m.bytes() != in) std::abort();
    if (th::libp2p::Multiaddr::parse(m.toString()).bytes() != in) std::abort();
  } catch (const th::libp2p::Error&) {
  }
  return 0;
}
