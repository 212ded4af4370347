#include <cstdlib>
#include <string>

#include "veldacore/core/errors.h"
#include "veldacore/core/relay_holepunch.h"

// Any identification reply gives a direct QUIC endpoint without a peer id, or an Error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > velda::kIdentificationReplyLimit) return 0;
  try {
    auto a = velda::decodeIdentificationReply(std::string(reinterpret_cast<const char*>(data), size));
    if (!velda::isDirectQUICCandidate(a) || a.peerId()) std::abort();
  } catch (const velda::Error&) {
  }
  return 0;
}
