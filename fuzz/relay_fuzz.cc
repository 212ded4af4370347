// The circuit relay hop and stop message decoders.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "base/libp2p/error.h"
#include "base/libp2p/relay.h"

using namespace th::libp2p;

// Decodes the same bytes as a hop message and then as a stop message. Each has its own try, so
// input the first decoder refuses still reaches the second.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    HopMessage m = HopMessage::decode(in);
    HopMessage again = HopMessage::decode(m.encode());
    assert(again.type == m.type && again.status == m.status);
  } catch (const Error&) {
  }
  try {
    StopMessage m = StopMessage::decode(in);
    StopMessage again = StopMessage::decode(m.encode());
    assert(again.type == m.type && again.status == m.status);
  } catch (const Error&) {
  }
  return 0;
}
