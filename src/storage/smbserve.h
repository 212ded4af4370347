#pragma once
#include <cstdint>
#include <string>

#include "base/http/http.h"
#include "media/probe.h"
#include "storage/smbpath.h"

// Files of network folders for browsers and this machine's tools: served straight from the
// share with ranges, copied once into a bounded local cache where a tool needs a local file,
// and offered to ffmpeg as loopback links under /smbin/. Failures are apiErr.
namespace th {

constexpr int64_t kSmbThumbLimit = 200LL << 20;       // pictures and their information
constexpr int64_t kSmbPreviewLimit = 300LL << 20;     // document previews
constexpr int64_t kSmbCacheMaxAge = 48 * 3600;        // seconds after the last use
constexpr int64_t kSmbCacheMaxBytes = 2LL << 30;      // after each sweep
constexpr int64_t kSmbLinkMaxAge = 12 * 3600;         // seconds after the last use

struct SmbCached {
  std::string path;  // the local copy, "<data folder>/thumbs/smb/<key><ext>"
  smb::Info info;    // the share's information of the file when it was looked up
};

// The local copy of a network file of at most `limit` bytes, made when missing (noFile for
// a folder, tooBig above the limit). Using a copy makes it the newest.
SmbCached smbCache(const smbRef& ref, int64_t limit);
// Removes copies unused for 48 hours, then the oldest until at most 2 GiB remain.
void smbCacheSweep();
// Starts smbCacheSweep as a background task of its own.
void smbCacheSweepStart();

// A JPEG thumbnail of a network picture of size 2048, 640 or else 320; unsupported (415)
// for a non-picture, noThumb (415) when none can be made.
void smbSendThumb(http::ResponseWriter& w, http::Request& r, const smbRef& ref, int size);
// The file inline (noPreview, 415, for a type the page cannot show; nothing is asked of the
// share then) or as a download, with ranges and conditional requests.
void smbSendFile(http::ResponseWriter& w, http::Request& r, const smbRef& ref, bool download);

// "http://127.0.0.1:<port>/smbin/<token><ext>": the file for this machine's own tools. The
// same reference has the same token for the whole run; links unused for 12 hours are
// forgotten whenever a new one is made.
std::string smbInputURL(const smbRef& ref);
// Answers a /smbin/ request: 403 "local only", 404 "gone", 502 with the error text, else the
// file (application/octet-stream) with ranges.
void serveSMBIn(http::ResponseWriter& w, http::Request& r);
// The probe of a network video through its loopback link; empty when the share cannot tell
// the file's information.
VInfo smbProbe(const smbRef& ref);

}  // namespace th
