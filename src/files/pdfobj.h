#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/pdfcrypt.h"

// The lower half of the PDF text extractor: one file held in memory, its objects found by
// scanning for object headers (the cross-reference table is never read, so damaged, cut and
// incrementally updated files still give their objects), a lexer over raw value texts, the
// reference resolver, the stream decoder and the page list. Values stay raw text and are
// parsed again where they are needed.
//
// Everything here is total: bad or missing data gives an empty value, -1 or nothing, never an
// exception of its own. Views returned by the lexer point into the text they were given;
// views returned by a pdfDoc point into its file bytes or its decoded streams and live as
// long as the document.
namespace th {

// Byte classes: white space is NUL, TAB, LF, FF, CR and space (not vertical tab); the
// delimiters are % ( ) / < > [ ] { }.
bool pdfWhite(unsigned char c);
bool pdfDelim(unsigned char c);
// The offset of the first byte at or after `pos` that is neither white space nor inside a
// comment (a comment runs from "%" up to the next CR or LF).
size_t pdfSkipWS(std::string_view s, size_t pos);
// `s` without white space at both ends.
std::string_view pdfTrim(std::string_view s);

// The offset just past the value that begins at `pos`: a dictionary, array, literal or hex
// string, name, an indirect reference such as "12 0 R", or a bare token up to the next white
// space or delimiter. `pos` itself when at or past the end, or when nothing starts there.
size_t pdfValueEnd(std::string_view s, size_t pos);

// Key (without its slash) -> raw value text of a dictionary; empty unless the trimmed value
// begins with "<<". A later duplicate key replaces an earlier one.
std::map<std::string, std::string_view> pdfDictAll(std::string_view value);
// The raw value of one key, as pdfDictAll would give it, without building the map.
std::string_view pdfDictGet(std::string_view dict, std::string_view key);
// Calls fn(key, value) for each entry in order; fn answers false to stop.
template <class F>
void pdfDictEach(std::string_view dict, F fn);

// The raw texts of an array's elements; empty unless the trimmed value begins with "[".
std::vector<std::string_view> pdfArray(std::string_view value);
// Calls fn(element) for each element in order; fn answers false to stop.
template <class F>
void pdfArrayEach(std::string_view value, F fn);

// The trimmed value without its leading "/" (names are taken literally: "#20" stays three
// characters); empty when it does not begin with "/".
std::string_view pdfName(std::string_view value);
// The bytes of a string token: "<...>" through pdfHex, "(...)" with its escapes undone;
// anything else gives nothing.
std::string pdfStr(std::string_view token);
// Only the hex digits of `text`, a "0" appended to an odd count, decoded in pairs.
std::string pdfHex(std::string_view text);
// The object number of a trimmed "N G R" reference, else -1.
int64_t pdfRefNum(std::string_view value);
// A decimal integer with an optional sign, else nullopt (also on overflow).
std::optional<int64_t> pdfInt(std::string_view text);
// Undoes PNG row predictors (predictor >= 10, one byte per pixel); other predictors and a
// missing Columns return the data unchanged.
std::string pdfPredictor(std::string_view data, int64_t predictor, int64_t columns);

// One entry of the object table.
struct pdfObj {
  std::string_view val;     // the raw value text
  int64_t gen = 0;          // 0 for objects taken from object streams
  std::string_view stream;  // the raw stream data of a stream object
  bool isStm = false;       // stream data was found (even when empty)
};

struct pdfFont;
struct pdfCMap;

// Finds `needle` at or after a position, remembering the last answer: a later search from a
// point between the last start and the last hit (or past a miss) answers at once, so many
// searches that move forward cost one pass over the text.
struct pdfForwardFind {
  std::string_view hay, needle;
  size_t from = std::string_view::npos, at = std::string_view::npos;
  size_t find(size_t pos) {
    if (from != std::string_view::npos && pos >= from && (at == std::string_view::npos || pos <= at)) return at;
    from = pos;
    at = hay.find(needle, pos);
    return at;
  }
};

// Inflated output of one stream is capped at this many bytes.
inline constexpr size_t kPdfStreamCap = 64u << 20;
// At most this many pages are listed, and page trees are walked this deep.
inline constexpr size_t kPdfMaxPages = 30;
inline constexpr int kPdfMaxDepth = 32;

// One document being read; used by one task only.
class pdfDoc {
 public:
  // `deadlineNanos` is a time of the replaceable clock (0: none). `budget` bounds the decoded
  // bytes of all the document's streams together: once it is spent, further streams decode
  // to nothing, so a file of many large streams cannot take more memory than that.
  explicit pdfDoc(std::string data, int64_t deadlineNanos = 0, size_t budget = SIZE_MAX);
  pdfDoc(const pdfDoc&) = delete;
  pdfDoc& operator=(const pdfDoc&) = delete;
  ~pdfDoc();

  // True once the deadline has passed; the clock is read on every 256th call only.
  bool late();
  // Fills objs and objStms from the file's bytes.
  void parse();
  // Adds the objects of every object stream; runs after the security set-up.
  void expandStms();
  // Follows up to 8 indirect references; the empty text for a missing object or a longer chain.
  std::string_view resolve(std::string_view value);
  // The decimal integer resolve(value) spells; -1 when it does not parse.
  int64_t intOf(std::string_view value);
  // The decoded data of stream object n (FlateDecode with PNG predictors, decrypted first
  // when the document is encrypted); nothing when missing, not a stream or unsupported.
  std::string_view decode(int64_t n);
  // Up to 30 page texts "<< /Resources R /Contents C >>" in page order.
  std::vector<std::string> pages();

  // The security handler (pdfcrypt.cc).
  std::pair<std::optional<pdfCrypt>, bool> cryptSetup();
  bool decrypt();

  // Text extraction (pdftext.cc).
  void pageText(std::string_view page, std::string& out, size_t limit);
  std::shared_ptr<const pdfFont> font(std::string_view value);

  std::string data;
  std::map<int64_t, pdfObj> objs;
  std::optional<pdfCrypt> crypt;
  std::vector<int64_t> objStms;

  // Bytes of decoded streams held so far, against the budget.
  size_t decodedBytes() const { return used_; }
  size_t budget() const { return budget_; }

 private:
  // Bytes in pages of their own: reserved whole and touched only as written, so a stream
  // never needs an old and a new copy at once and unwritten room never becomes resident.
  struct Buf {
    char* p = nullptr;
    size_t n = 0, mapped = 0;
    Buf() = default;
    Buf(Buf&& o) noexcept : p(o.p), n(o.n), mapped(o.mapped) { o.p = nullptr, o.n = o.mapped = 0; }
    Buf& operator=(Buf&& o) noexcept {
      std::swap(p, o.p), std::swap(n, o.n), std::swap(mapped, o.mapped);
      return *this;
    }
    ~Buf();
  };
  // One cache entry: bytes of its own (inflated or decrypted) or a view of the file.
  struct Decoded {
    Buf buf;
    std::string own;
    std::string_view raw;
    std::string_view view() const { return buf.p ? std::string_view(buf.p, buf.n) : own.empty() ? raw : own; }
    size_t held() const { return buf.n + own.size(); }
  };
  bool lateNow();
  void walk(std::string_view node, int depth, std::string_view inherited, std::set<int64_t>& visited,
            std::vector<std::string>& out);
  Buf inflate(std::string_view in);

  int64_t deadline_ = 0;
  uint8_t ticks_ = 0;
  bool expired_ = false;
  size_t budget_, used_ = 0;
  std::unordered_map<int64_t, Decoded> decoded_;
  // Fonts by their resource value and ToUnicode maps by object number, shared by every page.
  std::map<std::string, std::shared_ptr<const pdfFont>, std::less<>> fonts_;
  std::unordered_map<int64_t, std::shared_ptr<const pdfCMap>> cmaps_;
};

// The page text for the given resources and contents.
std::string pdfPageText(std::string_view resources, std::string_view contents);

template <class F>
void pdfDictEach(std::string_view dict, F fn) {
  std::string_view s = pdfTrim(dict);
  if (s.size() < 2 || s[0] != '<' || s[1] != '<') return;
  size_t i = 2;
  for (;;) {
    i = pdfSkipWS(s, i);
    if (i >= s.size() || s[i] != '/' ) return;
    size_t ke = pdfValueEnd(s, i);
    std::string_view key = s.substr(i + 1, ke - i - 1);
    size_t v = pdfSkipWS(s, ke);
    size_t ve = pdfValueEnd(s, v);
    if (ve == v) return;
    if (!fn(key, s.substr(v, ve - v))) return;
    i = ve;
  }
}

template <class F>
void pdfArrayEach(std::string_view value, F fn) {
  std::string_view s = pdfTrim(value);
  if (s.empty() || s[0] != '[') return;
  size_t i = 1;
  for (;;) {
    i = pdfSkipWS(s, i);
    if (i >= s.size() || s[i] == ']') return;
    size_t e = std::max(pdfValueEnd(s, i), i + 1);
    if (!fn(s.substr(i, e - i))) return;
    i = e;
  }
}

}  // namespace th
