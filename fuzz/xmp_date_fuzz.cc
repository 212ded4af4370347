#include "media/exif.h"

// Any bytes as the head of a file searched for an XMP date.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  th::xmpDateIn(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
