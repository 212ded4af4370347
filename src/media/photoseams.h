#pragma once
#include <string>

// What the thumbnail maker needs of the photo metadata readers.
namespace th {

// The EXIF orientation 1..8 of a photo file; 1 when it has none.
int photoOrientation(const std::string& path);

}  // namespace th
