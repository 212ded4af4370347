#include "media/exif.h"

// Any bytes as a HEIF file: box, item-info and item-location parsing stay inside them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  th::memSrc src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto t = th::heifExif(src);
  th::exifOrientation(t);
  return 0;
}
