/*
 * Formats, quotes, trims, splits and checks text held as UTF-8 bytes. sprintf in the header
 * renders its arguments with textOf and hands them to formatArgs, which therefore sees only
 * strings and picks the form by the verb. Trimming and collapsing share one definition of white
 * space, spaceAt, while asciiFields relies on std::isspace.
 */
#include "base/text.h"
#include "base/textspace.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace th {

std::string textOf(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // 17 significant digits identify every finite double, so the loop ends with the shortest text
  // that reads back as the same value: 0.1 stops at one digit, 0.1 + 0.2 needs all 17.
  for (int prec = 1; prec <= 17; prec++) {
    snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? (uint64_t)(-ns) : (uint64_t)ns;
  auto frac = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem) {
      // Adding unit keeps the zeros in front: for 1050 ns and unit 1000, rem is 50, "1050" loses
      // its first digit to give "050", and the result is "1.05".
      std::string f = std::to_string(rem + unit).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + frac(u, 1000) + "µs";
  if (u < 1000000000) return sign + frac(u, 1000000) + "ms";
  uint64_t secTotal = u / 1000000000;
  uint64_t h = secTotal / 3600, m = secTotal / 60 % 60;
  std::string secs = frac(u % 60000000000ULL, 1000000000) + "s";
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, so 90 s is "1m30s" and one hour is "1h0m0s".
  if (h || m) out += std::to_string(m) + "m";
  return out + secs;
}

std::string quoteGo(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else out += (char)c;
    }
  }
  return out + "\"";
}

std::string formatArgs(std::string_view f, const std::vector<std::string>& args) {
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%' || i + 1 >= f.size()) {
      out += c;
      continue;
    }
    char v = f[++i];
    if (v == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a mark in the text, such as "%!d(MISSING)"; surplus ones are
    // ignored.
    std::string a = ai < args.size() ? args[ai++] : "%!" + std::string(1, v) + "(MISSING)";
    if (v == 'q') out += quoteGo(a);
    else if (v == 'x') {
      static const char* hx = "0123456789abcdef";
      // Arguments arrive as text, so one of digits alone is taken as a number: "255" gives "ff",
      // while "az" gives its bytes, "617a".
      bool num = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos;
      if (num) {
        char b[32];
        snprintf(b, sizeof b, "%llx", std::stoull(a));
        out += b;
      } else
        for (unsigned char ch : a) {
          out += hx[ch >> 4];
          out += hx[ch & 15];
        }
    } else out += a;
  }
  return out;
}

namespace {
// Length of a Unicode white-space code point at s[i] (0 when not white space).
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = (unsigned char)s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0. Each multi-byte test checks the length first, so a sequence cut off at the
  // end is not read past and counts as no white space.
  if (c == 0xC2 && i + 1 < s.size() && ((unsigned char)s[i + 1] == 0x85 || (unsigned char)s[i + 1] == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x9A && (unsigned char)s[i + 2] == 0x80) return 3;
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b = (unsigned char)s[i + 1], d = (unsigned char)s[i + 2];
    if (b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;
    if (b == 0x81 && d == 0x9F) return 3;
  }
  if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 && (unsigned char)s[i + 2] == 0x80) return 3;
  return 0;
}
}  // namespace

std::string_view trimSpaceView(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t n = spaceAt(s, a);
    if (!n) break;
    a += n;
  }
  size_t b = s.size();
  while (b > a) {
    // Step back to the start of the last code point.
    size_t k = b - 1;
    while (k > a && ((unsigned char)s[k] & 0xC0) == 0x80) k--;
    // The length must fit exactly: a blank followed by a stray continuation byte gives 1 against 2
    // and ends the trimming.
    if (spaceAt(s, k) != b - k) break;
    b = k;
  }
  return s.substr(a, b - a);
}

std::string trimSpace(std::string_view s) { return std::string(trimSpaceView(s)); }

std::vector<std::string_view> asciiFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace((unsigned char)s[i])) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace((unsigned char)s[j])) j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = spaceAt(s, i)) {
      // The blank is only noted here and written before the next other byte, so "  a   b " becomes
      // "a b" with none at either end.
      gap = !out.empty();
      i += n;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += s[i++];
  }
  return out;
}

std::string toLowerAscii(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return o;
}
std::string toLowerText(std::string_view s) {
  std::string o;
  o.reserve(s.size());
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    // U8_NEXT has already moved i past the bad bytes; start lets them be copied as they were.
    if (c < 0) {
      o.append(s.data() + start, size_t(i - start));
      continue;
    }
    if (c < 0x80) {
      o += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      continue;
    }
    // The lower case can differ in length, as two-byte "İ" becomes one-byte "i", so the result is
    // built anew.
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, u_tolower(c));
    o.append(buf, size_t(len));
  }
  return o;
}
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
// Text without sep gives one piece, and "a,,b" split at "," gives three, the middle one empty. sep
// must not be empty, as the search moves on by its length.
std::vector<std::string> splitString(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.emplace_back(s.substr(i));
      return out;
    }
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
}
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}
std::string cutRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if (((unsigned char)s[i] & 0xC0) != 0x80) {
      // The cut falls just before the next code point starts, so none is split: "aéb" with n = 2
      // keeps three bytes.
      if (count == n) return std::string(s.substr(0, i));
      count++;
    }
  }
  return std::string(s);
}

std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12a" stops short of the end, "+5" does not parse and a number beyond 64 bits sets ec; all
  // three are refused.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace th

namespace th {
bool hasControlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = (unsigned char)s[i];
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are 0xC2 followed by a byte of the same value.
    if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 && (unsigned char)s[i + 1] <= 0x9F) return true;
  }
  return false;
}
std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // The apostrophe is left alone, so attribute values need double quotes around them.
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace th
