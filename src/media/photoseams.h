#pragma once
#include <string>

#include "media/image.h"

// What the thumbnail maker needs of the photo metadata readers.
namespace th {

// The EXIF orientation 1..8 of a photo file; 1 when it has none.
int photoOrientation(const std::string& path);
// The embedded preview of a DNG file decoded (fitLong as for decodeJPEG), with its
// orientation; false when there is none. Until the DNG reader is wired in: always false.
bool dngPreviewImage(const std::string& path, Image& img, int& orientation, int fitLong);

}  // namespace th
