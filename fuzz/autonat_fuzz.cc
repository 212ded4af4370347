// The AutoNAT message decoder and the choice of addresses to dial back.
#include <cassert>
#include <cstdlib>
#include <cstdint>
#include <string_view>

#include "base/libp2p/autonat.h"
#include "base/libp2p/error.h"

using namespace th::libp2p;

// An Error from decode is an ordinary refusal and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    AutoNATMessage m = AutoNATMessage::decode(in);
    if (m.dial) {
      assert(m.dial->addrs.size() <= kMaxAutoNATAddrs);
      static const Multiaddr observed = Multiaddr::parse("/ip4/1.2.3.4/udp/4001/quic-v1");
      for (auto& a : autoNATDialable(m.dial->addrs, observed))
        if (a.ip4() != "1.2.3.4") std::abort();
    }
    // The round trip compares the type and whether dial is present.
    AutoNATMessage again = AutoNATMessage::decode(m.encode());
    assert(again.type == m.type && again.dial.has_value() == m.dial.has_value());
  } catch (const Error&) {
  }
  return 0;
}
