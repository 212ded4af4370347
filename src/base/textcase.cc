#include <unicode/uchar.h>

#include "base/text.h"
#include "base/textfold.h"

namespace th {

namespace {

// One code point at s[i], as strict UTF-8 decoding reads it; -1 (one byte used) when the
// bytes there are not valid UTF-8.
int32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return -1;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (b(1) < lo || b(1) > hi) return -1;
  for (size_t k = 2; k < n; ++k)
    if ((b(k) & 0xC0) != 0x80) return -1;
  int32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(k) & 0x3F);
  len = n;
  return cp;
}

void appendUTF8(std::string& out, int32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Each code point mapped by `f`; each byte that is not part of valid UTF-8 becomes U+FFFD.
template <class F>
std::string mapCodePoints(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t cp = decodeAt(s, i, len);
    appendUTF8(out, cp < 0 ? 0xFFFD : int32_t(f(cp)));
    i += len;
  }
  return out;
}

}  // namespace

std::string foldCase(std::string_view s) {
  return mapCodePoints(s, [](int32_t c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string toLowerSimple(std::string_view s) {
  return mapCodePoints(s, [](int32_t c) { return u_tolower(c); });
}

}  // namespace th
