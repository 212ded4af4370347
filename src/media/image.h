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

// What one decode may take: the pixel memory it may allocate (0: only the 120-megapixel
// rule) and a clock time (nanoseconds, 0: none) after which the decoders that can stop do.
// A declared size over either limit fails before anything is allocated.
struct DecodeLimits {
  uint64_t maxBytes = 0;
  int64_t deadlineNanos = 0;
};
// The most pixels any decoder accepts.
constexpr int64_t kMaxPixels = 120000000;
// "" when a picture declared as w×h whose decode allocates `bytes` stays within the limits;
// else the refusal: "照片太大（%d×%d），不做縮圖" over 120 megapixels, "照片太大（%d×%d），
// 記憶體不夠做縮圖" over the memory.
std::string decodeAllowed(int64_t w, int64_t h, uint64_t bytes, const DecodeLimits& lim);

// Bytes read in order from a file or memory, for the decoders that stream.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // Up to n bytes; 0 at the end. Throws std::runtime_error on a read error.
  virtual size_t read(char* buf, size_t n) = 0;
};
// Reads a descriptor it does not own from its current offset, through a 64 KiB buffer.
class FdImageSource : public ImageSource {
 public:
  explicit FdImageSource(int fd) : fd_(fd), buf_(65536) {}
  size_t read(char* out, size_t n) override;

 private:
  int fd_;
  std::vector<char> buf_;
  size_t off_ = 0, len_ = 0;
};
class MemImageSource : public ImageSource {
 public:
  explicit MemImageSource(std::string_view d) : d_(d) {}
  size_t read(char* out, size_t n) override;

 private:
  std::string_view d_;
  size_t off_ = 0;
};

// Size from a header without decoding; false when the bytes are not that format.
bool jpegSize(std::string_view data, int& w, int& h);
bool pngSize(std::string_view data, int& w, int& h);
bool gifSize(std::string_view data, int& w, int& h);

// Decoders; "" on success, else the decoder's error text. decodeJPEG with fitLong > 0
// decodes at the smallest DCT scale whose long side is still at least fitLong (fast
// upsampling either way: chroma taken at the pixel's chroma position).
// Progressive JPEGs with more scans than the codec's limit are refused. PNG is converted to
// 8-bit RGB row by row (a 16-bit picture is never held at 16 bits; an interlaced one is held
// at 8-bit RGBA while its passes arrive).
std::string decodeJPEG(std::string_view data, Image& out, int fitLong = 0, const DecodeLimits& lim = {});
std::string decodePNG(std::string_view data, Image& out, const DecodeLimits& lim = {});
std::string decodePNG(ImageSource& in, Image& out, const DecodeLimits& lim = {});
std::string decodeGIF(std::string_view data, Image& out, const DecodeLimits& lim = {});  // the first frame
std::string decodeGIF(ImageSource& in, Image& out, const DecodeLimits& lim = {});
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
