#pragma once
#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// Uploads into network folders, in the chunked protocol of local uploads (query dir, sub,
// name, id, offset, total, mtime; the chunk as the body with a Content-Length), so one client
// serves both. Each upload writes a hidden part file ".tarnhold-<id>.part" in its folder on
// the share; the last chunk gives it the first free name, never replacing anything.
namespace th {

// One chunk: {"ok", "received"} while more is to come, {"ok", "done", "name"} once the file
// is in place, or the gap reply {"error": "E:uploadGap:", "have", "_status": 409} when the
// chunk does not start where the part file ends ("have" -1 when there is none). A chunk is
// held in memory whole: at most 16 MiB, and its length must be declared (else badAction).
// Throws apiErr.
Json smbUpload(http::Request& r, const Device& d);

}  // namespace th
