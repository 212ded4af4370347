#include "files/pdftext.h"

#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <array>

#include "base/clock.h"
#include "base/fs.h"
#include "server/config.h"

namespace th {
namespace {

void putUTF8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += (char)cp;
  } else if (cp < 0x800) {
    out += (char)(0xC0 | cp >> 6);
    out += (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += (char)(0xE0 | cp >> 12);
    out += (char)(0x80 | (cp >> 6 & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  } else {
    out += (char)(0xF0 | cp >> 18);
    out += (char)(0x80 | (cp >> 12 & 0x3F));
    out += (char)(0x80 | (cp >> 6 & 0x3F));
    out += (char)(0x80 | (cp & 0x3F));
  }
}

// The length of the valid UTF-8 sequence at s[i], or 0 (with its code point in cp).
size_t utf8At(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) -> unsigned { return (unsigned char)s[i + k]; };
  size_t left = s.size() - i;
  unsigned c = b(0);
  if (c < 0x80) return cp = c, 1;
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned x = b(k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    cp = cp << 6 | (x & 0x3F);
  }
  return n;
}

// `s` without the bytes that do not belong to a valid UTF-8 sequence.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8At(s, i, cp);
    if (n) out.append(s.substr(i, n));
    i += n ? n : 1;
  }
  return out;
}

// Code points of big-endian UTF-16 (an odd last byte is taken with a zero byte).
template <class F>
void eachUTF16(std::string_view b, F put) {
  size_t units = (b.size() + 1) / 2;
  auto unit = [&](size_t k) -> uint32_t {
    uint32_t hi = (unsigned char)b[2 * k], lo = 2 * k + 1 < b.size() ? (unsigned char)b[2 * k + 1] : 0;
    return hi << 8 | lo;
  };
  for (size_t k = 0; k < units; k++) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        put(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        k++;
        continue;
      }
    }
    put(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
}

std::vector<uint32_t> utf16Points(std::string_view b) {
  std::vector<uint32_t> out;
  eachUTF16(b, [&](uint32_t cp) { out.push_back(cp); });
  return out;
}

uint32_t be32(std::string_view b) {
  uint32_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// The NFKC forms of U+2E80 to U+2FDF.
const std::array<std::string, 0x2FE0 - 0x2E80>& radicals() {
  static const auto table = [] {
    std::array<std::string, 0x2FE0 - 0x2E80> t;
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
    for (uint32_t cp = 0x2E80; cp < 0x2FE0; cp++) {
      std::string& s = t[cp - 0x2E80];
      if (U_SUCCESS(err) && nfkc) {
        UErrorCode e = U_ZERO_ERROR;
        icu::UnicodeString n = nfkc->normalize(icu::UnicodeString((UChar32)cp), e);
        if (U_SUCCESS(e)) n.toUTF8String(s);
      }
      if (s.empty()) putUTF8(s, cp);
    }
    return t;
  }();
  return table;
}

// A number operand such as -250, 3.5 or .5.
std::optional<double> number(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  double v = 0, scale = 0;
  bool digits = false;
  for (; i < t.size(); i++) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      if (scale) {
        v += (c - '0') * scale;
        scale /= 10;
      } else {
        v = v * 10 + (c - '0');
      }
    } else if (c == '.' && !scale) {
      scale = 0.1;
    } else {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

std::string pdfUTF16(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  eachUTF16(bytes, [&](uint32_t cp) { putUTF8(out, cp); });
  return out;
}

std::string pdfLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes)
    if (c >= 32 || c == '\t') putUTF8(out, c);
  return out;
}

std::string pdfTextString(std::string_view b) {
  if (b.size() >= 2 && (unsigned char)b[0] == 0xFE && (unsigned char)b[1] == 0xFF) return pdfUTF16(b.substr(2));
  if (b.size() >= 3 && b.substr(0, 3) == "\xEF\xBB\xBF" && validUTF8(b).size() == b.size())
    return std::string(b.substr(3));
  return pdfLatin1(b);
}

std::string pdfFixRadicals(std::string_view text) {
  bool any = false;
  for (size_t i = 0; i + 1 < text.size() && !any; i++)
    any = (unsigned char)text[i] == 0xE2 && (unsigned char)text[i + 1] >= 0xBA && (unsigned char)text[i + 1] <= 0xBF;
  if (!any) return std::string(text);
  const auto& table = radicals();
  std::string out;
  out.reserve(text.size());
  uint32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8At(text, i, cp);
    if (!n) {
      putUTF8(out, 0xFFFD);
      i++;
      continue;
    }
    if (cp >= 0x2E80 && cp < 0x2FE0) {
      out += table[cp - 0x2E80];
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::vector<std::string_view> pdfBlocks(std::string_view text, std::string_view begin, std::string_view end) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(begin, pos);
    if (b == std::string_view::npos) break;
    b += begin.size();
    size_t e = text.find(end, b);
    if (e == std::string_view::npos) break;
    out.push_back(text.substr(b, e - b));
    pos = e + end.size();
  }
  return out;
}

bool pdfNextHex(std::string_view text, size_t& pos, std::string& bytes) {
  size_t b = text.find('<', pos);
  if (b == std::string_view::npos) return false;
  size_t e = text.find('>', b + 1);
  if (e == std::string_view::npos) return false;
  bytes = pdfHex(text.substr(b + 1, e - b - 1));
  pos = e + 1;
  return true;
}

std::vector<std::string> pdfHexTokens(std::string_view text, int64_t n) {
  std::vector<std::string> out;
  size_t pos = 0;
  std::string t;
  while ((n < 0 || (int64_t)out.size() < n) && pdfNextHex(text, pos, t)) out.push_back(t);
  return out;
}

void pdfParseCMap(std::string_view data, pdfFont& font) {
  auto m = std::make_shared<pdfCMap>();
  std::string tok, tok2;
  if (size_t p = data.find("begincodespacerange"); p != std::string_view::npos) {
    size_t pos = p + 19;
    if (pdfNextHex(data, pos, tok) && !tok.empty()) m->codeLen = (int)std::min<size_t>(tok.size(), INT32_MAX);
  }
  for (std::string_view block : pdfBlocks(data, "beginbfchar", "endbfchar")) {
    size_t pos = 0;
    while (pdfNextHex(block, pos, tok) && pdfNextHex(block, pos, tok2)) m->chars[be32(tok)] = pdfUTF16(tok2);
  }
  for (std::string_view block : pdfBlocks(data, "beginbfrange", "endbfrange")) {
    size_t pos = 0;
    for (;;) {
      pdfRange r;
      if (!pdfNextHex(block, pos, tok)) break;
      r.lo = be32(tok);
      if (!pdfNextHex(block, pos, tok)) break;
      r.hi = be32(tok);
      while (pos < block.size() && (block[pos] == '\t' || block[pos] == '\n' || block[pos] == '\r' || block[pos] == ' '))
        pos++;
      if (pos < block.size() && block[pos] == '[') {
        size_t close = block.find(']', pos);
        if (close == std::string_view::npos) break;
        for (std::string& t : pdfHexTokens(block.substr(pos + 1, close - pos - 1), -1)) r.arr.push_back(pdfUTF16(t));
        pos = close + 1;
      } else {
        if (!pdfNextHex(block, pos, tok)) break;
        r.dst = utf16Points(tok);
      }
      if (r.hi >= r.lo && (!r.dst.empty() || !r.arr.empty())) m->ranges.push_back(std::move(r));
    }
  }
  // Spans: ranges painted from the last read to the first, so the first that holds a code wins.
  auto& sp = m->spans;
  for (size_t k = m->ranges.size(); k-- > 0;) {
    uint32_t lo = m->ranges[k].lo, hi = m->ranges[k].hi;
    auto it = sp.upper_bound(lo);
    if (it != sp.begin()) {
      auto p = std::prev(it);
      if (p->second.first >= lo) {
        auto old = p->second;
        if (p->first < lo) {
          p->second.first = lo - 1;
        } else {
          sp.erase(p);
        }
        if (old.first > hi) sp[hi + 1] = old;
      }
    }
    for (it = sp.lower_bound(lo); it != sp.end() && it->first <= hi;) {
      if (it->second.first > hi) {
        auto old = it->second;
        sp.erase(it);
        sp[hi + 1] = old;
        break;
      }
      it = sp.erase(it);
    }
    sp[lo] = {hi, k};
  }
  if (m->codeLen) font.codeLen = m->codeLen;
  font.cmap = std::move(m);
}

const pdfRange* pdfCMap::find(uint32_t code) const {
  auto it = spans.upper_bound(code);
  if (it == spans.begin()) return nullptr;
  --it;
  return code <= it->second.first ? &ranges[it->second.second] : nullptr;
}

std::string pdfFont::decode(std::string_view bytes) const {
  if (simple) return pdfLatin1(bytes);
  if (ucs2) return pdfUTF16(bytes);
  if (!cmap) return {};
  size_t len = (size_t)std::max(codeLen, 1);
  std::string out;
  for (size_t i = 0; i + len <= bytes.size(); i += len) {
    uint32_t code = be32(bytes.substr(i, len));
    if (auto c = cmap->chars.find(code); c != cmap->chars.end()) {
      out += c->second;
      continue;
    }
    const pdfRange* r = cmap->find(code);
    if (!r) continue;
    uint32_t off = code - r->lo;
    if (r->dst.empty()) {
      if (off < r->arr.size()) out += r->arr[off];
      continue;
    }
    for (size_t k = 0; k + 1 < r->dst.size(); k++) putUTF8(out, r->dst[k]);
    uint64_t last = (uint64_t)r->dst.back() + off;
    putUTF8(out, last > 0x10FFFF ? 0xFFFD : (uint32_t)last);
  }
  return out;
}

std::shared_ptr<const pdfFont> pdfDoc::font(std::string_view value) {
  std::string_view keyText = pdfTrim(value);
  if (auto it = fonts_.find(keyText); it != fonts_.end()) return it->second;
  auto f = std::make_shared<pdfFont>();
  std::string_view fv = resolve(value);
  bool type0 = pdfName(resolve(pdfDictGet(fv, "Subtype"))) == "Type0";
  f->codeLen = type0 ? 2 : 1;
  int64_t tu = pdfRefNum(pdfDictGet(fv, "ToUnicode"));
  std::shared_ptr<const pdfCMap> cm;
  if (tu >= 0) {
    if (auto it = cmaps_.find(tu); it != cmaps_.end()) {
      cm = it->second;
    } else {
      std::string_view d = decode(tu);
      if (!d.empty()) {
        pdfFont tmp;
        pdfParseCMap(d, tmp);
        cm = tmp.cmap;
      }
      cmaps_[tu] = cm;
    }
  }
  if (cm) {
    f->cmap = cm;
    if (cm->codeLen) f->codeLen = cm->codeLen;
  } else {
    std::string_view enc = pdfName(resolve(pdfDictGet(fv, "Encoding")));
    if (type0) {
      f->ucs2 = enc.find("UCS2") != std::string_view::npos || enc.find("UTF16") != std::string_view::npos;
    } else {
      f->simple = true;
    }
  }
  fonts_.emplace(std::string(keyText), f);
  return f;
}

void pdfDoc::pageText(std::string_view page, std::string& out, size_t limit) {
  std::string_view fonts = resolve(pdfDictGet(resolve(pdfDictGet(page, "Resources")), "Font"));
  std::string_view contents = pdfTrim(pdfDictGet(page, "Contents"));
  std::string_view rc = resolve(contents);
  std::string content;
  auto add = [&](std::string_view el) {
    int64_t n = pdfRefNum(el);
    if (n < 0) return true;
    std::string_view d = decode(n);
    // One page's joined contents stay within the document's budget too.
    if (content.size() + d.size() + 1 > budget_) return false;
    content += d;
    content += '\n';
    return true;
  };
  if (!rc.empty() && rc[0] == '[') {
    pdfArrayEach(rc, add);
  } else {
    add(contents);
  }
  pdfContentText(*this, content, fonts, out, limit);
}

void pdfContentText(pdfDoc& doc, std::string_view c, std::string_view fonts, std::string& out, size_t limit) {
  size_t pos = 0, n = c.size();
  // The operand stack: its depth (kept to 64) and its last two entries.
  size_t depth = 0;
  std::string_view last, prev;
  std::shared_ptr<const pdfFont> font;
  std::unordered_map<std::string, std::shared_ptr<const pdfFont>> pageFonts;
  std::vector<bool> marked;
  size_t spans = 0;
  pdfForwardFind idFind{c, "ID"};
  auto room = [&] { return out.size() < limit; };
  auto show = [&](std::string_view tok) {
    std::string bytes = pdfStr(tok);
    std::string text = font ? font->decode(bytes) : pdfLatin1(bytes);
    if (!text.empty() && spans == 0 && room()) out += pdfFixRadicals(text);
  };
  auto lineBreak = [&] {
    if (!out.empty() && out.back() != '\n' && room()) out += '\n';
  };
  while (pos < n && room() && !doc.late()) {
    pos = pdfSkipWS(c, pos);
    if (pos >= n) break;
    unsigned char ch = (unsigned char)c[pos];
    if (ch == '(' || ch == '<' || ch == '[' || ch == '/' || ch == '-' || ch == '+' || ch == '.' ||
        (ch >= '0' && ch <= '9')) {
      size_t e = std::max(pdfValueEnd(c, pos), pos + 1);
      prev = last;
      last = c.substr(pos, e - pos);
      depth = std::min<size_t>(depth + 1, 64);
      pos = e;
      continue;
    }
    if (ch == ')' || ch == '>' || ch == ']' || ch == '{' || ch == '}') {
      pos++;
      continue;
    }
    size_t e = pos;
    while (e < n && !pdfWhite((unsigned char)c[e]) && !pdfDelim((unsigned char)c[e])) e++;
    std::string_view op = c.substr(pos, e - pos);
    pos = e;
    if (op == "Tf") {
      if (depth >= 2) {
        std::string name(pdfName(prev));
        auto it = pageFonts.find(name);
        if (it == pageFonts.end()) {
          std::string_view v = pdfDictGet(fonts, name);
          it = pageFonts.emplace(name, v.empty() ? nullptr : doc.font(v)).first;
        }
        font = it->second;
      }
    } else if (op == "Tj") {
      if (depth) show(last);
    } else if (op == "'" || op == "\"") {
      lineBreak();
      if (depth) show(last);
    } else if (op == "TJ") {
      if (depth) {
        pdfArrayEach(last, [&](std::string_view el) {
          if (el[0] == '(' || el[0] == '<') {
            show(el);
          } else if (auto v = number(el); v && *v < -250 && spans == 0 && room()) {
            out += ' ';
          }
          return room();
        });
      }
    } else if (op == "Td" || op == "TD") {
      if (depth >= 2)
        if (auto v = number(last); v && *v != 0) lineBreak();
    } else if (op == "T*" || op == "ET" || op == "Tm") {
      lineBreak();
    } else if (op == "BI") {
      size_t id = idFind.find(pos);
      if (id != std::string_view::npos) {
        size_t q = id + 2;
        for (;;) {
          size_t ei = c.find("EI", q);
          if (ei == std::string_view::npos) {
            pos = n;
            break;
          }
          if (ei + 2 >= n || pdfWhite((unsigned char)c[ei + 2]) || pdfDelim((unsigned char)c[ei + 2])) {
            pos = ei + 2;
            break;
          }
          q = ei + 1;
        }
      }
    } else if (op == "BDC") {
      std::string_view at = depth ? pdfDictGet(last, "ActualText") : std::string_view();
      if (!pdfTrim(at).empty()) {
        std::string text = pdfTextString(pdfStr(pdfTrim(at)));
        if (!text.empty() && spans == 0 && room()) out += pdfFixRadicals(text);
        spans++;
        marked.push_back(true);
      } else {
        marked.push_back(false);
      }
    } else if (op == "BMC") {
      marked.push_back(false);
    } else if (op == "EMC") {
      if (!marked.empty()) {
        if (marked.back() && spans) spans--;
        marked.pop_back();
      }
    }
    depth = 0;
    last = prev = {};
  }
}

uint64_t pdfSizeLimit(uint64_t mem) {
  constexpr uint64_t lo = 48ull << 20, hi = 160ull << 20;
  if (mem == 0) return lo;
  return std::clamp<uint64_t>(mem / 100, lo, hi);
}

namespace {

std::string textOfDoc(std::string data, size_t limit, int64_t deadlineNanos, size_t budget) {
  std::string_view head = std::string_view(data).substr(0, 1024);
  size_t i = 0;
  while (i < head.size() && (head[i] == 0 || head[i] == '\r' || head[i] == '\n' || head[i] == '\t' || head[i] == ' '))
    i++;
  if (head.substr(i, 4) != "%PDF") return {};
  pdfDoc doc(std::move(data), clock().nowNanos() + deadlineNanos, budget);
  doc.parse();
  if (!doc.decrypt()) return {};
  std::string out;
  for (const std::string& page : doc.pages()) {
    if (doc.late()) break;
    doc.pageText(page, out, limit);
    if (out.size() >= limit) break;
    out += '\n';
  }
  if (out.size() > limit) out.resize(limit);
  return validUTF8(out);
}

}  // namespace

std::string pdfTextOf(std::string data, size_t limit, int64_t deadlineNanos, size_t budget) {
  try {
    return textOfDoc(std::move(data), limit, deadlineNanos, budget);
  } catch (...) {
    return {};
  }
}

std::string pdfTextOf(std::string data, size_t limit) {
  return pdfTextOf(std::move(data), limit, kPdfDeadlineNanos, pdfSizeLimit(totalMemory()));
}

std::string pdfText(const std::string& path, size_t limit) {
  try {
    uint64_t max = pdfSizeLimit(totalMemory());
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size > max) return {};
    ReadResult r = readFile(path);
    if (!r.ok() || r.data.size() > max) return {};
    // The file and its decoded streams together stay within the size limit.
    size_t budget = (size_t)(max - r.data.size());
    return textOfDoc(std::move(r.data), limit, kPdfDeadlineNanos, budget);
  } catch (...) {
    return {};
  }
}

}  // namespace th
