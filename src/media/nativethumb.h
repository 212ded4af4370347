#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "media/image.h"

// Thumbnails that Synology ("@eaDir") and QNAP (".@__thumb") made beside the photos.
namespace th {

std::vector<std::string> nasThumbCandidates(const std::string& photo, int size);
// Writes target from the first good NAS thumbnail (not older than the photo, at most
// 20 MiB, long side at least 90 % of size); never for sizes above 640.
bool nasThumbTry(const std::string& photo, const struct stat& st, const std::string& target, int size);
// Encodes an upright picture fitted into size×size (never enlarged). "" or the error.
std::string nasThumbWrite(const Image& img, const std::string& target, int size);

}  // namespace th
