#include <cstdlib>

#include "files/pdfobj.h"
#include "files/pdftext.h"

// The lexer, the map reader and the content interpreter over any bytes: value ends stay
// within the text and move forward, and nothing throws or reads out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos < s.size() && pos < 64; pos++) {
    size_t e = th::pdfValueEnd(s, pos);
    if (e < pos || e > s.size()) std::abort();
  }
  for (auto& [k, v] : th::pdfDictAll(s))
    if (v.empty() || v.data() < s.data() || v.data() + v.size() > s.data() + s.size()) std::abort();
  for (std::string_view e : th::pdfArray(s))
    if (e.empty()) std::abort();
  th::pdfStr(s);
  th::pdfRefNum(s);
  th::pdfName(s);
  th::pdfFixRadicals(th::pdfTextString(s));
  th::pdfFont f;
  th::pdfParseCMap(s, f);
  f.decode(s);
  th::pdfDoc doc(std::string(s), 0, 1u << 20);
  doc.parse();
  std::string out;
  th::pdfContentText(doc, s, "<< /F1 1 0 R /F2 2 0 R >>", out, 1 << 16);
  return 0;
}
