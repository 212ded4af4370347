#include <cstdlib>

#include "base/webrtc/dcep.h"

// A data-channel control message: decoding refuses, or an OPEN encodes back to the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::webrtc;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto m = decodeDcep(in);
  if (!m) return 0;
  if (m->type == kDcepOpen && encodeOpen(m->open) != in) std::abort();
  if (m->type == kDcepAck && in.size() != 1) std::abort();
  return 0;
}
