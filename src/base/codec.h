#pragma once
#include <cstdint>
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

// base58btc (the Bitcoin alphabet); leading zero bytes are written as '1'.
std::string base58Encode(std::string_view bytes);
std::optional<std::string> base58Decode(std::string_view text);

// base36 (digits then letters) with the same leading-zero rule, as multibase uses it.
std::string base36Encode(std::string_view bytes, bool upper = false);
std::optional<std::string> base36Decode(std::string_view text, bool upper = false);

// RFC 4648 base32 without padding, lower-case alphabet on output; `upper` picks the
// upper-case one. Decoding takes the alphabet of `upper` only.
std::string base32Encode(std::string_view bytes, bool upper = false);
std::optional<std::string> base32Decode(std::string_view text, bool upper = false);

// Unsigned varint (LEB128, 7 bits a byte, low bits first), limited to 9 bytes (63 bits).
// Only the minimal encoding of a value is accepted.
enum class VarintError { none, cut, overlong, tooBig };
struct Uvarint {
  uint64_t value = 0;
  size_t len = 0;  // bytes taken; 0 on error
  VarintError err = VarintError::none;
  bool ok() const { return err == VarintError::none; }
};
Uvarint uvarintRead(std::string_view in);
void uvarintAppend(std::string& out, uint64_t v);  // v < 2^63
std::string uvarintEncode(uint64_t v);
const char* varintErrorText(VarintError e);  // "cut varint", "non-minimal varint", ...

// Lower-case hexadecimal.
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view text);

// One gzip member (no name, no time, so equal input gives equal bytes) at zlib level 1..9.
std::string gzipEncode(std::string_view bytes, int level);
// The bytes of a gzip stream; nullopt when it is broken or cut off.
std::optional<std::string> gzipDecode(std::string_view gz);

}  // namespace th
