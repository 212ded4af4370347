#include <cmath>
#include <cstdlib>

#include "media/exif.h"

// Any bytes as a TIFF block in both byte orders: the directory walks behind the date, the
// orientation and the GPS position stay inside the block and answer in range.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string b(reinterpret_cast<const char*>(data), size);
  for (bool le : {true, false}) {
    std::optional<th::tiff> t = th::tiff{b, le};
    th::exifDate(t);
    int o = th::exifOrientation(t);
    if (o < 1 || o > 8) std::abort();
    if (auto g = th::exifGPS(t); g && (!(std::fabs(g->lat) <= 90) || !(std::fabs(g->lon) <= 180))) std::abort();
  }
  return 0;
}
