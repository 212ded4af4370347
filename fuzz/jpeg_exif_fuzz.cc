#include "media/exif.h"

// Any bytes as a JPEG: the segment walk stays inside them, and a block it finds is read whole.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  th::memSrc src(std::string_view(reinterpret_cast<const char*>(data), size));
  auto t = th::jpegExif(src);
  th::exifOrientation(t);
  th::exifDate(t);
  th::exifGPS(t);
  return 0;
}
