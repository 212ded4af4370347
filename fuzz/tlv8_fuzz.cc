#include <cstdlib>

#include "base/hap/tlv8.h"

// A pairing body: decoding refuses or gives items whose encoding decodes to the same items.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  th::hap::Tlv t;
  try {
    t = th::hap::Tlv::decode(in);
  } catch (const th::hap::TlvError&) {
    return 0;
  }
  auto back = th::hap::Tlv::decode(t.encode());
  if (back.items() != t.items()) std::abort();
  return 0;
}
