#include "veldacore/core/identity.h"

// The decode step of opening the peer store: a JSON array whose entries are decoded and
// validated one by one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    velda::decodePeerStoreFile(in);
  } catch (const velda::Error&) {
  }
  return 0;
}
