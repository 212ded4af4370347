#include <cstdlib>

#include "base/libp2p/peerid.h"

// Any text reads as a peer id or throws the decoder's error; both written forms read back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto id = th::libp2p::PeerId::parse(in);
    if (!(th::libp2p::PeerId::parse(id.toString()) == id) || !(th::libp2p::PeerId::parse(id.toCid()) == id)) std::abort();
    if (auto k = id.publicKey(); k && !id.matches(*k)) std::abort();
  } catch (const th::libp2p::Error&) {
  }
  return 0;
}
