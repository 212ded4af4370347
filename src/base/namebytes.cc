/*
 * Checks text for valid UTF-8 and rewrites the bytes that break it. The walk in validUtf8Bytes and
 * escapeNameBytes advances by the length validAt returns, while replaceBadUtf8 takes a length from
 * the lead byte and has validUtf8Bytes confirm that slice. Unescaping does not check that its
 * result is UTF-8.
 */
#include "base/namebytes.h"

namespace th {

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t validAt(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  // Four lead bytes narrow the second byte: E0 and F0 exclude overlong forms, ED excludes
  // surrogates, F4 stops at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return len;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool validUtf8Bytes(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = validAt(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escapeNameBytes(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  bool copied = false;
  for (size_t i = 0; i < s.size();) {
    const size_t len = validAt(s, i);
    if (len != 0) {
      if (copied) out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // The first bad byte brings over the valid prefix; until then nothing is copied.
    if (!copied) {
      out.assign(s.substr(0, i));
      copied = true;
    }
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    out += '\x01';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return copied ? out : std::string(s);
}

std::string unescapeNameBytes(std::string_view s) {
  if (s.find('\x01') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // An incomplete or lower-case escape stays as it stands: U+0001 then "FF" gives byte 0xFF,
    // U+0001 then "ff" is kept.
    if (s[i] == '\x01' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += char(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string replaceBadUtf8(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    const size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 1 || (len > 1 && i + len <= v.size() && validUtf8Bytes(v.substr(i, len)))) {
      out.append(v.substr(i, len));
      i += len;
    } else {
      // Only one byte is skipped, so a cut-off E4 B8 at the end gives two U+FFFD.
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return out;
}

}  // namespace th
