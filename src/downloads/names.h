#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Addresses of download jobs.
namespace th {

struct DLAddr {
  std::string url;   // normalised: parsed and printed again
  std::string host;  // without port (an IPv6 host keeps its brackets)
};
// An address with the exact scheme "http" or "https" and a host; nothing otherwise.
bool parseDLAddr(const std::string& text, DLAddr& out);
// A file name: the "filename" of a Content-Disposition value (its extended form decoded)
// when it gives one, else the last element of the address's unescaped path; "download" when
// neither gives a name. Characters that cannot stand in a file name become "_"; at most 150
// code points, keeping the extension.
std::string guessName(const std::string& url, const std::string& disposition = "");
// A name made safe and short as guessName does with its candidate.
std::string fitName(std::string name);
// The "filename" parameter of a Content-Disposition value; "" when it has none or the value
// does not parse.
std::string dispositionName(std::string_view value);
// Whether a file name has an extension: a "." after the last "/" with something after it.
bool hasExt(std::string_view name);
// The file extension (".jpeg") for a media type ("image/jpeg"): the first in sorted order of
// those our own table and /etc/mime.types list for it; "" when none does.
std::string extForType(std::string_view mediaType);
// The whole length of a Content-Range value: the decimal number after the last "/", or -1
// when there is no "/" or no number there ("*", "abc", "-5", a number too large).
int64_t contentRangeTotal(std::string_view value);

}  // namespace th
