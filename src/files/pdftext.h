#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/pdfobj.h"

// The server's own PDF text extractor, for the search index when pdftotext is missing or
// fails. It reads the words, not the layout: the text operators of the page contents, mapped
// to Unicode through the fonts' ToUnicode maps (with the UCS-2 and simple-font fallbacks),
// marked-content ActualText, and a line break where the text moves to a new line.
namespace th {

// One range of a ToUnicode map.
struct pdfRange {
  uint32_t lo = 0, hi = 0;
  std::vector<uint32_t> dst;      // the text of lo; code c adds c - lo to its last code point
  std::vector<std::string> arr;   // the array form: code c maps to element c - lo
};

// A ToUnicode map as read.
struct pdfCMap {
  int codeLen = 0;  // the byte length of the first code-space range; 0 when it names none
  std::unordered_map<uint32_t, std::string> chars;  // single-code mappings
  std::vector<pdfRange> ranges;                     // in the order they were read
  // The first range (in reading order) that holds each code, as disjoint spans
  // lo -> (hi, index into ranges).
  std::map<uint32_t, std::pair<uint32_t, size_t>> spans;
  const pdfRange* find(uint32_t code) const;
};

// How the codes of one font resource become text.
struct pdfFont {
  int codeLen = 1;                      // bytes per code
  std::shared_ptr<const pdfCMap> cmap;  // the ToUnicode map; null when the font has none usable
  bool ucs2 = false;    // a Type0 font with a UCS-2 or UTF-16 encoding: shown bytes are UTF-16BE
  bool simple = false;  // not Type0 and no usable ToUnicode map: bytes are Latin-1

  // The text of a shown string.
  std::string decode(std::string_view bytes) const;
};

// The time one document may take, in nanoseconds.
inline constexpr int64_t kPdfDeadlineNanos = 15'000'000'000;

// The plain text of the PDF file at `path`: at most `limit` bytes of valid UTF-8, the first 30
// pages, each followed by LF. The empty text when the file is not a readable PDF, is too large,
// needs a password, or anything at all goes wrong; never throws.
std::string pdfText(const std::string& path, size_t limit);
// The same over bytes already read (the size limit is the caller's business), by default
// with the 15-second deadline and the size limit as the budget of decoded stream bytes.
std::string pdfTextOf(std::string data, size_t limit);
std::string pdfTextOf(std::string data, size_t limit, int64_t deadlineNanos, size_t budget);
// The largest file pdfText reads: total memory / 100, within 48 and 160 MiB (48 MiB when the
// memory is unknown, 0).
uint64_t pdfSizeLimit(uint64_t totalMemory);

// Reads a ToUnicode map into `font`.
void pdfParseCMap(std::string_view data, pdfFont& font);
// Interprets the content of one page; fonts are looked up by resource name in `fonts` (a
// font dictionary value, resolved through `doc`).
void pdfContentText(pdfDoc& doc, std::string_view content, std::string_view fonts, std::string& out, size_t limit);

// The texts between each `begin` keyword and the next `end` keyword.
std::vector<std::string_view> pdfBlocks(std::string_view text, std::string_view begin, std::string_view end);
// The bytes of the next hex token from the first "<" at or after `pos` to the next ">"; `pos`
// moves past that ">". False when there is none.
bool pdfNextHex(std::string_view text, size_t& pos, std::string& bytes);
// The first n hex tokens (all when n is negative).
std::vector<std::string> pdfHexTokens(std::string_view text, int64_t n);

// Text conversions, all giving UTF-8.
std::string pdfUTF16(std::string_view bytes);       // big-endian UTF-16; a lone surrogate is U+FFFD
std::string pdfTextString(std::string_view bytes);  // a PDF text string: UTF-16 with FE FF, UTF-8 with EF BB BF, else Latin-1
std::string pdfLatin1(std::string_view bytes);      // bytes below 32 other than TAB are dropped
std::string pdfFixRadicals(std::string_view text);  // CJK radicals become their NFKC ideographs

}  // namespace th
