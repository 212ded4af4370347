#include <cstdlib>

#include "media/exif.h"
#include "media/rawdng.h"

// Any bytes as a raw file's data: every JPEG start is judged by its header without reading past
// the data, and the chosen preview satisfies the size rules.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view d(reinterpret_cast<const char*>(data), size);
  if (auto p = th::dngFindPreview(d)) {
    if (p->off + 3 > size || p->w < 64 || p->h < 64 || int64_t(p->w) * p->h > 120000000) std::abort();
  }
  if (size >= 2) th::exifOrientation(th::tiff{std::string(d), d[0] == 'I'});
  return 0;
}
