#include <cstdlib>

#include "veldacore/core/pairing.h"

// Any text parses as a pairing code or gives an error value; an accepted record makes a code
// that parses back to the same record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    auto r = velda::ParsePairingCode(in);
    if (velda::ParsePairingCode(velda::PairingCode(r)) != r) std::abort();
  } catch (const velda::Error&) {
  }
  return 0;
}
