#pragma once
#include <string>

// Addresses of download jobs.
namespace th {

struct DLAddr {
  std::string url;   // normalised: parsed and printed again
  std::string host;  // without port (an IPv6 host keeps its brackets)
};
// An address with the exact scheme "http" or "https" and a host; nothing otherwise.
bool parseDLAddr(const std::string& text, DLAddr& out);
// A file name from the last element of the address's unescaped path; "download" when it
// gives none. At most 150 code points, keeping the extension.
std::string guessName(const std::string& url);

}  // namespace th
