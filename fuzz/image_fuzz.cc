#include "media/image.h"

// Any bytes as a JPEG, PNG or GIF: the header is read first and pictures over 4 megapixels
// are left alone (as the thumbnail maker refuses huge ones); decoding never crashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int w = 0, h = 0;
  th::Image img;
  if (th::jpegSize(in, w, h) && int64_t(w) * h <= 4000000) th::decodeJPEG(in, img, w > 64 ? 64 : 0);
  else if (th::pngSize(in, w, h) && int64_t(w) * h <= 4000000) th::decodePNG(in, img);
  else if (th::gifSize(in, w, h) && int64_t(w) * h <= 4000000) th::decodeGIF(in, img);
  if (img.w > 0 && img.h > 0) th::orientImage(th::resize(img, 8, 8), 6);
  return 0;
}
