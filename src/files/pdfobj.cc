/*
 * Reads a PDF by scanning its bytes for objects instead of following its cross-reference table, so
 * damaged files still yield text. parse() fills objs and objStms, expandStms() adds the objects
 * packed in object streams, and pages() walks the page tree or falls back to loose Page objects.
 * Values stay unparsed views into data or into buffers held by decoded_, so both must outlive
 * objs. The small pdf... functions cut such views into tokens, and resolve() follows references
 * between objects. A deadline and a memory budget shared by the whole document bound the work.
 */
#include "files/pdfobj.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "server/config.h"

namespace th {
namespace {

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isStop(unsigned char c) { return pdfWhite(c) || pdfDelim(c); }

bool startsWith(std::string_view s, size_t pos, std::string_view p) {
  // Checking pos first keeps the subtraction from wrapping and compare from throwing.
  return pos <= s.size() && s.size() - pos >= p.size() && s.compare(pos, p.size(), p) == 0;
}

// Past the literal string that starts with "(" at pos (to the end when unclosed).
size_t literalEnd(std::string_view s, size_t pos) {
  int64_t depth = 0;
  size_t i = pos;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\') {
      // Skips the escaped byte too, so "\)" does not close the string. A backslash at the very end
      // moves i past the size, and the end is returned.
      i += 2;
      continue;
    }
    if (c == '(') {
      depth++;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    }
    i++;
  }
  return s.size();
}

// Returns pos itself when a white or delimiter byte stands there; pdfValueEnd takes that as "no
// token".
size_t tokenEnd(std::string_view s, size_t pos) {
  while (pos < s.size() && !isStop((unsigned char)s[pos])) pos++;
  return pos;
}

// The type name of a dictionary value.
std::string_view typeOf(pdfDoc& d, std::string_view dict) { return pdfName(d.resolve(pdfDictGet(dict, "Type"))); }

}  // namespace

bool pdfWhite(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool pdfDelim(unsigned char c) {
  switch (c) {
    case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// A comment counts as white space up to its line end, which the next turn of the loop then skips.
size_t pdfSkipWS(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    unsigned char c = (unsigned char)s[pos];
    if (pdfWhite(c)) {
      pos++;
    } else if (c == '%') {
      while (pos < s.size() && s[pos] != '\r' && s[pos] != '\n') pos++;
    } else {
      break;
    }
  }
  return pos;
}

std::string_view pdfTrim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && pdfWhite((unsigned char)s[b])) b++;
  while (e > b && pdfWhite((unsigned char)s[e - 1])) e--;
  return s.substr(b, e - b);
}

// Returns the position just past the value at pos, or pos itself when none starts there, which
// callers must test. Unclosed strings, arrays and dictionaries run to the end of s. The caller
// skips white space first.
size_t pdfValueEnd(std::string_view s, size_t pos) {
  size_t n = s.size();
  if (pos >= n) return pos;
  char c = s[pos];
  if (c == '<' && pos + 1 < n && s[pos + 1] == '<') {
    int64_t depth = 0;
    size_t i = pos;
    while (i < n) {
      if (startsWith(s, i, "<<")) {
        depth++;
        i += 2;
      } else if (startsWith(s, i, ">>")) {
        i += 2;
        // The depth before the decrement is tested, so just the ">>" matching the first "<<" ends
        // the value.
        if (depth-- == 1) return i;
      } else if (s[i] == '(') {
        i = literalEnd(s, i);
      } else if (s[i] == '<') {
        // A hex string is stepped over whole; in "<</ID<AB>>>" its own ">" would otherwise pair
        // with the next one and end the dictionary a byte early.
        size_t e = s.find('>', i + 1);
        i = e == std::string_view::npos ? n : e + 1;
      } else {
        i++;
      }
    }
    return n;
  }
  if (c == '[') {
    int64_t depth = 0;
    size_t i = pos;
    while (i < n) {
      if (s[i] == '[') {
        depth++;
        i++;
      } else if (s[i] == ']') {
        i++;
        if (depth-- == 1) return i;
      } else if (s[i] == '(') {
        i = literalEnd(s, i);
      } else {
        i++;
      }
    }
    return n;
  }
  if (c == '(') return literalEnd(s, pos);
  if (c == '<') {
    size_t e = s.find('>', pos + 1);
    return e == std::string_view::npos ? n : e + 1;
  }
  if (c == '/') return tokenEnd(s, pos + 1);
  size_t e = tokenEnd(s, pos);
  if (e == pos) return pos;
  // Only a token made of digits can begin a reference; "/Name", "-1" and "1.5" are complete here.
  for (size_t i = pos; i < e; i++)
    if (!isDigit((unsigned char)s[i])) return e;
  // Looks ahead for a generation and an R: "12 0 R" is one value of six bytes, while in "12 0 RG"
  // or "[1 2 3]" the first number stands alone.
  size_t g = pdfSkipWS(s, e);
  size_t ge = g;
  while (ge < n && isDigit((unsigned char)s[ge])) ge++;
  if (ge == g) return e;
  size_t r = pdfSkipWS(s, ge);
  if (r >= n || s[r] != 'R') return e;
  if (r + 1 < n && !isStop((unsigned char)s[r + 1])) return e;
  return r + 1;
}

std::map<std::string, std::string_view> pdfDictAll(std::string_view value) {
  std::map<std::string, std::string_view> m;
  pdfDictEach(value, [&](std::string_view k, std::string_view v) {
    m[std::string(k)] = v;
    return true;
  });
  return m;
}

// Reads to the end of the dictionary, so the last of several equal keys wins, as in pdfDictAll. A
// missing key gives an empty view.
std::string_view pdfDictGet(std::string_view dict, std::string_view key) {
  std::string_view found;
  pdfDictEach(dict, [&](std::string_view k, std::string_view v) {
    if (k == key) found = v;
    return true;
  });
  return found;
}

std::vector<std::string_view> pdfArray(std::string_view value) {
  std::vector<std::string_view> out;
  pdfArrayEach(value, [&](std::string_view e) {
    out.push_back(e);
    return true;
  });
  return out;
}

// The name comes back as written, without the slash and with any "#" escapes left in place.
// Anything but a name gives an empty view.
std::string_view pdfName(std::string_view value) {
  std::string_view t = pdfTrim(value);
  if (t.empty() || t[0] != '/') return {};
  return t.substr(1);
}

std::string pdfHex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2 + 1);
  int hi = -1;
  for (unsigned char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out += (char)(hi << 4 | v);
      hi = -1;
    }
  }
  // A missing last digit counts as 0: "ABC" gives the bytes AB and C0.
  if (hi >= 0) out += (char)(hi << 4);
  return out;
}

// tok must start at its bracket, as pdfValueEnd cuts it; leading white space gives an empty
// string.
std::string pdfStr(std::string_view tok) {
  if (tok.size() < 2) return {};
  std::string_view in = tok.substr(1, tok.size() - 2);
  if (tok[0] == '<') return pdfHex(in);
  if (tok[0] != '(') return {};
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) break;
    c = in[i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      // A backslash before a line end joins the lines, with CR LF taken as one line end.
      case '\r':
        if (i + 1 < in.size() && in[i + 1] == '\n') i++;
        break;
      case '\n': break;
      default:
        if (c >= '0' && c <= '7') {
          int v = 0, k = 0;
          // Up to three octal digits form one byte: "\101" is 65, the letter A. The loop stops one
          // past the last digit, so i steps back for the for loop's own increment.
          while (k < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7') {
            v = v * 8 + (in[i] - '0');
            i++;
            k++;
          }
          i--;
          out += (char)(v & 0xff);
        } else {
          out += c;
        }
    }
  }
  return out;
}

// The whole text must be an integer with an optional sign: "1.5", "+" and text with spaces around
// it give nullopt.
std::optional<int64_t> pdfInt(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  if (i >= t.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); i++) {
    if (!isDigit((unsigned char)t[i])) return std::nullopt;
    v = v * 10 + (uint64_t)(t[i] - '0');
    if (v > (uint64_t)INT64_MAX) return std::nullopt;
  }
  return neg ? -(int64_t)v : (int64_t)v;
}

// Gives the object number of a reference, or -1 for any other value. The generation is matched but
// not returned, so lookups go by number alone.
int64_t pdfRefNum(std::string_view value) {
  std::string_view t = pdfTrim(value);
  // Cheap refusal of most values before the pattern runs.
  if (t.size() < 5 || !isDigit((unsigned char)t[0]) || t.back() != 'R') return -1;
  re2::StringPiece num;
  if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), pat().pdfRef, &num)) return -1;
  return pdfInt(std::string_view(num.data(), num.size())).value_or(-1);
}

std::string pdfPredictor(std::string_view data, int64_t predictor, int64_t columns) {
  if (predictor < 10 || columns < 1) return std::string(data);
  // Besides refusing data without one full row, this keeps columns + 1 from overflowing below.
  if ((uint64_t)columns >= data.size()) return {};
  // Each row has one filter byte before its columns: 15 bytes with 4 columns make 3 rows and 12
  // bytes of output. An incomplete last row is dropped.
  size_t cols = (size_t)columns, row = cols + 1, rows = data.size() / row;
  std::string out(rows * cols, '\0');
  std::string zero(cols, '\0');
  // The first row is predicted from a row of zeros; later ones from the decoded row above, which
  // stays in place because out is not resized.
  const unsigned char* prev = (const unsigned char*)zero.data();
  for (size_t r = 0; r < rows; r++) {
    const unsigned char* in = (const unsigned char*)data.data() + r * row;
    unsigned char* o = (unsigned char*)out.data() + r * cols;
    unsigned type = in[0];
    for (size_t x = 0; x < cols; x++) {
      int a = x ? o[x - 1] : 0, b = prev[x], c = x ? prev[x - 1] : 0, p = 0;
      switch (type) {
        case 1: p = a; break;
        case 2: p = b; break;
        case 3: p = (a + b) / 2; break;
        case 4: {
          // The distances of a + b - c from a, b and c. With a = 10, b = 20, c = 10 they are 10, 0
          // and 10, so b is chosen; ties favour a, then b.
          int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: p = 0;
      }
      // The sum wraps at 256: 250 plus 10 gives 4.
      o[x] = (unsigned char)(in[1 + x] + p);
    }
    prev = o;
  }
  return out;
}

// References inside both values are copied as they stand, so the document is still needed to
// resolve them.
std::string pdfPageText(std::string_view resources, std::string_view contents) {
  std::string s = "<< /Resources ";
  // A page without resources still keeps its contents as the second entry.
  s += resources.empty() ? std::string_view("null") : resources;
  s += " /Contents ";
  s += contents;
  s += " >>";
  return s;
}

pdfDoc::pdfDoc(std::string d, int64_t deadlineNanos, size_t budget)
    : data(std::move(d)), deadline_(deadlineNanos), budget_(budget) {}

pdfDoc::~pdfDoc() = default;

// Reads the clock only when the count comes round to 0, which keeps calls in tight loops cheap but
// lets the deadline pass unnoticed for a while. A deadline of 0 means none.
bool pdfDoc::late() {
  if (expired_) return true;
  if (!deadline_) return false;
  if (++ticks_ == 0 && clock().nowNanos() > deadline_) expired_ = true;
  return expired_;
}

// For loops whose single steps may be long: the clock is read every time.
bool pdfDoc::lateNow() {
  // expired_ is shared with late(), so once either notices the deadline, both report it from then
  // on.
  if (expired_) return true;
  if (!deadline_) return false;
  if (clock().nowNanos() > deadline_) expired_ = true;
  return expired_;
}

std::string_view pdfDoc::resolve(std::string_view value) {
  std::string_view t = pdfTrim(value);
  for (int i = 0;; i++) {
    int64_t n = pdfRefNum(t);
    if (n < 0) return t;
    // Up to eight references in a row are followed. A longer chain, or objects that refer to each
    // other in a circle, gives an empty value, as does a missing object.
    if (i == 8) return {};
    auto it = objs.find(n);
    if (it == objs.end()) return {};
    t = pdfTrim(it->second.val);
  }
}

// A missing or malformed number also gives -1, so callers test for a usable range.
int64_t pdfDoc::intOf(std::string_view value) { return pdfInt(pdfTrim(resolve(value))).value_or(-1); }

void pdfDoc::parse() {
  std::string_view s = data;
  size_t n = s.size(), off = 0;
  pdfForwardFind endstream{s, "endstream"};
  const RE2& re = pat().pdfObj;
  re2::StringPiece whole(s.data(), s.size()), m[3];
  while (off < n && !late()) {
    if (!re.Match(whole, off, n, RE2::UNANCHORED, m, 3)) break;
    size_t mend = (size_t)(m[0].data() - s.data()) + m[0].size();
    auto num = pdfInt(std::string_view(m[1].data(), m[1].size()));
    auto gen = pdfInt(std::string_view(m[2].data(), m[2].size()));
    size_t v = pdfSkipWS(s, mend), ve = pdfValueEnd(s, v);
    // Without usable numbers or a value, the scan resumes right after the header, so objects
    // further on are still found.
    if (!num || !gen || ve == v) {
      off = mend;
      continue;
    }
    pdfObj o;
    o.val = s.substr(v, ve - v);
    o.gen = *gen;
    size_t end = ve, p = pdfSkipWS(s, ve);
    if (startsWith(s, p, "stream")) {
      size_t st = p + 6;
      if (st < n && s[st] == '\r') st++;
      if (st < n && s[st] == '\n') st++;
      // Length may refer to an object later in the file, which is not in objs yet; it then reads
      // as -1 and the search for "endstream" takes over.
      int64_t len = intOf(pdfDictGet(o.val, "Length"));
      // The stated length is believed only when "endstream" begins shortly after it; a wrong one
      // would cut the data or swallow later objects.
      if (len >= 0 && (uint64_t)len <= n - st &&
          s.substr(st + (size_t)len, 32).find("endstream") != std::string_view::npos) {
        o.stream = s.substr(st, (size_t)len);
        o.isStm = true;
        end = st + (size_t)len;
      } else if (size_t e = endstream.find(st); e != std::string_view::npos) {
        size_t de = e;
        while (de > st && (s[de - 1] == '\r' || s[de - 1] == '\n')) de--;
        o.stream = s.substr(st, de - st);
        o.isStm = true;
        end = de;
      }
    }
    // A number seen again replaces the earlier object, which suits files updated by appending new
    // versions.
    objs[*num] = o;
    if (o.isStm && typeOf(*this, o.val) == "ObjStm") objStms.push_back(*num);
    size_t next = end;
    // The search is limited to about 4 KB so that a missing "endobj" does not cost a scan of the
    // whole rest. Continuing from end also skips the stream's bytes, which might look like object
    // headers.
    size_t eo = s.substr(end, 4096 + 5).find("endobj");
    if (eo != std::string_view::npos) next = end + eo + 6;
    if (next <= off) next = mend;
    off = next;
  }
}

// Needs parse() done and crypt set, since decode() remembers its result, even an empty one.
void pdfDoc::expandStms() {
  for (int64_t num : objStms) {
    if (late()) return;
    std::string_view d = decode(num);
    if (d.empty()) continue;
    std::string_view dict = objs[num].val;
    int64_t count = intOf(pdfDictGet(dict, "N")), first = intOf(pdfDictGet(dict, "First"));
    if (count <= 0 || first <= 0 || (uint64_t)first > d.size()) continue;
    // The head lists pairs of object number and offset, offsets counting from First. With First 10
    // and the head "11 0 12 25", object 12 starts at byte 35.
    std::string_view head = d.substr(0, (size_t)first);
    size_t i = 0;
    auto word = [&]() -> std::optional<std::string_view> {
      while (i < head.size() && pdfWhite((unsigned char)head[i])) i++;
      if (i >= head.size()) return std::nullopt;
      size_t b = i;
      while (i < head.size() && !pdfWhite((unsigned char)head[i])) i++;
      return head.substr(b, i - b);
    };
    for (int64_t k = 0; k < count; k++) {
      if (lateNow()) return;
      auto w1 = word();
      auto w2 = w1 ? word() : std::nullopt;
      if (!w2) break;
      auto on = pdfInt(*w1), oo = pdfInt(*w2);
      if (!on || !oo) continue;
      // first is at most d.size(), so the subtraction cannot wrap.
      if (*oo < 0 || (uint64_t)*oo >= d.size() - (size_t)first) continue;
      size_t start = (size_t)first + (size_t)*oo;
      auto it = objs.find(*on);
      // Packed objects cannot be streams, so a stream already found under this number stays. This
      // also protects the object stream being read from being replaced by its own contents.
      if (it != objs.end() && it->second.isStm) continue;
      size_t v = pdfSkipWS(d, start), ve = pdfValueEnd(d, v);
      if (ve == v) continue;
      pdfObj o;
      // This view points into the buffer decoded_ holds for the object stream, not into data.
      o.val = d.substr(v, ve - v);
      objs[*on] = o;
    }
  }
}

pdfDoc::Buf::~Buf() {
  // mapped must match what is still mapped, which is why inflate() lowers it after giving back the
  // tail.
  if (p) munmap(p, mapped);
}

pdfDoc::Buf pdfDoc::inflate(std::string_view in) {
  size_t cap = std::min(kPdfStreamCap, budget_ > used_ ? budget_ - used_ : 0);
  Buf out;
  if (cap == 0 || in.empty() || in.size() > UINT32_MAX) return out;
  static const size_t page = (size_t)sysconf(_SC_PAGESIZE);
  // Address space is reserved for the largest allowed output, and memory is used just for pages
  // written, so the output need not be copied as it grows. With 4096-byte pages, a cap of 10000
  // reserves 12288; 5000 bytes of output keep 8192.
  size_t room = (cap + page - 1) / page * page;
  void* m = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return out;
  out.p = (char*)m;
  out.mapped = room;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Buf{};
  z.next_in = (Bytef*)in.data();
  z.avail_in = (uInt)in.size();
  z.next_out = (Bytef*)out.p;
  z.avail_out = (uInt)cap;
  // Stops at the end, at the cap, on cut-short input or on an error: what came out is kept.
  while (::inflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_out > 0) {
  }
  out.n = cap - z.avail_out;
  inflateEnd(&z);
  if (out.n == 0) return Buf{};
  size_t keep = (out.n + page - 1) / page * page;
  if (keep < out.mapped) {
    munmap(out.p + keep, out.mapped - keep);
    out.mapped = keep;
  }
  return out;
}

std::string_view pdfDoc::decode(int64_t n) {
  if (auto it = decoded_.find(n); it != decoded_.end()) return it->second.view();
  // The entry is made before any check, so a stream that fails is remembered as empty and not
  // tried again.
  Decoded& d = decoded_[n];
  auto it = objs.find(n);
  if (it == objs.end() || !it->second.isStm) return {};
  const pdfObj& o = it->second;
  std::string_view filter = resolve(pdfDictGet(o.val, "Filter"));
  std::string clear;
  std::string_view in = o.stream;
  // Cross-reference streams are stored unencrypted even in encrypted documents.
  if (crypt && typeOf(*this, o.val) != "XRef") {
    clear = crypt->stream(n, o.gen, o.stream);
    in = clear;
  }
  if (filter.empty()) {
    if (!crypt) {
      // Plain data is a view into the file and needs no copy; a decrypted copy must fit the
      // remaining budget.
      d.raw = in;
      return d.view();
    }
    if (clear.size() > (budget_ > used_ ? budget_ - used_ : 0)) return {};
    d.own = std::move(clear);
  } else {
    bool flate = false;
    if (filter.find("FlateDecode") != std::string_view::npos) {
      std::string rest(filter);
      // Once each "/FlateDecode" is removed, a remaining slash means another filter:
      // "[/FlateDecode]" passes, "[/ASCII85Decode /FlateDecode]" does not.
      for (size_t p; (p = rest.find("/FlateDecode")) != std::string::npos;) rest.erase(p, 12);
      flate = rest.find('/') == std::string::npos;
    }
    if (!flate) return {};
    d.buf = inflate(in);
    // Frees the decrypted input before the predictor allocates its output; in must not be used
    // after this.
    clear = std::string();
    std::string_view parms = resolve(pdfDictGet(o.val, "DecodeParms"));
    if (d.buf.n && !parms.empty()) {
      d.own = pdfPredictor(std::string_view(d.buf.p, d.buf.n), intOf(pdfDictGet(parms, "Predictor")),
                           intOf(pdfDictGet(parms, "Columns")));
      d.buf = Buf();
    }
  }
  // The budget covers all results held together, so each decoded stream leaves less for the next.
  used_ += d.held();
  return d.view();
}

void pdfDoc::walk(std::string_view node, int depth, std::string_view inherited, std::set<int64_t>& visited,
                  std::vector<std::string>& out) {
  if (out.size() >= kPdfMaxPages || depth > kPdfMaxDepth || late()) return;
  int64_t ref = pdfRefNum(node);
  // Stops circles in the tree, and takes a node listed under several parents once.
  if (ref >= 0 && !visited.insert(ref).second) return;
  std::string_view v = resolve(node);
  if (!startsWith(v, 0, "<<")) return;
  std::string_view res = pdfTrim(pdfDictGet(v, "Resources"));
  // The nearest Resources on the way down applies to pages without their own.
  if (res.empty()) res = inherited;
  std::string_view type = typeOf(*this, v);
  std::string_view kids = resolve(pdfDictGet(v, "Kids"));
  // A node without a Type still counts as a branch when it has Kids.
  if ((type.empty() || type == "Pages") && !kids.empty()) {
    pdfArrayEach(kids, [&](std::string_view kid) {
      walk(kid, depth + 1, res, visited, out);
      return out.size() < kPdfMaxPages && !expired_;
    });
    return;
  }
  std::string_view contents;
  // pdfDictGet cannot tell a missing key from an empty value, hence the flag. A page without
  // Contents adds nothing, so positions in out need not be page numbers.
  bool has = false;
  pdfDictEach(v, [&](std::string_view k, std::string_view val) {
    if (k == "Contents") {
      contents = val;
      has = true;
    }
    return true;
  });
  if (has) out.push_back(pdfPageText(res, contents));
}

std::vector<std::string> pdfDoc::pages() {
  std::vector<std::string> out;
  for (auto& [num, o] : objs) {
    if (typeOf(*this, o.val) != "Catalog") continue;
    std::set<int64_t> visited;
    walk(pdfDictGet(o.val, "Pages"), 0, {}, visited, out);
    // One Catalog is tried, even when its tree yields no pages.
    break;
  }
  if (!out.empty()) return out;
  // The fallback takes pages in the order of objs, not reading order, and without inherited
  // resources.
  for (auto& [num, o] : objs) {
    if (out.size() >= kPdfMaxPages || late()) break;
    if (typeOf(*this, o.val) != "Page") continue;
    out.push_back(pdfPageText(pdfTrim(pdfDictGet(o.val, "Resources")), pdfTrim(pdfDictGet(o.val, "Contents"))));
  }
  return out;
}

}  // namespace th
