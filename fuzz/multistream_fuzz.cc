// The multistream-select message reader.
#include <cassert>
#include <cstdint>
#include <string_view>

#include "base/libp2p/error.h"
#include "base/libp2p/multistream.h"

using namespace th::libp2p;

// Takes messages off the front of the input until the parser returns nothing or throws Error.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    while (auto m = parseMultistreamMessage(in)) {
      // A used of zero would leave the input unchanged and the loop would never end.
      assert(m->used > 0 && m->used <= in.size() && m->text.size() < kMaxMultistreamMessage);
      assert(encodeMultistreamMessage(m->text) == in.substr(0, m->used));
      in.remove_prefix(m->used);
    }
  } catch (const Error&) {
  }
  return 0;
}
