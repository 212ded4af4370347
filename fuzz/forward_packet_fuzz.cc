#include <cstdlib>
#include <vector>

#include "veldacore/forward/framing.h"

// Framed UDP packets read one after another from arbitrary bytes into a buffer whose size the
// first two bytes pick: each packet fits the buffer and the payload bound, and lies at its start.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t cap = 1 + ((size_t(data[0]) << 8 | data[1]) % velda::kMaxUDPPayload);
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t pos = 0;
  velda::ByteReader r = velda::memoryReader(in, &pos);
  std::vector<char> buf(cap);
  for (;;) {
    try {
      auto p = velda::readPacket(r, buf.data(), buf.size());
      if (p.empty() || p.size() > cap || p.data() != buf.data()) std::abort();
    } catch (const velda::Error&) {
      return 0;
    }
  }
}
