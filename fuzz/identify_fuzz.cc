// The identify message decoder, one message and a stream of delimited ones.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "base/libp2p/error.h"
#include "base/libp2p/identify.h"

using namespace th::libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Pass 0 gives the bytes to decodeIdentify and pass 1 to decodeIdentifyStream. The try sits
  // inside the loop so that a refusal in the first pass does not skip the second.
  for (int stream = 0; stream < 2; stream++) {
    try {
      IdentifyMessage m = stream ? decodeIdentifyStream(in) : decodeIdentify(in);
      assert(m.listenAddrs.size() <= kMaxIdentifyAddrs);
      assert(m.protocols.size() <= kMaxIdentifyProtocols);
      m.encode();
    } catch (const Error&) {
    }
  }
  return 0;
}
