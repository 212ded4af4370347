#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "household/records.h"
#include "media/wall.h"

// The bytes of /rapi/album. The day groups of a cached walk are written once, as JSON text
// and as a raw deflate stream cut at a byte boundary, and every later reply sends them
// between its own small head and tail (path, rights, counts). The text is exactly what
// dumpJson gives for the reply getAlbum builds.
namespace th {

// One form of the day groups of a whole list: "[{"date":…,"items":[…]},…]".
struct AlbumGroupsForm {
  std::once_flag once;
  std::string bytes;   // the JSON text, or its deflate stream ending in a sync flush
  size_t textLen = 0;  // bytes of the JSON text
  uint32_t crc = 0;    // CRC-32 of the JSON text (kept with the deflated form)
  int heic = 0;        // HEIC and HEIF photos among the items
};
struct AlbumText {
  AlbumGroupsForm plain, deflated;
};

// "YYYY-MM-DD" and "HH:MM" of a capture time in local time.
void albumDayTime(int64_t ns, std::string& day, std::string& hm);
// The JSON text of one string as dumpJson writes it.
void appendJsonString(std::string& out, std::string_view s);

// Which kinds an album request asks for: "video" names videos, then photos only with
// "photo" beside it; anything else asks for photos.
void albumKinds(const std::string& types, bool& wantPhotos, bool& wantVideos);
// The cached or fresh walk, shared rather than copied.
std::shared_ptr<const mediaResult> scanMediaShared(const std::string& root, size_t maxN, bool wantPhotos,
                                                   bool wantVideos);

// Answers /rapi/album for a resolved folder with the device's folder rights; throws noFolder.
void writeAlbum(http::ResponseWriter& w, const http::Request& r, const Device& d, const std::string& root,
                const std::string& types, std::optional<int64_t> limit);

}  // namespace th
