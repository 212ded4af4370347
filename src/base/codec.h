#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace th {

// Standard base64 with padding.
std::string b64Encode(std::string_view bytes);
std::optional<std::string> b64Decode(std::string_view text);

// URL-safe base64 without padding (the form of every token and record ID).
std::string b64UrlEncode(std::string_view bytes);
std::optional<std::string> b64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view text);

// One gzip member (no name, no time, so equal input gives equal bytes) at zlib level 1..9.
std::string gzipEncode(std::string_view bytes, int level);
// The bytes of a gzip stream; nullopt when it is broken or cut off.
std::optional<std::string> gzipDecode(std::string_view gz);

}  // namespace th
