// The hole-punch (CONNECT / SYNC) message decoder.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "base/libp2p/error.h"
#include "base/libp2p/holepunch.h"

using namespace th::libp2p;

// Bytes that decode refuses by throwing Error are an ordinary result and return 0; the checks
// apply to accepted messages.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    HolePunchMessage m = HolePunchMessage::decode(in);
    assert(m.addrs.size() <= kMaxHolePunchAddrs);
    HolePunchMessage again = HolePunchMessage::decode(m.encode());
    // The second message must match the first in type and addresses.
    assert(again.type == m.type && again.addrs == m.addrs);
    (void)holePunchAddrs(m.addrs);
  } catch (const Error&) {
  }
  return 0;
}
