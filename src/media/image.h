#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Pictures in memory and the codecs and scalers of photo thumbnails.
namespace th {

// An opaque 8-bit RGB picture: what the pixel reader gives for every decoded form (8-bit
// RGBA non-premultiplied composited over white, paletted and 16-bit forms through their
// premultiplied colour, so transparency there comes out black). Alpha is always 255.
struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // w*h*3 bytes, rows top to bottom
  uint8_t* px(int x, int y) { return rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3; }
  const uint8_t* px(int x, int y) const { return rgb.data() + (size_t(y) * size_t(w) + size_t(x)) * 3; }
};

// Size from a header without decoding; false when the bytes are not that format.
bool jpegSize(std::string_view data, int& w, int& h);
bool pngSize(std::string_view data, int& w, int& h);
bool gifSize(std::string_view data, int& w, int& h);

// Decoders; "" on success, else the decoder's error text. decodeJPEG with fitLong > 0
// decodes at the smallest DCT scale whose long side is still at least fitLong (fast
// upsampling either way: chroma taken at the pixel's chroma position).
std::string decodeJPEG(std::string_view data, Image& out, int fitLong = 0);
std::string decodePNG(std::string_view data, Image& out);
std::string decodeGIF(std::string_view data, Image& out);  // the first frame
// Baseline JPEG, 4:2:0; throws std::runtime_error on an encoder failure.
std::string encodeJPEG(const Image& img, int quality);

// Box filter: each output pixel averages k×k point samples, k = min(4, ceil(src.w / W))
// (1 when not reducing), the same k on both axes.
Image resize(const Image& src, int W, int H);
// EXIF orientation 2..8 applied; any other value gives the picture unchanged.
Image orientImage(Image img, int orientation);
// The size a picture of w×h gets when fitted into size×size: never enlarged, each side
// rounded half away from zero and at least 1.
void fitSize(int w, int h, int size, int& outW, int& outH);

}  // namespace th
