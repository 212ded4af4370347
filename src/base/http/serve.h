#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

// Standard HTTP content serving: conditional requests (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since), byte ranges (one range as 206, several as
// multipart/byteranges), If-Range, HEAD and 416 for ranges that miss the content.
namespace th::http {

// Writes exactly `len` bytes of the content from `offset` to the writer.
using RangeSender = std::function<void(ResponseWriter& w, int64_t offset, int64_t len)>;

// Serves content of `size` bytes named `name` (its extension picks the Content-Type unless
// the handler set one; else `head`, the first bytes of the content, is sniffed), last
// modified at `modTime` (Unix seconds; 0 when unknown). An ETag the handler set takes part
// in the conditional checks.
void serveContent(ResponseWriter& w, Request& r, std::string_view name, int64_t modTime, int64_t size,
                  std::string_view head, const RangeSender& send);

// The same for an open file: the bytes [0, size) of `fd`, sent with sendfile on plain
// connections. The caller keeps ownership of `fd`.
void serveFile(ResponseWriter& w, Request& r, std::string_view name, int64_t modTime, int fd, int64_t size);

// The Content-Type for a file name's extension, or "" when it is not known.
std::string mimeByExt(std::string_view name);
// Every extension (".jpg") mimeByExt knows, with its Content-Type.
const std::map<std::string, std::string>& mimeExtTable();
// The Content-Type of the first bytes of a body (like browsers sniff).
std::string detectContentType(std::string_view head);

struct ByteRange {
  int64_t start = 0, length = 0;
  bool operator==(const ByteRange&) const = default;
};
struct RangeParse {
  std::vector<ByteRange> ranges;  // empty with no error: no Range header
  std::string error;              // "invalid range" or "invalid range: failed to overlap"
};
RangeParse parseRange(std::string_view header, int64_t size);

}  // namespace th::http
