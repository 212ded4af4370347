#include <cstdlib>

#include "base/libp2p/multiaddr.h"

// Any text parses or throws the decoder's error; what parses writes a text that parses back to
// the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto m = th::libp2p::Multiaddr::parse(in);
    if (th::libp2p::Multiaddr::parse(m.toString()).bytes() != m.bytes()) std::abort();
    if (th::libp2p::Multiaddr::fromBytes(m.bytes()) != m) std::abort();
    m.splitPeerId();
  } catch (const th::libp2p::Error&) {
  }
  return 0;
}
