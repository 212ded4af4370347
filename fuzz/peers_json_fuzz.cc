#include "veldacore/core/pairing.h"

// The decode step of opening the peer store: a JSON array of records, each then validated.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    for (auto& r : velda::decodePeerRecordArray(in)) {
      try {
        velda::ValidatePeerRecord(r);
      } catch (const velda::Error&) {
      }
    }
  } catch (const velda::Error&) {
  }
  return 0;
}
