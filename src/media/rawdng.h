#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The embedded JPEG previews of DNG and other TIFF-based raw photos: the largest usable one,
// found by its header alone, decoded without a raw developer.
namespace th {

// A decoded image: 8-bit RGB, rows top to bottom without padding.
struct RgbImage {
  int w = 0, h = 0;
  std::vector<uint8_t> pix;
};

// Where the chosen preview lies in the raw file's bytes: its offset and its full size.
struct DngJpeg {
  size_t off = 0;
  int w = 0, h = 0;
};
// Every FF D8 FF in `data` judged by its JPEG header: both sides at least 64, at most 120
// megapixels; the strictly largest area wins, the first of equals stays.
std::optional<DngJpeg> dngFindPreview(std::string_view data);
// The same for the FF D8 FF that begin within `starts`, a prefix of `data`.
std::optional<DngJpeg> dngFindPreview(std::string_view starts, std::string_view data);

// The chosen preview of a raw file, not decoded: `jpeg` holds its bytes up to its end marker
// (within the first 300 MiB of the file, at most 128 MiB); `orientation` is the raw file's
// EXIF orientation. The file is read in bounded pieces, never mapped, so a file cut short
// meanwhile fails this call only.
struct DngPreviewJpeg {
  std::shared_ptr<const std::string> data;
  std::string_view jpeg;
  int w = 0, h = 0;
  int orientation = 1;
  std::string err;  // empty when found; "不是 DNG／TIFF", "DNG 裡沒有可用的預覽圖" or the file's error
};
DngPreviewJpeg dngPreviewJpeg(const std::string& path);

// The preview decoded (not rotated) with the orientation for the caller to apply. `err` is
// empty on success; the texts above, or the decoder's.
struct DngPreview {
  RgbImage img;
  int orientation = 1;
  std::string err;
};
DngPreview dngPreview(const std::string& path);

}  // namespace th
