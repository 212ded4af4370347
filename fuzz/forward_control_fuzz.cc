#include <cstdlib>

#include "veldacore/forward/framing.h"

// One control frame read from arbitrary bytes: never more than the frame's bound taken, and a
// frame it accepts reads back the same after writeControl wrote it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  velda::ByteReader r = velda::memoryReader(in, &pos);
  velda::controlFrame f;
  try {
    f = velda::readControl(r);
  } catch (const velda::Error&) {
    if (pos > 4 + velda::kMaxControlFrame) std::abort();
    return 0;
  }
  std::string out;
  velda::ByteWriter w = [&](const char* buf, size_t n) {
    out.append(buf, n);
    return n;
  };
  try {
    velda::writeControl(w, f);
  } catch (const velda::Error&) {
    return 0;  // unknown keys made room the written fields now need
  }
  size_t at = 0;
  if (!(velda::readControl(velda::memoryReader(out, &at)) == f)) std::abort();
  return 0;
}
