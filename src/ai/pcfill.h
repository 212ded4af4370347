#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "files/index.h"
#include "household/records.h"

// The caption work of PC clients with a model of their own: a batch of files that still
// need a caption, each leased to the PC for 20 minutes; each file as a JPEG (a photo, or three
// frames of a video) or a text excerpt; and the captions and tags the PC made.
namespace th {

// The first 8 bytes of the SHA-256 of the path, as 16 lower-case hex digits.
std::string aiFileKey(std::string_view path);

using AiOwns = std::function<bool(std::string_view path)>;
// Which files the device's writer may caption: for an admin device, within the owner root or
// the base folder and within none of the family folders; otherwise within the device's
// folder (nothing when it has none). Reads the state once, when made.
AiOwns aiOwnerOf(const Device& d);

struct AiFillTaken {
  IdxEntry entry;     // a copy of the index entry
  std::string lease;  // the lease id, when the call leased the file
};
struct AiFillBatch {
  std::vector<AiFillTaken> items;
  int total = 0;  // every candidate, leased ones too
};
// The next at most n files for a writer: photos, videos (when video thumbnails and ffmpeg are
// there) and, with docs, eligible documents without a caption, not refused, not failed within
// 7 days, owned and not private, newest first; then the files whose queued rewrite names
// `redo` (when not empty). Leased files are skipped. With `dev` set, each file taken is leased
// to it for 20 minutes in the same hold of the lease mutex. Takes the index read lock, then,
// after releasing it, the lease mutex.
AiFillBatch aiFillPending(const AiOwns& owns, int n, const std::string& redo, bool docs,
                          const std::string& dev = "");

// The PC routes /rapi/pcbk/aiq, aiimg, aiset and aitext for the PC client's device; throws
// noFolder (no root or no person), badAction (another path, a bad result body), noFile.
void aiFillAPI(http::ResponseWriter& w, http::Request& r, const std::string& path, const Device& d);

}  // namespace th
