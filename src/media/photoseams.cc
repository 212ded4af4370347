/*
 * Joins the EXIF reader and the orientation lookup in one call.
 */
#include "media/photoseams.h"

#include "media/exif.h"

namespace th {

int photoOrientation(const std::string& path) { return exifOrientation(readExifTiff(path)); }

}  // namespace th
