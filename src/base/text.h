#pragma once
#include <cstdint>
#include <optional>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// Text helpers: Go-style message formatting (%s %d %v %q %x %%), durations, trimming.
namespace th {

std::string goDuration(std::chrono::nanoseconds d);  // "45s", "1m30s", "1.5s", "250ms"
std::string quoteGo(std::string_view s);             // "%q": a double-quoted, escaped string
// "&", "<", ">" and '"' as entities, for XML and HTML text and attribute values.
std::string xmlEscape(std::string_view text);

inline std::string textOf(const std::string& s) { return s; }
inline std::string textOf(std::string_view s) { return std::string(s); }
inline std::string textOf(const char* s) { return s ? s : ""; }
inline std::string textOf(bool b) { return b ? "true" : "false"; }
inline std::string textOf(const std::exception& e) { return e.what(); }
std::string textOf(double d);
template <class T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::string textOf(T v) {
  return std::to_string(v);
}
template <class R, class P>
std::string textOf(std::chrono::duration<R, P> d) {
  return goDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Fills `format` with the already-rendered arguments in order.
std::string formatArgs(std::string_view format, const std::vector<std::string>& args);

template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  return formatArgs(format, std::vector<std::string>{textOf(args)...});
}

std::string trimSpace(std::string_view s);    // Unicode white space at both ends
std::string toLowerAscii(std::string_view s);
// Unicode simple lower-case mapping of every code point (one code point to one, so "İ"
// becomes "i"); each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string toLowerSimple(std::string_view s);
std::string toLowerText(std::string_view s);  // every letter's simple lower case; bad bytes kept
bool hasPrefix(std::string_view s, std::string_view p);
bool hasSuffix(std::string_view s, std::string_view p);
std::vector<std::string> splitString(std::string_view s, std::string_view sep);
size_t runeCount(std::string_view s);
// A decimal 64-bit integer with an optional "-" and nothing else; nullopt otherwise.
std::optional<int64_t> parseInt64(std::string_view s);
std::string cutRunes(std::string_view s, size_t n);  // first n code points
// Whether the text holds a control character: U+0000 to U+001F, U+007F or U+0080 to U+009F.
bool hasControlChar(std::string_view s);

}  // namespace th
