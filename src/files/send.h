#pragma once
#include <string>

#include "base/http/http.h"
#include "base/json.h"
#include "household/records.h"

// File contents to and from the household's folders: viewing and downloads with ranges,
// and uploads in chunks that resume after a broken connection. Failures are apiErr.
namespace th {

constexpr int64_t kUploadMaxChunk = 16 << 20;         // one chunk, by its declared length
constexpr int64_t kUploadReserve = 200LL << 20;        // free space kept beyond the total
constexpr int kMaxDownloads = 4;                       // at once, in the whole server
constexpr int64_t kPartMaxAge = 24 * 3600;             // abandoned part files, seconds

// One of the kMaxDownloads attachment downloads running in the whole server, local and network
// folders together: throws busy (429) when all are taken, and gives the slot back when it goes
// out of scope, however the sending ended.
struct DownloadSlot {
  DownloadSlot();
  ~DownloadSlot();
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
};

// The Content-Type for viewing a file inline, or "" when it is not shown in the page.
std::string inlineType(std::string_view name);
// The name an upload is stored under: the last path element of `raw` (backslashes count as
// slashes), trimmed. Throws badName for an empty name, a refused character, dots only, more
// than 200 characters, or the program's own ".tarnhold-" prefix.
std::string uploadName(std::string_view raw);
// The Content-Disposition of a download of `name`.
std::string attachmentHeader(std::string_view name);
// A name percent-encoded as one URL path segment (UTF-8 bytes, and "/", ";", ",", "?"), the
// form of a Content-Disposition's filename*=UTF-8''.
std::string segmentEscape(std::string_view name);

// Serves one regular file (ranges, conditional requests, HEAD). Inline, a type outside the
// viewing table is refused with noPreview (415); a download of such a type is
// application/octet-stream. Throws noFile when the file cannot be opened or is no
// regular file. With a device, its rights are checked again on the file really opened.
void sendFile(http::ResponseWriter& w, http::Request& r, const std::string& path, bool attachment,
              const Device* d = nullptr);

// One chunk of an upload (query dir, sub, name, id, offset, total, mtime; the body is the
// chunk). Returns {"ok", "received"}, {"ok", "done", "name"} or the gap reply with
// "_status" 409 and "have". The chunk is streamed to the part file, never held whole.
Json receiveUpload(http::Request& r, const Device& d);

// /rapi/raw, /rapi/download, /rapi/upload.
void registerSendRoutes();

}  // namespace th
